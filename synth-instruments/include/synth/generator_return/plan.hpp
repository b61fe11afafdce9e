#pragma once
// Brings an oversampled generator signal back to the host rate, one host
// sample per call: four-times input first passes a half-band decimator to
// twice the rate, twice-rate input passes a 79-tap filter that keeps every
// second sample.
#include <array>
#include <cstdint>
#include <span>

namespace synth {

// The filter taps, designed once per instrument and shared by its voices.
struct GeneratorReturnPlan {
  std::array<double, 24> halfband_taps{};
  std::array<double, 79> return_taps{};

  // Designs both filters with the effects oversampler's designs.
  static GeneratorReturnPlan prepare();
  // Widens the given designs; a return design of any length but 79 is a
  // broken invariant.
  static GeneratorReturnPlan from_designs(std::span<const float, 24> halfband, std::span<const float> return_design);
  static std::array<double, 24> widen_halfband(std::span<const float, 24> taps) noexcept;
};

// One voice output's return; all zero at reset.
struct GeneratorReturnState {
  std::array<double, 128> return_history{};
  std::array<double, 64> halfband_history{};
  std::uint64_t halfband_position = 0;
  std::uint64_t return_position = 0;
};

struct GeneratorReturn {
  // mode 0: one input sample, returned as it is; 1: two samples; any other
  // mode: four samples; oldest first. An input of another length stops the
  // program.
  static double process(GeneratorReturnState& state, const GeneratorReturnPlan& plan, std::uint8_t mode,
                        std::span<const double> input) noexcept;
  // One twice-rate sample from two four-times samples.
  static double halfband_step(GeneratorReturnState& state, const GeneratorReturnPlan& plan, double x_older,
                              double x_newer) noexcept;
};

}  // namespace synth
