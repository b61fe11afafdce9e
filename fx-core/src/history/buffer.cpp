#include "fx/history/buffer.hpp"

#include <limits>

#include "base/invariant.hpp"
#include "base/num.hpp"

namespace fx {
namespace {

// floor of a delay as a sample count: negative or NaN gives 0, huge values
// stop at a count that no ring reaches (so the bounds check catches them).
std::ptrdiff_t whole_samples(double delay) noexcept {
  constexpr double kCap = 4.0e18;
  if (!(delay > 0.0)) return 0;
  if (delay >= kCap) return static_cast<std::ptrdiff_t>(kCap);
  return static_cast<std::ptrdiff_t>(std::floor(delay));
}

// Catmull-Rom through four neighbouring samples at fraction t of y1..y2.
float cubic(float y0, float y1, float y2, float y3, float t) noexcept {
  const float m1 = (y2 - y0) / 2.0f;
  const float m2 = (y3 - y1) / 2.0f;
  const float d = y2 - y1;
  return (((m2 + m1 - 2.0f * d) * t + (3.0f * d - 2.0f * m1 - m2)) * t + m1) * t + y1;
}

} // namespace

History::History(std::size_t length) : samples_(length, 0.0f) {}

void History::write(float value) noexcept {
  if (write_ >= samples_.size()) base::invariant_failure_abort("history write position outside the ring");
  const float v = flush_subnormal(value);
  float& slot = samples_[write_];
  // A NaN compares unequal to 0 and so counts as nonzero.
  nonzero_ = nonzero_ + static_cast<std::size_t>(v != 0.0f) - static_cast<std::size_t>(slot != 0.0f);
  slot = v;
  write_ = write_ + 1 == samples_.size() ? 0 : write_ + 1;
}

float History::sample(std::ptrdiff_t age) const noexcept {
  const auto length = static_cast<std::ptrdiff_t>(samples_.size());
  std::ptrdiff_t slot = static_cast<std::ptrdiff_t>(write_) - age;
  if (slot < 0) slot += length;
  if (slot < 0 || slot >= length) base::invariant_failure_abort("history read outside the ring");
  return samples_[static_cast<std::size_t>(slot)];
}

CubicRead History::read_cubic(double delay) const noexcept {
  const std::ptrdiff_t a = whole_samples(delay);
  const float t = static_cast<float>(delay - static_cast<double>(a));
  return {cubic(sample(a - 1), sample(a), sample(a + 1), sample(a + 2), t), t};
}

LinearRead History::read_linear(double delay) const noexcept {
  const double c = delay + 1.0;
  const std::ptrdiff_t a = whole_samples(c);
  const float t = static_cast<float>(c - static_cast<double>(a));
  const float ya = sample(a);
  const float yb = sample(a + 1);
  return {ya + (yb - ya) * t, ya};
}

ModulatedRead History::read_modulated(double delay, double offset) const noexcept {
  if (!(delay >= 2.0)) base::invariant_failure_abort("modulated history read: clamp range below a base delay of 2");
  const double effective = delay + base::fclamp(offset, 2.0 - delay, delay - 2.0);
  const std::ptrdiff_t a = whole_samples(effective);
  const float t = static_cast<float>(effective - static_cast<double>(a));
  const float y1 = sample(a);
  const float y2 = sample(a + 1);
  return {cubic(sample(a - 1), y1, y2, sample(a + 2), t), y1 + (y2 - y1) * t};
}

float History::read_fractional(float x, double delay) const noexcept {
  if (delay < 1.0) {
    const float y = sample(1);
    return x + (y - x) * static_cast<float>(delay);
  }
  const std::ptrdiff_t i = whole_samples(delay);
  const float a = sample(i);
  const float b = sample(i + 1);
  const float frac = static_cast<float>(delay - static_cast<double>(i));
  return a + (b - a) * frac;
}

void History::clear() noexcept {
  for (float& s : samples_) s = 0.0f;
  nonzero_ = 0;
  write_ = 0;
}

StereoHistory::StereoHistory(const DelayLineLayout<2>& layout)
    : left(static_cast<std::size_t>(layout.lines[0].samples)), right(static_cast<std::size_t>(layout.lines[1].samples)) {}

std::size_t glide_length(double sample_rate) noexcept {
  const auto n = base::saturating_cast<std::size_t>(std::round(0.024 * sample_rate));
  return n < 1 ? 1 : n;
}

namespace {

float crossfade(float from, float to, float weight) noexcept { return from + weight * (to - from); }

float linear_at(const History& history, double delay) noexcept {
  const std::ptrdiff_t a = whole_samples(delay);
  const float t = static_cast<float>(delay - static_cast<double>(a));
  const float ya = history.sample(a);
  return ya + (history.sample(a + 1) - ya) * t;
}

} // namespace

CubicRead read_glided(const GlidePoint<double>& point, const History& history) noexcept {
  const CubicRead to = history.read_cubic(point.to);
  if (point.weight == 1.0f) return to;
  const CubicRead from = history.read_cubic(point.from);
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
  const float fraction = static_cast<float>(p.to - static_cast<double>(whole_samples(p.to)));
  if (!(p.weight < 1.0f)) return {to, fraction};
  return {crossfade(linear_at(history, p.from), to, p.weight), fraction};
}

CubicRead read_glided_tap(const GlidePoint<std::size_t>& point, const TapPoints& taps,
                          const History& history) noexcept {
  const CubicRead to = read_tap(taps, history, point.to);
  if (point.weight == 1.0f) return to;
  const CubicRead from = read_tap(taps, history, point.from);
  return {crossfade(from.value, to.value, point.weight), to.fraction};
}

} // namespace fx
