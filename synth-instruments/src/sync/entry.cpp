/*
 * Renders oscillators with a leader and a follower phase, one frame at a time. SyncOscillatorState
 * produces one chosen waveform, and MultiWaveState produces four from a single pair of phases. A
 * frame first advances the phases, which yields a report, and then works out its values from that
 * report with either the triangle law or running sums. create sets the law, restart clears the
 * law's history, and a checkpoint copy requires both sides to have the same law.
 */
#include "synth/sync/entry.hpp"

#include <cmath>

#include "base/invariant.hpp"
#include "base/num.hpp"
#include "json/enum_names.hpp"
#include "json/writer.hpp"

namespace synth {

namespace {

// This order decides which entry of `values` and `sums` belongs to which waveform in
// MultiWaveState.
constexpr std::array<SyncWaveform, 4> kAllWaveforms = {SyncWaveform::Sine, SyncWaveform::Saw, SyncWaveform::Pulse,
                                                       SyncWaveform::Triangle};

SyncPhaseState phase_state(float sample_rate) noexcept {
  // A rate that is not finite becomes 48000 before the clamp, so both phases start with a rate
  // from 8000 to 1536000.
  const float rate = base::fclamp(std::isfinite(sample_rate) ? sample_rate : 48000.0f, 8000.0f, 1536000.0f);
  SyncPhaseState state;
  state.sample_rate = rate;
  state.leader = {0.0, 0.0, rate};
  state.follower = {0.0, 0.0, rate};
  state.direction = 1;
  return state;
}

// The law's history is cleared together with the phases, because it belongs to the signal before
// the jump.
void restart_phases(SyncPhaseState& phase, SyncLawState& law, double leader, double follower) noexcept {
  sync_phase::set_fraction(phase.leader, sync_phase::wrapped(leader));
  sync_phase::set_fraction(phase.follower, sync_phase::wrapped(follower));
  phase.direction = 1;
  law.reset();
}

void copy_law(SyncLawState& live, const SyncLawState& twin) {
  // Sums and triangle history have meaning just under the law that produced them, so the laws are
  // compared before the state is replaced.
  if (live.law != twin.law)
    base::invariant_failure("internal error: entered unreachable code: checkpoint construction law");
  live = twin;
}

}  // namespace

std::string_view serialized_name(SyncWaveform waveform) noexcept {
  return json::enum_name(std::span<const std::string_view>(kSyncWaveformNames), waveform);
}

std::string_view serialized_name(SyncFilterLaw law) noexcept {
  return json::enum_name(std::span<const std::string_view>(kSyncFilterLawNames), law);
}

void serialize(json::Writer& writer, SyncWaveform waveform) { writer.string(serialized_name(waveform)); }

void serialize(json::Writer& writer, SyncFilterLaw law) { writer.string(serialized_name(law)); }

// `law` itself is left alone: the state keeps its filter and begins again without history.
void SyncLawState::reset() noexcept {
  triangle.has_previous = false;
  sums = {};
  initialised = false;
}

SyncOscillatorState SyncOscillatorState::create(float sample_rate, SyncWaveform waveform,
                                                SyncFilterLaw law) noexcept {
  SyncOscillatorState state;
  state.law.law = law;
  state.phase = phase_state(sample_rate);
  state.waveform = waveform;
  return state;
}

SyncOscillatorState::Frame SyncOscillatorState::render_frame(const SyncFrameInput& input) noexcept {
  Frame frame;
  // Comes first because the rest of the frame works from this report.
  frame.report = sync_phase::advance_segment(phase, input.sync, input.source);
  const PulseSettings pulse = sync_wave::prepare(input.pulse);
  if (law.law == SyncFilterLaw::Triangle) {
    frame.value = sync_wave::render_block(law.triangle, frame.report, pulse, waveform);
  } else {
    // A starting value is worked out while the law has no history; later frames carry on from the
    // stored sum.
    const double start = law.initialised ? 0.0 : sync_wave::start_value(pulse, waveform, frame.report);
    frame.value = sync_filter::advance(law.sums[0], law.initialised,
                                       sync_filter::moments(pulse, waveform, frame.report), start);
    law.initialised = true;
  }
  return frame;
}

void SyncOscillatorState::restart(double leader_phase, double follower_phase) noexcept {
  restart_phases(phase, law, leader_phase, follower_phase);
}

void SyncOscillatorState::copy_from_checkpoint(const SyncOscillatorState& twin) {
  // Done first, so a law mismatch is caught before the phase or waveform is overwritten.
  copy_law(law, twin.law);
  phase = twin.phase;
  waveform = twin.waveform;
}

MultiWaveState MultiWaveState::create(float sample_rate, SyncFilterLaw law) noexcept {
  MultiWaveState state;
  state.law.law = law;
  state.phase = phase_state(sample_rate);
  return state;
}

MultiWaveState::Frame MultiWaveState::render_frame(const SyncFrameInput& input) noexcept {
  Frame frame;
  frame.report = sync_phase::advance_segment(phase, input.sync, input.source);
  const PulseSettings pulse = sync_wave::prepare(input.pulse);
  if (law.law == SyncFilterLaw::Triangle) {
    for (std::size_t i = 0; i < 4; ++i)
      frame.values[i] = sync_wave::triangle_value(law.triangle, frame.report, pulse, kAllWaveforms[i]);
    // Called once after the four values, which must share the same history. Inside the loop it
    // would already have replaced that history for the later waveforms.
    sync_wave::remember(law.triangle, frame.report, pulse);
  } else {
    for (std::size_t i = 0; i < 4; ++i) {
      const SyncWaveform w = kAllWaveforms[i];
      const double start = law.initialised ? 0.0 : sync_wave::start_value(pulse, w, frame.report);
      frame.values[i] =
          sync_filter::advance(law.sums[i], law.initialised, sync_filter::moments(pulse, w, frame.report), start);
    }
    // Set after the loop, so that in the first frame each of the four sums gets its own starting
    // value.
    law.initialised = true;
  }
  return frame;
}

void MultiWaveState::restart(double leader_phase, double follower_phase) noexcept {
  restart_phases(phase, law, leader_phase, follower_phase);
}

void MultiWaveState::copy_from_checkpoint(const MultiWaveState& twin) {
  copy_law(law, twin.law);
  phase = twin.phase;
}

}  // namespace synth
