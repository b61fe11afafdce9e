#pragma once
// The kit's colour: four 8-bit channels with premultiplied alpha, plus the
// shadow and corner-radius records the painters take. Dear ImGui itself works
// with unmultiplied ImU32/ImVec4 colours; the conversions are here.
#include <cstdint>

#include <imgui.h>

namespace kit {

struct Colour {
  std::uint8_t r = 0, g = 0, b = 0, a = 0;  // premultiplied by a

  static constexpr Colour rgb(std::uint8_t r, std::uint8_t g, std::uint8_t b) { return {r, g, b, 255}; }
  // 0xRRGGBB, opaque.
  static constexpr Colour hex(std::uint32_t rrggbb) {
    return {static_cast<std::uint8_t>(rrggbb >> 16), static_cast<std::uint8_t>(rrggbb >> 8),
            static_cast<std::uint8_t>(rrggbb), 255};
  }
  static constexpr Colour transparent() { return {}; }
  static constexpr Colour black_alpha(std::uint8_t a) { return {0, 0, 0, a}; }
  // Premultiplies r, g, b by a (alpha 0 gives transparent, 255 the opaque colour).
  static Colour from_unmultiplied(std::uint8_t r, std::uint8_t g, std::uint8_t b, std::uint8_t a);
  static Colour from_imu32(ImU32 c);
  static Colour from_vec4(const ImVec4& c);

  // Unmultiplied forms for Dear ImGui.
  ImU32 imu32() const;
  ImVec4 vec4() const;
  // The channels divided by alpha (each channel * 255 / a + 0.5, clamped); alpha kept.
  Colour unmultiplied() const;

  friend constexpr bool operator==(Colour, Colour) = default;
};

// Shadow record: colour, offset, blur width and spread, in points.
struct Shadow {
  std::int8_t offset_x = 0, offset_y = 0;
  std::uint8_t blur = 0, spread = 0;
  Colour colour;
  friend constexpr bool operator==(const Shadow&, const Shadow&) = default;
};

// Corner radii in points: north-west, north-east, south-west, south-east.
struct CornerRadius {
  std::uint8_t nw = 0, ne = 0, sw = 0, se = 0;
  static constexpr CornerRadius same(std::uint8_t r) { return {r, r, r, r}; }
  friend constexpr bool operator==(CornerRadius, CornerRadius) = default;
};

}  // namespace kit
