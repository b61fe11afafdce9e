#pragma once
// A phase-aligned fourth-order three-band split of one channel: the three
// bands always sum to a double all-pass of the input.
#include <array>

#include "filter/svf.hpp"

namespace fx {

struct CrossoverFrequencies {
  double low_hz = 180.0;
  double high_hz = 2800.0;

  friend bool operator==(const CrossoverFrequencies&, const CrossoverFrequencies&) = default;
};

// High (non-finite 2800) within 80 … min(0.45 × rate, 20000), rate clamped to
// 8000…384000 (20000 for a non-finite rate); low (non-finite 180) within
// 30 … min(high lowered by two semitones, 18000).
CrossoverFrequencies crossover_frequencies(float sample_rate, double low_hz, double high_hz) noexcept;

struct BandSamples {
  double low = 0.0;
  double mid = 0.0;
  double high = 0.0;
};

class ThreeBandSplitter {
 public:
  ThreeBandSplitter() noexcept : ThreeBandSplitter(48000.0, {}) {}
  ThreeBandSplitter(double sample_rate, const CrossoverFrequencies& frequencies) noexcept;

  // Retunes every section and keeps their states.
  void retune(const CrossoverFrequencies& frequencies) noexcept;
  BandSamples split(double x) noexcept;
  bool is_silent() const noexcept;
  void clear() noexcept;

  // 0, 1: low crossover; 2, 3: high crossover; 4: the low band's all-pass.
  const filter::TptSection& section(std::size_t i) const noexcept { return sections_[i]; }

 private:
  std::array<filter::TptSection, 5> sections_;
};

} // namespace fx
