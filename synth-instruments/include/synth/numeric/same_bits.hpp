#pragma once
// Bit-for-bit equality of binary64 and binary32 values: +0 and -0 differ, and
// a NaN equals only a NaN of the same pattern. A source names these in its
// anonymous namespace (`using synth::same_bits;`), so that the overloads of
// its own there, or a neighbour's in a batch, do not hide them.
#include <bit>
#include <cstdint>

namespace synth {

inline bool same_bits(double a, double b) noexcept { return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b); }
inline bool same_bits(float a, float b) noexcept { return std::bit_cast<std::uint32_t>(a) == std::bit_cast<std::uint32_t>(b); }

}  // namespace synth
