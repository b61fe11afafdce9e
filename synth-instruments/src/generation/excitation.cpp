/*
 * Plucks the string by adding a shaped noise burst to what already circulates in the loop. The
 * loop is retuned first, because the new delay length decides how many samples the burst has.
 * Noise fills a scratch buffer, loses its mean, and then passes through a lowpass and a comb on
 * its way into the loop. The generator state carries over, so successive plucks differ until the
 * seed is set again or the string is reset.
 */
#include <algorithm>
#include <cmath>
#include <numbers>

#include "base/num.hpp"
#include "synth/generation/waveguide.hpp"

namespace synth {

namespace {

// Zero maps to zero for ever, so the state must start nonzero; a nonzero state never reaches zero.
// State 1 becomes 270369.
std::uint32_t xorshift(std::uint32_t state) noexcept {
  state ^= state << 13;
  state ^= state >> 17;
  state ^= state << 5;
  return state;
}

// A 16-bit half of the generator's word as a value in [-1, 1).
float noise_value(std::uint32_t half) noexcept { return static_cast<float>(half) * 0x1p-15f - 1.0f; }

float finite_or(float value, float fallback) noexcept { return std::isfinite(value) ? value : fallback; }

}  // namespace

void Waveguide::excite(float frequency, float amplitude, float brightness, float pick_position) noexcept {
  frequency = finite_or(frequency, 220.0f);
  amplitude = finite_or(amplitude, 1.0f);
  brightness = finite_or(brightness, 0.8f);
  pick_position = finite_or(pick_position, 0.2f);

  // The upper limit keeps the period at eight samples or more.
  frequency_ = base::fclamp(frequency, minimum_frequency_, rate_ / 8.0f);
  tune_delay_line();
  const std::size_t length = loop_.size();
  const std::size_t n = std::min(static_cast<std::size_t>(delay_length_), length);

  // Two values per generator step, low half first; an odd count takes the
  // low half of one more step.
  std::uint32_t state = noise_state_;
  float low_sum = 0.0f;
  float high_sum = 0.0f;
  std::size_t i = 0;
  for (; i + 1 < n; i += 2) {
    state = xorshift(state);
    const float low = noise_value(state & 0xFFFFu);
    const float high = noise_value(state >> 16);
    excitation_[i] = low;
    excitation_[i + 1] = high;
    low_sum += low;
    high_sum += high;
  }
  if (i < n) {
    state = xorshift(state);
    const float low = noise_value(state & 0xFFFFu);
    excitation_[i] = low;
    low_sum += low;
  }
  noise_state_ = state;
  const float count = static_cast<float>(n);
  // Subtracting the mean keeps the burst from pushing a constant offset into the loop.
  const float mean = (high_sum + low_sum) / count;

  const float b = base::fclamp(brightness, 0.0f, 1.0f);
  // Brightness moves the cutoff exponentially from 200 Hz to 0.45 of the rate: at 48 kHz, 0.5
  // gives about 2078 Hz.
  const float cutoff = 200.0f * std::pow(0.45f * rate_ / 200.0f, b);
  const float pole = std::exp(-2.0f * std::numbers::pi_v<float> * cutoff / rate_);

  const float period = rate_ / frequency_;
  std::size_t pick = base::saturating_cast<std::size_t>(std::round(period * base::fclamp(pick_position, 0.0f, 1.0f)));
  // The tuned delay is at least 2, so n - 1 is a valid upper limit. At 48 kHz, 220 Hz and position
  // 0.2, the pick is 44.
  pick = pick == 0 ? 1 : std::min(pick, n - 1);

  const float a = base::fclamp(amplitude, 0.0f, 1.0f);
  const float u = 1.0f - pole;
  const float keep = 1.0f - u;
  float lp = 0.0f;
  float power = 0.0f;
  // The burst covers the n slots just behind the write index, which are the next to be read.
  // Adding length first avoids unsigned underflow.
  const std::size_t start = (write_index_ + length - n) % length;
  for (std::size_t j = 0; j < n; ++j) {
    lp = (excitation_[j] - mean) * u + lp * keep;
    excitation_[j] = lp;
    // Slot j - pick already holds lowpassed noise, so filtering in place works.
    const float comb = lp - (j >= pick ? excitation_[j - pick] : 0.0f);
    const float added = a * comb;
    float& slot = loop_[(start + j) % length];
    slot = slot + added;
    power += added * added;
  }

  const float burst = power / count;
  // A soft pluck never lowers the energy of a louder string, and a NaN is replaced.
  energy_ = std::isnan(energy_) ? burst : base::fmax(energy_, burst);
}

}  // namespace synth
