#pragma once
// The delay lines of the delay, modulation and reverb processors: a ring of
// binary32 samples that counts its nonzero slots (silence is a constant-time
// test), its interpolated reads, and the 24 ms crossfade that moves a read
// between two delay targets.
#include <array>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "base/invariant.hpp"
#include "base/num.hpp"
#include "fx/history/line_layout.hpp"

namespace fx {

// A subnormal becomes +0; every other value (±0, infinities, NaN) passes.
inline float flush_subnormal(float value) noexcept {
  const std::uint32_t bits = std::bit_cast<std::uint32_t>(value);
  return (bits & 0x7f800000u) == 0 && (bits & 0x007fffffu) != 0 ? 0.0f : value;
}
inline double flush_subnormal(double value) noexcept {
  const std::uint64_t bits = std::bit_cast<std::uint64_t>(value);
  return (bits & 0x7ff0000000000000ull) == 0 && (bits & 0x000fffffffffffffull) != 0 ? 0.0 : value;
}

struct CubicRead {
  float value = 0.0f;
  float fraction = 0.0f;
};

struct LinearRead {
  float value = 0.0f;
  // The newer of the two samples read.
  float newer = 0.0f;
};

struct ModulatedRead {
  float cubic = 0.0f;
  float linear = 0.0f;
};

// One channel. The newest stored sample is one sample old; a read that would
// touch a slot outside the ring stops the program.
class History {
 public:
  History() noexcept = default;
  // `length` zeroed slots: the one allocation of the line.
  explicit History(std::size_t length);

  // Stores one sample (a subnormal as +0) and advances the write position.
  void write(float value) noexcept;

  // The sample `age` samples old (1 is the newest).
  float sample(std::ptrdiff_t age) const noexcept;

  // Four-point cubic Hermite (Catmull-Rom tangents) at `delay` samples.
  CubicRead read_cubic(double delay) const noexcept;
  // Linear between the samples floor(delay + 1) and floor(delay + 1) + 1 old.
  LinearRead read_linear(double delay) const noexcept;
  // Base delay of at least 2 samples, offset limited to ±(delay − 2).
  ModulatedRead read_modulated(double delay, double offset) const noexcept;
  // Below one sample, between the incoming sample `x` and the newest stored
  // one; beyond, linear between the samples floor(delay) and floor(delay) + 1
  // old.
  float read_fractional(float x, double delay) const noexcept;

  // All slots 0, nonzero count 0, write position 0.
  void clear() noexcept;

  bool is_silent() const noexcept { return nonzero_ == 0; }
  std::size_t length() const noexcept { return samples_.size(); }
  std::size_t nonzero() const noexcept { return nonzero_; }
  std::size_t write_index() const noexcept { return write_; }
  std::span<const float> samples() const noexcept { return samples_; }

 private:
  // The samples of ages a − 1, a, a + 1 and a + 2, the four a cubic read
  // between ages a and a + 1 takes.
  struct Around {
    float y0, y1, y2, y3;
  };
  Around around(std::ptrdiff_t a) const noexcept;
  std::vector<float> samples_;
  std::size_t nonzero_ = 0;
  std::size_t write_ = 0;
};

namespace history_detail {

// floor of a delay as a sample count: negative or NaN gives 0, huge values
// stop at a count that no ring reaches (so the bounds check catches them).
// Between 0 and the cap (below 2^63) the conversion truncates, which for a
// positive value is its floor.
inline std::ptrdiff_t whole_samples(double delay) noexcept {
  constexpr double kCap = 4.0e18;
  if (!(delay > 0.0)) return 0;
  if (delay >= kCap) return static_cast<std::ptrdiff_t>(kCap);
  return static_cast<std::ptrdiff_t>(delay);
}

// Catmull-Rom through four neighbouring samples at fraction t of y1..y2.
inline float cubic(float y0, float y1, float y2, float y3, float t) noexcept {
  const float m1 = (y2 - y0) / 2.0f;
  const float m2 = (y3 - y1) / 2.0f;
  const float d = y2 - y1;
  return (((m2 + m1 - 2.0f * d) * t + (3.0f * d - 2.0f * m1 - m2)) * t + m1) * t + y1;
}

} // namespace history_detail

// The per-sample reads and the write are defined here so that the
// processors that call them every sample inline them.
inline void History::write(float value) noexcept {
  if (write_ >= samples_.size()) base::invariant_failure_abort("history write position outside the ring");
  std::uint32_t bits = std::bit_cast<std::uint32_t>(value);
  // A subnormal is stored as +0.
  if ((bits & 0x7f800000u) == 0) bits = (bits & 0x007fffffu) != 0 ? 0u : bits;
  float& slot = samples_[write_];
  // Nonzero is any value but ±0, a NaN included (it compares unequal to 0):
  // on the bits, anything with a bit set besides the sign.
  const std::uint32_t old = std::bit_cast<std::uint32_t>(slot);
  nonzero_ = nonzero_ + static_cast<std::size_t>((bits & 0x7fffffffu) != 0) -
             static_cast<std::size_t>((old & 0x7fffffffu) != 0);
  slot = std::bit_cast<float>(bits);
  write_ = write_ + 1 == samples_.size() ? 0 : write_ + 1;
}

inline float History::sample(std::ptrdiff_t age) const noexcept {
  const auto length = static_cast<std::ptrdiff_t>(samples_.size());
  std::ptrdiff_t slot = static_cast<std::ptrdiff_t>(write_) - age;
  if (slot < 0) slot += length;
  // One unsigned comparison: a slot still below 0 wraps to beyond the ring.
  if (static_cast<std::size_t>(slot) >= samples_.size()) base::invariant_failure_abort("history read outside the ring");
  return samples_[static_cast<std::size_t>(slot)];
}

// Ages a − 1 … a + 2 sit in slots w − a + 1 down to w − a − 2; when all four
// lie in the ring without wrapping, they are read straight from it.
[[gnu::always_inline]] inline History::Around History::around(std::ptrdiff_t a) const noexcept {
  const std::ptrdiff_t newest = static_cast<std::ptrdiff_t>(write_) - (a - 1);
  if (newest - 3 >= 0 && newest < static_cast<std::ptrdiff_t>(samples_.size())) {
    const float* y = samples_.data() + (newest - 3);
    return {y[3], y[2], y[1], y[0]};
  }
  return {sample(a - 1), sample(a), sample(a + 1), sample(a + 2)};
}

[[gnu::always_inline]] inline CubicRead History::read_cubic(double delay) const noexcept {
  const std::ptrdiff_t a = history_detail::whole_samples(delay);
  const float t = static_cast<float>(delay - static_cast<double>(a));
  const Around y = around(a);
  return {history_detail::cubic(y.y0, y.y1, y.y2, y.y3, t), t};
}

inline LinearRead History::read_linear(double delay) const noexcept {
  const double c = delay + 1.0;
  const std::ptrdiff_t a = history_detail::whole_samples(c);
  const float t = static_cast<float>(c - static_cast<double>(a));
  const float ya = sample(a);
  const float yb = sample(a + 1);
  return {ya + (yb - ya) * t, ya};
}

[[gnu::always_inline]] inline ModulatedRead History::read_modulated(double delay, double offset) const noexcept {
  if (!(delay >= 2.0)) base::invariant_failure_abort("modulated history read: clamp range below a base delay of 2");
  const double effective = delay + base::fclamp(offset, 2.0 - delay, delay - 2.0);
  const std::ptrdiff_t a = history_detail::whole_samples(effective);
  const float t = static_cast<float>(effective - static_cast<double>(a));
  const Around y = around(a);
  return {history_detail::cubic(y.y0, y.y1, y.y2, y.y3, t), y.y1 + (y.y2 - y.y1) * t};
}

inline float History::read_fractional(float x, double delay) const noexcept {
  if (delay < 1.0) {
    const float y = sample(1);
    return x + (y - x) * static_cast<float>(delay);
  }
  const std::ptrdiff_t i = history_detail::whole_samples(delay);
  const float a = sample(i);
  const float b = sample(i + 1);
  const float frac = static_cast<float>(delay - static_cast<double>(i));
  return a + (b - a) * frac;
}

struct StereoHistory {
  StereoHistory() noexcept = default;
  // Zeroed left and right lines of the layout's two lengths.
  explicit StereoHistory(const DelayLineLayout<2>& layout);
  StereoHistory(std::size_t left_frames, std::size_t right_frames) : left(left_frames), right(right_frames) {}

