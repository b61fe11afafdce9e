/*
 * Supplies the app's colours for dark and light mode and maps chord numerals to colours. Packed
 * words become kit colours through colour_from_abgr, create() combines them with an adjusted kit
 * theme, and degree_colour() picks from the result by the slot degree_slot() returns.
 */
#include "app/views/palette.hpp"

#include <string>

#include "base/utf8.hpp"

namespace app {
namespace {

// Words are laid out as alpha, blue, green, red: 0xff171c27 is red 0x27, green 0x1c, blue 0x17,
// fully opaque. Both tables must keep the same order, because degree_slot() returns fixed
// positions from 13 to 17.
constexpr std::uint32_t kContextDark[19] = {
    0xff171c27, 0xff1e2534, 0xff10141c, 0xffaec6d4, 0xffcce1ec, 0xff968b86, 0xffd6ccc6, 0xffc6d2d6, 0xff72a2c6, 0xffe6dcd6,
    0xffaebc45, 0xff4cb6f2, 0xfff5ae70, 0xfffa94b2, 0xffa4c43e, 0xfff4aa68, 0xff4cb6f2, 0xff907ef0, 0xff14100c};
constexpr std::uint32_t kContextLight[19] = {
    0xff283248, 0xff323e58, 0xff1d2536, 0xffc2d8e4, 0xffe0eff6, 0xffb0a8a4, 0xffeae4e0, 0xffd8e2e6, 0xff80b2d6, 0xfff2ece8,
    0xff889414, 0xff168ad6, 0xffd47c34, 0xffe25e88, 0xff6c880f, 0xffc26a23, 0xff0e72c2, 0xff4e36c0, 0xffffffff};

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

} // namespace

kit::Colour colour_from_abgr(std::uint32_t word) {
  return kit::Colour::from_unmultiplied(static_cast<std::uint8_t>(word), static_cast<std::uint8_t>(word >> 8),
                                        static_cast<std::uint8_t>(word >> 16), static_cast<std::uint8_t>(word >> 24));
}

std::array<kit::Colour, 19> context_colours(bool dark) {
  std::array<kit::Colour, 19> colours{};
  const std::uint32_t* words = dark ? kContextDark : kContextLight;
  for (std::size_t i = 0; i < colours.size(); ++i) colours[i] = colour_from_abgr(words[i]);
  return colours;
}

// Starts from the kit preset, so theme fields not assigned below keep the preset's values.
AppPalette AppPalette::create(bool dark) {
  AppPalette p;
  p.theme = dark ? kit::Theme::dark_preset() : kit::Theme::light_preset();
  kit::Theme& t = p.theme;
  using C = kit::Colour;
  t.background = dark ? C::hex(0x0E0F12) : C::hex(0xFAF9F6);
  t.surface = dark ? C::hex(0x15161A) : C::hex(0xF2F0EB);
  t.surface_raised = dark ? C::hex(0x1E2026) : C::hex(0xFFFFFF);
  t.border = dark ? C::hex(0x2E323A) : C::hex(0xDFDBD3);
  t.accent = dark ? C::hex(0x45BCAE) : C::hex(0x0F847A);
  t.accent_text = dark ? C::hex(0x74DED0) : C::hex(0x0B6C64);
  t.on_accent = dark ? C::hex(0x0A1614) : C::hex(0xFFFFFF);
  t.accent_soft = dark ? C::hex(0x172C2A) : C::hex(0xDFF3EF);
  t.surface_hover = dark ? C::hex(0x242830) : C::hex(0xEAE7E0);
  t.danger = dark ? C::hex(0xF67280) : C::hex(0xC23444);
  t.success = dark ? C::hex(0x34D399) : C::hex(0x0E825C);
  t.warning = dark ? C::hex(0xF5B841) : C::hex(0xC2720E);
  p.context = context_colours(dark);
  return p;
}

std::size_t AppPalette::degree_slot(std::string_view numeral) {
  const std::string_view n = base::utf8::trim(numeral);
  // Tested before upper-casing, while a lower-case "b" can still be told apart as a flat. "bVII"
  // and "vii°" both end here.
  if (n.find("°") != std::string_view::npos || n.find("b5") != std::string_view::npos || starts_with(n, "#") ||
      starts_with(n, "b"))
    return 17;
  std::string u(n);
  for (char& c : u)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  if (u == "I") return 14;
  if (u == "V") return 16;
  // Other one-character numerals take the neutral slot, as does empty text at the end.
  if (u.size() == 1) return 13;
  if (u == "VI") return 14;
  // Longer prefixes come before shorter ones. "ii7" becomes "II7" and reaches slot 15; testing "I"
  // first would send it to 14.
  if (starts_with(u, "III")) return 14;
  if (starts_with(u, "VII")) return 17;
  if (starts_with(u, "VI")) return 14;
  if (starts_with(u, "II") || starts_with(u, "IV")) return 15;
  if (starts_with(u, "I")) return 14;
  if (starts_with(u, "V")) return 16;
  return 13;
}

kit::Colour AppPalette::degree_colour(const AppPalette& palette, std::string_view numeral) {
  return palette.context[degree_slot(numeral)];
}

} // namespace app
