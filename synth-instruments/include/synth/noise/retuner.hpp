#pragma once
// Coefficient retuning for the physical noise spectrum: magnitude-matched
// second-order sections, with a scalar routine and 4- and 8-lane kernels that
// give the scalar routine's bits.
#include <cstddef>
#include <cstdint>

namespace synth {

inline constexpr std::size_t kNoiseMaxSections = 32;

struct MatchedSection {
  double a0 = 0.0;
  double a1 = 0.0;
  double a2 = 0.0;
  double q = 0.0;
};

struct SpectrumBiquad {
  double a1 = 0.0;
  double a2 = 0.0;
  double s1 = 0.0;
  double s2 = 0.0;
  double b0 = 0.0;
  double b1 = 0.0;
  double b2 = 0.0;
};

struct NoiseRetuneRequest {
  const double* poles = nullptr;  // pole frequencies in Hz, `count` of them
  double rate = 48000.0;
  double zero_ratio = 1.0;
  double x = 0.0;  // sin^2(pi * unity / rate)
  std::size_t count = 0;
  bool rebuild_poles = false;
};

enum class NoiseKernel : std::uint8_t { Scalar = 0, Avx4 = 1, Avx512x8 = 2 };

namespace noise_retuner {

// The section polynomial for a frequency in Hz.
MatchedSection matched_section(double frequency, double rate) noexcept;
// |P|^2 at x = sin^2(w / 2).
double squared_magnitude(double q, double x) noexcept;

// Retunes sections first..count-1. A count above 32 is a broken invariant.
void retune_from(const NoiseRetuneRequest& request, MatchedSection* poles, SpectrumBiquad* biquads,
                 std::size_t first);
void retune_avx4(const NoiseRetuneRequest& request, MatchedSection* poles, SpectrumBiquad* biquads,
                 std::size_t first);
void retune_avx512x8(const NoiseRetuneRequest& request, MatchedSection* poles, SpectrumBiquad* biquads,
                     std::size_t first);

// The kernel for a section count on this processor.
NoiseKernel select_kernel(std::size_t count) noexcept;
void run(NoiseKernel kernel, const NoiseRetuneRequest& request, MatchedSection* poles, SpectrumBiquad* biquads);

}  // namespace noise_retuner
}  // namespace synth
