/*
 * Sets up and clears sample histories, and reads them at fractional delays while a delay is
 * moving. A glide point carries an old delay, a new delay and a weight; the read functions sample
 * the history at both and blend linearly from old to new. Once the weight reaches 1, the old
 * position is no longer read.
 */
#include "fx/history/buffer.hpp"

#include <limits>

#include "base/invariant.hpp"
#include "base/num.hpp"

namespace fx {

History::History(std::size_t length) : samples_(length, 0.0f) {}

// Zeroes in place, so the length set at construction stays and nothing is allocated.
void History::clear() noexcept {
  for (float& s : samples_) s = 0.0f;
  nonzero_ = 0;
  write_ = 0;
}

StereoHistory::StereoHistory(const DelayLineLayout<2>& layout)
    : left(static_cast<std::size_t>(layout.lines[0].samples)), right(static_cast<std::size_t>(layout.lines[1].samples)) {}

// 24 ms in samples: 48000 Hz gives 1152, 44100 Hz gives 1058. The floor of 1 keeps a tiny rate
// from yielding an empty glide.
std::size_t glide_length(double sample_rate) noexcept {
  const auto n = base::saturating_cast<std::size_t>(std::round(0.024 * sample_rate));
  return n < 1 ? 1 : n;
}

namespace {

float crossfade(float from, float to, float weight) noexcept { return from + weight * (to - from); }

// Also reads the sample after a, so the history must reach one past the whole delay.
float linear_at(const History& history, double delay) noexcept {
  const std::ptrdiff_t a = history_detail::whole_samples(delay);
  const float t = static_cast<float>(delay - static_cast<double>(a));
  const float ya = history.sample(a);
  return ya + (history.sample(a + 1) - ya) * t;
}

} // namespace

CubicRead read_glided(const GlidePoint<double>& point, const History& history) noexcept {
  const CubicRead to = history.read_cubic(point.to);
  if (point.weight == 1.0f) return to;
  const CubicRead from = history.read_cubic(point.from);
  // Only the value is blended; the fraction is the new position's alone.
  return {crossfade(from.value, to.value, point.weight), to.fraction};
}

CubicRead read_glided_scaled(const GlidePoint<double>& point, double from_scale, double to_scale,
                             const History& history) noexcept {
  return read_glided({point.from * from_scale, point.to * to_scale, point.weight}, history);
}

ModulatedRead read_glided_modulated(const GlidePoint<double>& point, double offset, const History& history) noexcept {
  const ModulatedRead to = history.read_modulated(point.to, offset);
  if (point.weight == 1.0f) return to;
  const ModulatedRead from = history.read_modulated(point.from, offset);
  return {crossfade(from.cubic, to.cubic, point.weight), crossfade(from.linear, to.linear, point.weight)};
}

CubicRead read_tap(const TapPoints& taps, const History& history, std::size_t index) noexcept {
  if (index >= taps.size()) base::invariant_failure_abort("tap index outside the eight taps");
  const GlidePoint<double>& p = taps[index];
  const float to = linear_at(history, p.to);
  const float fraction = static_cast<float>(p.to - static_cast<double>(history_detail::whole_samples(p.to)));
  // The negated test makes a NaN weight, like one of 1 or more, take the new position alone.
  if (!(p.weight < 1.0f)) return {to, fraction};
  return {crossfade(linear_at(history, p.from), to, p.weight), fraction};
}

CubicRead read_glided_tap(const GlidePoint<std::size_t>& point, const TapPoints& taps,
                          const History& history) noexcept {
  // Glides can nest: the tap being left and the tap being entered may each be mid-glide, which
  // costs up to four linear reads.
  const CubicRead to = read_tap(taps, history, point.to);
  if (point.weight == 1.0f) return to;
  const CubicRead from = read_tap(taps, history, point.from);
  return {crossfade(from.value, to.value, point.weight), to.fraction};
}

} // namespace fx
