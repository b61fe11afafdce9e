/*
 * Gives the pooled instruments their shared limits, smoothing coefficients and envelope encoding.
 */
#include "synth/instruments/models/pooled.hpp"

#include <bit>
#include <cmath>

#include "base/num.hpp"

namespace synth::pooled {

// NaN and infinite rates become 48000, and finite ones below 8000 are raised to 8000.
float resolve_rate(float rate) noexcept { return std::isfinite(rate) ? base::fmax(rate, 8000.0f) : 48000.0f; }

std::size_t resolve_voice_count(std::uint64_t requested) noexcept {
  if (requested == 0) return 1;
  return static_cast<std::size_t>(requested < kMaximumVoices ? requested : kMaximumVoices);
}

// At 48000 Hz, t is 720 samples and the coefficient is about 0.0014 per sample.
float gain_coefficient(float rate) noexcept {
  const float t = base::fmax(rate, 1.0f) * 0.015f;
  if (t <= 1.1920929e-7f) return 1.0f;
  return 1.0f - std::exp(-1.0f / t);
}

// 6.9077554 is ln 1000, so the level falls to a thousandth in 3 ms. At 48000 Hz that is 144
// samples at about 0.953 each.
float fade_coefficient(float rate) noexcept {
  return std::exp(-6.9077554f / (base::fmax(rate, 8000.0f) * 0.003f));
}

SceneAppend put_adsr(const AdsrSettings& e, SceneBuffer& buffer) noexcept {
  return scene_codec::put_u32x4({std::bit_cast<std::uint32_t>(e.attack_ms), std::bit_cast<std::uint32_t>(e.decay_ms),
                                 std::bit_cast<std::uint32_t>(e.sustain), std::bit_cast<std::uint32_t>(e.release_ms)},
                                buffer);
}

}  // namespace synth::pooled
