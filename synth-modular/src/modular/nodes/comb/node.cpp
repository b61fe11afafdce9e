/*
 * Runs a comb resonator: a delay line whose damped output feeds back into its input. process
 * handles the clear trigger, gathers controls and inputs into settings, updates the tuning, passes
 * one sample through loop and publishes ten values, including the inner signals. The order
 * matters, since loop relies on the tuning that update has just derived from the same frame.
 */
#include "synth/modular/nodes/comb/node.hpp"

#include <array>
#include <bit>
#include <cmath>

#include "base/invariant.hpp"
#include "base/num.hpp"

namespace synth {

namespace {

double finite_or_zero(double v) noexcept { return std::isfinite(v) ? v : 0.0; }

// The raw request of the controls and inputs; the pitch ratio is
// recomputed only when its semitone value changes bit for bit.
CombSettings gather(CombResonatorNode& node, std::span<const float> in, std::span<const float> c) noexcept {
  // Cents and semitones join input 2 here: control 1 at 12 with the other two at 0 gives a ratio
  // of 2.
  const double s = base::fclamp(static_cast<double>(c[2]) / 100.0 + static_cast<double>(c[1]) + static_cast<double>(in[2]),
                                -192.0, 192.0);
  if (std::bit_cast<std::uint64_t>(s) != std::bit_cast<std::uint64_t>(node.semitones)) {
    node.semitones = s;
    node.ratio = std::exp2(s / 12.0);
  }
  CombSettings raw;
  raw.frequency_hz = static_cast<double>(in[3]) + static_cast<double>(in[1]) * static_cast<double>(c[0]) * node.ratio;
  // Control 3 means feedback in one mode and decay time in milliseconds in the other; the quantity
  // not in use gets a fixed value.
  if (node.comb.mode == CombMode::Feedback) {
    raw.feedback = static_cast<double>(in[4]) + static_cast<double>(c[3]);
    raw.decay_ms = 1000.0;
  } else {
    raw.decay_ms = static_cast<double>(in[6]) + static_cast<double>(c[3]);
    raw.feedback = 0.8;
  }
  raw.damping = static_cast<double>(in[5]) + static_cast<double>(c[4]);
  raw.input_gain = c[5];
  raw.output_gain = c[6];
  raw.mix = static_cast<double>(in[7]) + static_cast<double>(c[7]);
  return raw;
}

}  // namespace

CombResonatorNode CombResonatorNode::create(const CombLayout& layout, CombMode mode, std::span<const float> controls) {
  if (controls.size() < 9) base::invariant_failure("assertion failed: comb controls cover its construction");
  CombResonatorNode node{CombResonatorState::create(layout, mode)};
  const std::array<float, 9> zero{};
  // Zero inputs cancel the pitch term, as input 1 multiplies it, but the ratio is already cached
  // for the first frame.
  CombResonatorState::update(node.comb, gather(node, zero, controls));
  return node;
}

CombLoopValues CombResonatorNode::loop(CombResonatorState& state, double x) noexcept {
  const CombTuning& t = state.tuning;
  CombLoopValues v;
  // Blends two neighbouring taps for a fractional delay: 100 samples with a weight of 0.25 take
  // 0.75 of tap 100 and 0.25 of tap 101, or 100.25 samples.
  const double m = state.history.read(t.delay_samples);
  const double r = state.history.read(t.delay_samples + 1);
  v.read = finite_or_zero(t.fraction_weight * r + (1.0 - t.fraction_weight) * m);
  // A one-pole lowpass inside the loop: damping 0 passes the read value through, and larger values
  // hold on to more of the previous one.
  v.damped = finite_or_zero(t.damping * state.damped + (1.0 - t.damping) * v.read);
  state.damped = v.damped;
  v.feedback = finite_or_zero(t.gain * v.damped);
  // Non-finite results become 0 at each stage, because a single NaN written to the history would
  // keep circulating.
  v.written = finite_or_zero(x + v.feedback);
  state.history.write(v.written);
  return v;
}

void CombResonatorNode::process(CombResonatorNode& node, std::span<const float> inputs, std::span<const float> controls,
                                std::span<float> outputs) noexcept {
  if (inputs.size() < 9 || controls.size() < 9 || outputs.size() != 10) {
    base::invariant_failure_abort("internal error: entered unreachable code: compiled comb ports");
  }
  const bool trigger = inputs[8] > 0.0f;
  // Clears on the rising edge only, and before loop runs, so this frame already reads an empty
  // history. A trigger held high does not clear again.
  if (trigger && node.clear_latched == 0) clear(node);
  node.clear_latched = trigger ? 1 : 0;

  CombResonatorState::update(node.comb, gather(node, inputs, controls));
  const CombSettings& s = node.comb.settings;
  const double excitation = std::isfinite(inputs[0]) ? static_cast<double>(inputs[0]) : 0.0;
  const double x = finite_or_zero(s.input_gain * excitation);
  const CombLoopValues v = loop(node.comb, x);
  // The wet part is the undamped read and the dry part the input after its gain.
  const double out = finite_or_zero((s.mix * v.read + (1.0 - s.mix) * x) * s.output_gain);
  const CombTuning& t = node.comb.tuning;
  const std::array<double, 10> values{out,
                                      v.read,
                                      x,
                                      v.written,
                                      v.damped,
                                      v.feedback,
                                      t.gain,
                                      static_cast<double>(t.delay_samples) + t.fraction_weight,
                                      t.gain_limited ? 1.0 : 0.0,
                                      t.frequency};
  const std::array<float, 10> narrow = CombObservation::to_binary32(values);
  for (std::size_t i = 0; i < narrow.size(); ++i) outputs[i] = narrow[i];
}

// Tuning, settings and the trigger latch are kept; only the sound stored in the loop goes.
void CombResonatorNode::clear(CombResonatorNode& node) noexcept {
  node.comb.damped = 0.0;
  node.comb.history.clear();
}

void CombResonatorNode::copy_from_checkpoint(const CombResonatorNode& twin) noexcept {
  comb.copy_from_checkpoint(twin.comb);
  // Semitones and ratio must travel together, otherwise the bit comparison in gather could accept
  // a ratio that belongs to another pitch.
  semitones = twin.semitones;
  ratio = twin.ratio;
  clear_latched = twin.clear_latched;
}

}  // namespace synth
