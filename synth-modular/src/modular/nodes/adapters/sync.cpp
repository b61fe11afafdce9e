/*
 * Runs two oscillator nodes in which a leader can sync a follower, one with a single waveform and
 * one with four at once. Both pass through plan_frame, which detects edges, settles the sync mode
 * and fills the frame input; the engine then renders it and write_report appends phases and event
 * times. The tuned oscillator leads in the first node and follows in the second, so phase controls
 * 5 and 10 and the two frequencies swap places. Edge latches and pitch caches persist between
 * frames.
 */
#include "synth/modular/nodes/adapters/sync.hpp"

#include <bit>
#include <cmath>

#include "base/invariant.hpp"
#include "base/num.hpp"
#include "base/numbers.hpp"

namespace synth {

namespace {

using base::kTwoPi;

// Rising crossings of 0.5; a non-finite value clears the latch.
bool rising(std::uint8_t& latch, float x) noexcept {
  if (!std::isfinite(x)) {
    // After a NaN or an infinity the next value of at least 0.5 counts as a new edge, even if the
    // input was high before.
    latch = 0;
    return false;
  }
  if (latch != 0) {
    if (x < 0.5f) latch = 0;
    return false;
  }
  if (x >= 0.5f) {
    latch = 1;
    return true;
  }
  return false;
}

// input 5 + (input 0 x control 7) x 2^(s / 12), s = control 9 / 100 +
// control 8 + input 4 held to +-192.
float second_frequency(SyncPitchCache& cache, std::span<const float> in, std::span<const float> c) noexcept {
  // Cents and semitones add up before the clamp: control 9 at 50, control 8 at 7 and input 4 at 0
  // make 7.5, a ratio of 2^0.625 or about 1.542.
  const float s = base::fclamp((c[9] / 100.0f + c[8]) + in[4], -192.0f, 192.0f);
  const std::uint32_t bits = std::bit_cast<std::uint32_t>(s);
  // Comparing bits skips exp2 while the pitch stands still. A NaN with unchanged bits matches as
  // well, which a float comparison would not do.
  if (bits != cache.key_bits) {
    cache.key_bits = bits;
    cache.ratio = std::exp2(s / 12.0f);
  }
  return in[5] + (in[0] * c[7]) * cache.ratio;
}

// Steps 1 to 6 of a frame: the edges, the mode, the frame parameters and
// the sync source. With `audible_leads` the 0..2-tuned oscillator is the
// leader (the sync oscillator); otherwise the follower (multi-wave).
template <typename Engine>
SyncFrameInput plan_frame(Engine& engine, SyncEdges& e, TuningCache& tuning, SyncPitchCache& pitch,
                          std::span<const float> in, std::span<const float> c, bool audible_leads) noexcept {
  const bool event = e.external_sync_connected ? rising(e.external_latched, in[8]) : false;
  if (!e.external_sync_connected) e.external_latched = 0;

  bool forced_free = false;
  // Input 11: a rising edge restarts both phases once.
  if (rising(e.restart_latched, in[11])) {
    // The restart frame is itself the free one, so a flag still pending from clear_edges is used
    // up here instead of freeing a second frame.
    e.just_restarted = 0;
    if (audible_leads) {
      // The leader's phase goes first. Control 5 belongs to the tuned oscillator and control 10 to
      // the second one, whichever of them leads.
      engine.restart(c[5], c[10]);
    } else {
      engine.restart(c[10], c[5]);
    }
    forced_free = true;
  }
  SyncMode mode = SyncMode::Free;
  if (!forced_free) {
    // Consumes the flag set by clear_edges: one frame runs free, and the next takes its mode from
    // control 11.
    if (e.just_restarted != 0) {
      e.just_restarted = 0;
    } else {
      mode = sync_node::mode_of(c[11]);
    }
  }

  SyncFrameInput f;
  f.pulse.width = static_cast<double>(in[3] + c[4]);
  // Dividing by two pi turns radians into cycles: a product of pi gives an offset of 0.5.
  f.pulse.phase_offset = static_cast<double>(c[14]) * static_cast<double>(in[10]) / kTwoPi;
  f.sync.reset_target = static_cast<double>(in[6] + c[12]);
  f.sync.pull_amount = static_cast<double>(in[7] + c[13]);
  f.sync.mode = mode;

  const float tuned = tuning_law::frequency_input(tuning, in, c);
  const float second = second_frequency(pitch, in, c);
  // The leader is the 0..2-tuned oscillator of the sync oscillator and the
  // 7..9-tuned sync clock of the multi-wave oscillator.
  f.source.leader_frequency = static_cast<double>(audible_leads ? tuned : second);
  f.source.follower_frequency = static_cast<double>(audible_leads ? second : tuned);
  if (e.external_sync_connected) {
    // An external cable takes the leader's place as the source: in a frame without an external
    // edge the tag is 0, not kLeader.
    f.source.tag = event ? SyncSource::kExternal : 0;
    f.source.external_time = static_cast<double>(in[9]);
  } else {
    f.source.tag = SyncSource::kLeader;
  }
  return f;
}

// plan_frame indexes up to input 11 and control 14 without checks, so both process methods must
// call this first.
void require_ports(std::span<const float> in, std::span<const float> c, std::span<float> out, std::size_t outputs) noexcept {
  if (in.size() < 12 || c.size() < 15 || out.size() < outputs) {
    base::invariant_failure_abort("sync oscillator reads 12 inputs and 15 controls");
  }
}

double frame_start_phase(const SyncStep& r) noexcept {
  // A sync at time 0.0 falls on the start of the frame, so the phase after the jump is reported; a
  // sync at 0.4 still reports the phase before it.
  return r.synced && r.sync_time == 0.0 ? r.phase_after_sync : r.follower_phase_before;
}

void write_report(const SyncStep& r, std::int8_t direction, std::span<float> out) noexcept {
  out[0] = static_cast<float>(r.leader_phase_before);
  out[1] = static_cast<float>(frame_start_phase(r));
  out[2] = r.leader_wrapped ? 1.0f : 0.0f;
  // The time is 0 when nothing happened, so the flag before it is needed to tell an event at time
  // 0 from no event.
  out[3] = r.leader_wrapped ? static_cast<float>(r.leader_wrap_time) : 0.0f;
  out[4] = r.synced ? 1.0f : 0.0f;
  out[5] = r.synced ? static_cast<float>(r.sync_time) : 0.0f;
  out[6] = static_cast<float>(direction);
}

// The connection flag is left alone. With its latch cleared, an input still high in the next frame
// counts as a new edge.
void clear_edges(SyncEdges& e) noexcept {
  e.external_latched = 0;
  e.restart_latched = 0;
  e.just_restarted = 1;
}

}  // namespace

SyncMode sync_node::mode_of(float control) noexcept {
  // The clamp brings negative and huge controls into the byte's range, and values from 3 up share
  // one mode: 7 selects the same as 3.
  const std::uint8_t b = base::saturating_cast<std::uint8_t>(base::fclamp(control, 0.0f, 255.0f));
  return static_cast<SyncMode>(b < 3 ? b : 3);
}

SyncOscillatorNodeState sync_node::construct(float rate, SyncWaveform waveform, SyncFilterLaw law,
                                             std::span<const float> c, bool external_connected) noexcept {
  // Control 10 is the highest one read while building, hence eleven here against the fifteen that
  // process requires.
  if (c.size() < 11) base::invariant_failure_abort("sync oscillator builds from eleven controls");
  SyncOscillatorNodeState s{SyncOscillatorState::create(rate, waveform, law)};
  s.engine.restart(c[5], c[10]);
  s.edges.external_sync_connected = external_connected;
  return s;
}

MultiWaveNodeState sync_node::construct_multi_wave(float rate, SyncFilterLaw law, std::span<const float> c,
                                                   bool external_connected) noexcept {
  if (c.size() < 11) base::invariant_failure_abort("multi-wave oscillator builds from eleven controls");
  MultiWaveNodeState s{MultiWaveState::create(rate, law)};
  s.engine.restart(c[10], c[5]);
  s.edges.external_sync_connected = external_connected;
  return s;
}

void sync_node::process(SyncOscillatorNodeState& s, std::span<const float> in, std::span<const float> c,
                        std::span<float> out) noexcept {
  require_ports(in, c, out, 9);
  const SyncFrameInput f = plan_frame(s.engine, s.edges, s.leader_tuning, s.follower_pitch, in, c, true);
  const SyncOscillatorState::Frame frame = s.engine.render_frame(f);
  out[0] = static_cast<float>(static_cast<double>(c[3]) * frame.value);
  out[1] = static_cast<float>(sync_wave::start_value(f.pulse, s.engine.waveform, frame.report));
  // Seven report values from output 2 on complete the nine outputs required above.
  write_report(frame.report, s.engine.phase.direction, out.subspan(2));
}

void sync_node::process(MultiWaveNodeState& s, std::span<const float> in, std::span<const float> c,
                        std::span<float> out) noexcept {
  require_ports(in, c, out, 11);
  const SyncFrameInput f = plan_frame(s.engine, s.edges, s.audible_tuning, s.clock_pitch, in, c, false);
  const MultiWaveState::Frame frame = s.engine.render_frame(f);
  const double level = static_cast<double>(c[3]);
  // The level scales the four waveforms only; the report behind them goes out unscaled and fills
  // outputs 4 to 10.
  for (std::size_t i = 0; i < 4; ++i) out[i] = static_cast<float>(level * frame.values[i]);
  write_report(frame.report, s.engine.phase.direction, out.subspan(4));
}

void sync_node::restart(SyncOscillatorNodeState& s, float phase5, float phase10) noexcept {
  s.engine.restart(phase5, phase10);
  clear_edges(s.edges);
}

void sync_node::restart(MultiWaveNodeState& s, float phase5, float phase10) noexcept {
  // phase5 still belongs to the tuned oscillator, which follows here, so the arguments swap.
  s.engine.restart(phase10, phase5);
  clear_edges(s.edges);
}

void sync_node::copy_from_checkpoint(SyncOscillatorNodeState& live, const SyncOscillatorNodeState& twin) {
  live.engine.copy_from_checkpoint(twin.engine);
  // Each cache is copied whole, so a stored ratio stays paired with the key it was computed from.
  live.leader_tuning = twin.leader_tuning;
  live.follower_pitch = twin.follower_pitch;
  live.edges = twin.edges;
}

void sync_node::copy_from_checkpoint(MultiWaveNodeState& live, const MultiWaveNodeState& twin) {
  live.engine.copy_from_checkpoint(twin.engine);
  live.audible_tuning = twin.audible_tuning;
  live.clock_pitch = twin.clock_pitch;
  live.edges = twin.edges;
}

}  // namespace synth
