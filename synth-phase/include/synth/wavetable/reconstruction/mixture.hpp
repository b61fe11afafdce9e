#pragma once
// Affine weights of a wavetable read's mixture and the rounding bounds of
// the fractions that make them.
#include <array>
#include <cstdint>

#include "dsp/enclosure/interval.hpp"

namespace synth {

inline constexpr std::uint8_t kWeightPosition = 0;
inline constexpr std::uint8_t kWeightFrequency = 1;
inline constexpr std::uint8_t kWeightMissing = 2;

// offset + slope * x in the variable named by `tag`.
struct AffineWeight {
  dsp::Interval slope{};
  dsp::Interval offset{};
  std::uint8_t tag = kWeightMissing;
};

struct WeightedIndex {
  std::uint64_t index = 0;
  AffineWeight weight{};
};

// One or two indices with their weights; a missing second entry has tag 2.
struct WeightPair {
  std::array<WeightedIndex, 2> entries{};
  std::uint8_t count = 0;
};

namespace mixture {

// [x, x] * 2^-53 + 2^-1074 (outward): the rounding error of one operation on x.
dsp::Interval rounding_bound(double x) noexcept;
// A bound of the rounding error of the crossfade fraction (|f| - low) / width
// over the magnitudes `magnitude`.
dsp::Interval fraction_rounding(dsp::Interval magnitude, double low, double width) noexcept;
// i with 1 - t and j with t when i and j differ and t is neither exactly 0
// nor exactly 1 (a NaN t blends with the weight (-inf, +inf)); otherwise i
// alone when t is exactly 0, else j alone.
WeightPair pair_weights(std::uint64_t i, std::uint64_t j, std::uint8_t tag, double t) noexcept;
// {-slope, 1 - offset}, the complement of an exact [0, 0] offset being
// exactly [1, 1]; tag 2 when the input is not finite or not ordered.
AffineWeight complement_weight(const AffineWeight& weight) noexcept;

}  // namespace mixture
}  // namespace synth
