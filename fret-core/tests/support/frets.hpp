#pragma once
// Short names for the strings of a shape in the tests: X muted, O open, F(n)
// stopped at fret n.
#include <cstdint>

#include "fret/pitch/class/string_fret.hpp"

namespace fret::testing {

inline constexpr StringFret X = StringFret::mute();
inline constexpr StringFret O = StringFret::open();
inline constexpr StringFret F(std::uint8_t n) noexcept { return StringFret::at(n); }

}  // namespace fret::testing
