#pragma once
// Where a detune read pointer jumps to: the position in a channel history
// whose next 8 ms best match the 8 ms at the current read position, with a
// small pull toward a preferred position.
#include <array>

namespace fx::detune {

// Reads the channel history at a fractional position.
class SpliceReader {
 public:
  template <class F>
  explicit SpliceReader(const F& f) noexcept
      : context_(&f), read_([](const void* c, double p) -> float { return (*static_cast<const F*>(c))(p); }) {}
  float operator()(double position) const noexcept { return read_(context_, position); }

 private:
  const void* context_;
  float (*read_)(const void*, double);
};

// An ordered window: min ≤ max, neither NaN.
struct SpliceWindow {
  double min = 0.0;
  double max = 0.0;
};

// 32 points 0.25 ms apart from the current position.
struct SpliceReference {
  std::array<double, 32> samples{};
  double energy = 0.0;
  double spacing = 0.0;

  static SpliceReference read(const SpliceReader& reader, double current, double sample_rate) noexcept;
  // 2·Σ r·s / (Σ s² + E) less 0.002 per window width of distance from
  // `expected`.
  double score(const SpliceReader& reader, double position, double expected, SpliceWindow window) const noexcept;
};

// A reference of energy below 1e-8 returns `expected`; otherwise the best of
// 49 coarse and 15 fine positions, refined by a parabola. A window that is
// not ordered stops the program.
double find_splice(const SpliceReader& reader, double current, SpliceWindow window, double expected,
                   double sample_rate) noexcept;

} // namespace fx::detune
