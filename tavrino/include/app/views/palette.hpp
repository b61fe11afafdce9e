#pragma once
// The application's colours: the kit theme of the appearance with the
// application's slots replaced, and the musical-context panel's 19 colours.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "kit/colour.hpp"
#include "kit/theme.hpp"

namespace app {

struct AppPalette {
  kit::Theme theme;
  // The musical-context set, indexed from 0: slot 13 is its 14th colour.
  std::array<kit::Colour, 19> context{};

  static AppPalette create(bool dark);
  // The context slot of a Roman numeral's harmonic function, 13..17.
  static std::size_t degree_slot(std::string_view numeral);
  static kit::Colour degree_colour(const AppPalette& palette, std::string_view numeral);
};

// A colour word 0xAABBGGRR (read from the lowest byte: red, green, blue, alpha).
kit::Colour colour_from_abgr(std::uint32_t word);
// The musical-context set of the appearance.
std::array<kit::Colour, 19> context_colours(bool dark);

} // namespace app
