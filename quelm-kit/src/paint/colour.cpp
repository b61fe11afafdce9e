/*
 * Converts between stored colours, whose channels are already multiplied by alpha, and the
 * unmultiplied forms Dear ImGui uses. Fully opaque and fully transparent colours skip the
 * arithmetic.
 */
#include "kit/colour.hpp"

#include <cmath>

namespace kit {
namespace {

std::uint8_t clamp_byte(float v) {
  // The negated test also sends NaN to 0. The cast below truncates, so callers round first.
  if (!(v > 0.0f)) return 0;
  if (v >= 255.0f) return 255;
  return static_cast<std::uint8_t>(v);
}

}  // namespace

Colour Colour::from_unmultiplied(std::uint8_t r, std::uint8_t g, std::uint8_t b, std::uint8_t a) {
  if (a == 255) return rgb(r, g, b);
  if (a == 0) return transparent();
  // 200 at alpha 128 is stored as 100, and unmultiplied() gives back 199, so a round trip may lose
  // a step.
  auto mul = [a](std::uint8_t c) { return clamp_byte(std::round(c * (a / 255.0f))); };
  return {mul(r), mul(g), mul(b), a};
}

Colour Colour::unmultiplied() const {
  if (a == 255 || a == 0) return *this;
  auto div = [this](std::uint8_t c) { return clamp_byte(c * 255.0f / a + 0.5f); };
  return {div(r), div(g), div(b), a};
}

ImU32 Colour::imu32() const {
  Colour u = unmultiplied();
  // unmultiplied() leaves channels alone at zero alpha, so they are replaced here.
  if (a == 0) u = {};
  return IM_COL32(u.r, u.g, u.b, u.a);
}

Colour Colour::from_imu32(ImU32 c) {
  return from_unmultiplied(static_cast<std::uint8_t>(c >> IM_COL32_R_SHIFT), static_cast<std::uint8_t>(c >> IM_COL32_G_SHIFT),
                           static_cast<std::uint8_t>(c >> IM_COL32_B_SHIFT), static_cast<std::uint8_t>(c >> IM_COL32_A_SHIFT));
}

Colour Colour::from_vec4(const ImVec4& c) {
  auto byte = [](float v) { return clamp_byte(v * 255.0f + 0.5f); };
  return from_unmultiplied(byte(c.x), byte(c.y), byte(c.z), byte(c.w));
}

ImVec4 Colour::vec4() const {
  Colour u = a == 0 ? Colour{} : unmultiplied();
  return {u.r / 255.0f, u.g / 255.0f, u.b / 255.0f, u.a / 255.0f};
}

}  // namespace kit
