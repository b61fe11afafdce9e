/*
 * Wraps a noise source as a node with a coloured and a white output. Each process call retunes the
 * spectrum from controls plus inputs, reseeds on a rising trigger, and then draws one sample, so
 * both changes already affect that sample. The seed joins a salt fixed at creation with a control
 * value, which lets nodes with equal seed controls still differ.
 */
#include "synth/modular/nodes/adapters/noise.hpp"

#include <cmath>

#include "base/invariant.hpp"
#include "base/num.hpp"

namespace synth {

namespace {

// Turns a semitone offset into a frequency factor: 12 gives 2, -12 gives 0.5. A missing input
// counts as 0 and gives 1, so create and restart can pass an empty span.
float semitone_factor(std::span<const float> inputs, std::size_t k) noexcept {
  const float m = k < inputs.size() ? base::fclamp(inputs[k], -192.0f, 192.0f) : 0.0f;
  return std::exp2(m / 12.0f);
}

void require_noise_controls(std::span<const float> controls) noexcept {
  if (controls.size() < 8) base::invariant_failure_abort("noise node reads eight controls");
}

}  // namespace

NoiseAdapter NoiseAdapter::create(float rate, std::uint8_t sections, std::uint64_t seed,
                                  const NoiseSpectrumParams& params, bool physical) noexcept {
  return {NoiseSource::create(rate, sections, seed, params, physical)};
}

void NoiseAdapter::configure(const NoiseSpectrumParams& params) noexcept { source.retune(params); }

NoiseSpectrumParams noise_node::spectrum_params(std::span<const float> c, std::span<const float> in) noexcept {
  require_noise_controls(c);
  NoiseSpectrumParams p;
  p.slope = c[1] + (in.size() > 1 ? in[1] : 0.0f);
  p.start = c[2] * semitone_factor(in, 2);
  p.end = c[3] * semitone_factor(in, 3);
  p.unity = c[4] * semitone_factor(in, 4);
  return p;
}

std::uint32_t noise_node::seed32(float control) noexcept { return base::saturating_cast<std::uint32_t>(control); }

// The salt fills the upper 32 bits and the control the lower: salt 1 with a control of 5 gives
// 4294967301.
std::uint64_t noise_node::seed(std::uint32_t salt, float control) noexcept {
  return (static_cast<std::uint64_t>(salt) << 32) | seed32(control);
}

NoiseNode noise_node::create(float rate, std::uint8_t sections, std::uint32_t salt, std::span<const float> controls,
                             bool physical) noexcept {
  require_noise_controls(controls);
  return {NoiseAdapter::create(rate, sections, seed(salt, controls[5]), spectrum_params(controls, {}), physical), salt,
          false};
}

void noise_node::process(NoiseNode& node, std::span<const float> in, std::span<const float> c,
                         std::span<float> out) noexcept {
  if (in.size() < 6 || out.size() < 3) base::invariant_failure_abort("noise node reads 6 inputs and writes 3 outputs");
  // This call also checks the control count, before c[5] and c[7] are read below.
  node.adapter.configure(spectrum_params(c, in));
  const bool high = in[0] >= 0.5f;
  // The latch limits reseeding to the rising edge; a trigger held high would otherwise reseed on
  // every sample.
  if (high && !node.trigger_latched) node.adapter.source.reseed(seed(node.salt, c[5]));
  node.trigger_latched = high;
  const auto [coloured, white] = node.adapter.source.next_sample();
  // Level, input 5 and offset shape this output alone; the other two carry the source's samples
  // unscaled.
  out[0] = c[0] * coloured * in[5] + c[7];
  out[1] = coloured;
  out[2] = white;
}

void noise_node::restart(NoiseNode& node, std::span<const float> controls) noexcept {
  node.adapter.configure(spectrum_params(controls, {}));
  node.adapter.source.reseed(seed(node.salt, controls[5]));
  // With the latch cleared, a trigger that is still high counts as a new edge on the next process
  // call.
  node.trigger_latched = false;
}

void noise_node::copy_from_checkpoint(NoiseNode& live, const NoiseNode& twin) {
  live.adapter.source.copy_from_checkpoint(twin.adapter.source);
  live.salt = twin.salt;
  live.trigger_latched = twin.trigger_latched;
}

}  // namespace synth