  void clear() noexcept {
    left.clear();
    right.clear();
  }
  bool is_silent() const noexcept { return left.is_silent() && right.is_silent(); }

  History left;
  History right;
};

template <class T>
struct GlidePoint {
  T from{};
  T to{};
  float weight = 1.0f;
};

// 24 ms in samples: round(0.024 × rate), at least 1.
std::size_t glide_length(double sample_rate) noexcept;

// A target moved by a smoothstep crossfade. A new target is taken up only
// when no crossfade is running; while one runs, targets are ignored.
template <class T>
class BasicGlide {
 public:
  BasicGlide() noexcept : BasicGlide(48000.0) {}
  explicit BasicGlide(double sample_rate, T initial = T{}) noexcept
      : from_(initial), to_(initial), length_(glide_length(sample_rate)), step_(length_) {}

  GlidePoint<T> advance(T target) noexcept {
    std::size_t number = step_;
    if (step_ == length_) {
      if (target == to_) return {target, target, 1.0f};
      from_ = to_;
      to_ = target;
      number = 0;
      step_ = 0;
    }
    step_ += 1;
    const double u = static_cast<double>(number) / static_cast<double>(length_);
    return {from_, to_, static_cast<float>((3.0 - 2.0 * u) * u * u)};
  }

  // Idle at `value`.
  void seat(T value) noexcept {
    from_ = value;
    to_ = value;
    step_ = length_;
  }

  bool is_idle() const noexcept { return step_ == length_; }
  T from() const noexcept { return from_; }
  T to() const noexcept { return to_; }
  std::size_t step() const noexcept { return step_; }
  std::size_t length() const noexcept { return length_; }

 private:
  T from_;
  T to_;
  std::size_t length_;
  std::size_t step_;
};

using DelayGlide = BasicGlide<double>;
using StereoDelayGlide = BasicGlide<std::array<double, 2>>;
using TapGlide = BasicGlide<std::size_t>;

// The cubic read that follows a glide of delays; the fraction is that of the
// read at the `to` delay.
CubicRead read_glided(const GlidePoint<double>& point, const History& history) noexcept;
// The same with both delays first multiplied by their scale factors.
CubicRead read_glided_scaled(const GlidePoint<double>& point, double from_scale, double to_scale,
                             const History& history) noexcept;

// The modulated read that follows a glide of base delays; cubic and linear
// values are crossfaded with the same weight.
ModulatedRead read_glided_modulated(const GlidePoint<double>& point, double offset, const History& history) noexcept;

// Eight tap glide points of one sample.
using TapPoints = std::array<GlidePoint<double>, 8>;
// Tap `index` read linearly at its `to` delay, crossfaded with the read at
// its `from` delay while its glide runs.
CubicRead read_tap(const TapPoints& taps, const History& history, std::size_t index) noexcept;
// The crossfade of two tap reads along a glide of tap indices.
CubicRead read_glided_tap(const GlidePoint<std::size_t>& point, const TapPoints& taps,
                          const History& history) noexcept;

} // namespace fx
