/*
 * Adapts a bank of unison oscillators to flat arrays of inputs, controls and outputs. The first
 * eleven controls are shared, and rows of six follow, one for each oscillator. process computes
 * the base frequency, adds the modulation inputs and renders the stereo pair and the single
 * voices, while construct and restart set the phases.
 */
#include "synth/modular/nodes/adapters/unison.hpp"

#include <array>

#include "base/invariant.hpp"

namespace synth {

namespace {

constexpr std::size_t kFixed = 11;

}  // namespace

UnisonControls unison_node::controls_of(std::span<const float> c) noexcept {
  if (c.size() < kFixed) base::invariant_failure_abort("unison reads eleven controls");
  UnisonControls u;
  u.detune = c[7];
  u.spread = c[8];
  u.normalization_exponent = c[10];
  u.level = c[3];
  u.pulse_width = c[4];
  u.start_phase = c[5];
  u.phase_span = c[9];
  return u;
}

UnisonBank::Parameters unison_node::parameters_of(std::span<const float> c) noexcept {
  UnisonBank::Parameters p{};
  // Returning early keeps the unsigned subtraction below from underflowing. With 23 controls there
  // are two rows; an incomplete row is ignored.
  if (c.size() <= kFixed) return p;
  std::size_t n = (c.size() - kFixed) / 6;
  if (n > kUnisonRendered) n = kUnisonRendered;
  for (std::size_t k = 0; k < n; ++k) {
    const float* r = c.data() + kFixed + 6 * k;
    p[k] = {r[0], r[1], r[2], r[3], r[4], r[5]};
  }
  return p;
}

UnisonNodeState unison_node::construct(float rate, Waveform waveform, std::size_t count, std::span<const float> controls) {
  UnisonNodeState state{UnisonBank::create(rate, waveform, count), {}};
  state.bank.reset_phases(controls_of(controls), parameters_of(controls));
  return state;
}

void unison_node::process(UnisonNodeState& state, std::span<const float> in, std::span<const float> c,
                          std::span<float> out) noexcept {
  const std::size_t n = state.bank.voices().size();
  // The voice count fixes the output size: five voices need exactly seven outputs.
  if (in.size() < 6 || out.size() != n + 2 || n > kUnisonRendered) {
    base::invariant_failure_abort("unison writes one output per oscillator and the stereo pair");
  }
  // The tuning law over inputs 0 and 1 with no linear term: input 2 is the
  // bank's linear FM.
  const std::array<float, 3> pitch{in[0], in[1], 0.0f};
  const float frequency = tuning_law::frequency_input(state.tuning, pitch, c);
  UnisonControls u = controls_of(c);
  // Modulation is added to a local copy, so it lasts for this frame and does not build up.
  u.detune += in[4];
  u.spread += in[5];
  const UnisonFrame frame = state.bank.render(frequency, in[2], in[3], u, parameters_of(c));
  out[0] = frame.left;
  out[1] = frame.right;
  for (std::size_t k = 0; k < n; ++k) out[2 + k] = frame.voices[k];
}

void unison_node::restart(UnisonNodeState& state, std::span<const float> targets) noexcept {
  const UnisonControls full = controls_of(targets);
  // Only the phase fields are carried over from the targets; the rest keep their defaults. At
  // least eleven targets are needed, or controls_of aborts.
  UnisonControls u;
  u.start_phase = full.start_phase;
  u.phase_span = full.phase_span;
  const UnisonBank::Parameters given = parameters_of(targets);
  UnisonBank::Parameters p{};
  for (std::size_t k = 0; k < kUnisonRendered; ++k) p[k].phase_offset = given[k].phase_offset;
  state.bank.reset_phases(u, p);
}

void unison_node::copy_from_checkpoint(UnisonNodeState& live, const UnisonNodeState& twin) {
  live.bank.copy_from(twin.bank);
  // The tuning cache goes along with the bank, so the next frame starts from the twin's cached
  // pitch.
  live.tuning = twin.tuning;
}

}  // namespace synth
