#pragma once
// Binomial coefficients C(n, k) for n, k in 0..19 and the interval scaled by
// one of them.
#include <cstdint>

#include "dsp/enclosure/interval.hpp"

namespace synth::binomial {

inline constexpr std::uint64_t kSize = 20;

// C(n, k), zero where k > n. n or k above 19 is a broken invariant.
std::uint64_t coefficient(std::uint64_t n, std::uint64_t k) noexcept;

// x times C(n, k) with the zero-aware product.
dsp::Interval scale(dsp::Interval x, std::uint64_t n, std::uint64_t k) noexcept;

}  // namespace synth::binomial
