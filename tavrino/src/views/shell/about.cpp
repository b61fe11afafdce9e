/*
 * Draws an accent-coloured emblem and shows the about sheet. The emblem exists twice: once as
 * draw-list calls and once as a software raster that yields RGBA pixels. Both use the same layers,
 * insets and radii, so a change to one needs the same change in the other. The sheet is drawn
 * through a slot while the view's flag is set, and dismissing it clears that flag.
 */
#include "app/views/shell/about.hpp"

#include <cmath>

#include "app/i18n/tr.hpp"
#include "app/views/palette.hpp"
#include "base/num.hpp"
#include "kit/dialogs/about.hpp"
#include "kit/theme.hpp"

namespace app::about {

// Scales alpha together with the colour channels, as premultiplied colours need to stay
// consistent. Halves round up and results saturate: 255 at 0.16 is 40.8 and becomes 41, and
// nothing exceeds 255.
kit::Colour scaled(kit::Colour accent, float factor) {
  const auto channel = [factor](std::uint8_t c) {
    const float v = base::fclamp(std::floor(factor * static_cast<float>(c) + 0.5f), 0.0f, 255.0f);
    return static_cast<std::uint8_t>(v);
  };
  return {channel(accent.r), channel(accent.g), channel(accent.b), channel(accent.a)};
}

void emblem(ImDrawList* painter, const ImRect& rect, kit::Colour accent) {
  const auto word = [](kit::Colour c) { return c.imu32(); };
  painter->AddRectFilled(rect.Min, rect.Max, word(scaled(accent, 0.16f)), 8.0f);
  const float top = rect.Min.y + 6.0f, bottom = rect.Max.y - 6.0f;
  for (int i = 0; i < 4; ++i) {
    // Runs through 0, 1/3, 2/3 and 1, so the outer lines lie on the insets. A rect 36 high from 0
    // gets lines at 6, 14, 22 and 30.
    const float t = static_cast<float>(i) / 3.0f;
    const float y = (1.0f - t) * top + t * bottom;
    painter->AddLine({rect.Min.x + 6.0f, y}, {rect.Max.x - 6.0f, y}, word(scaled(accent, 0.6f)), 1.2f);
  }
  painter->AddCircleFilled(rect.GetCenter(), 4.0f, word(accent));
}

// The side is in points and the scale in pixels per point, so 36 at 1.5 gives a 54 by 54 image.
adapter::Icon emblem_image(float side, float scale, kit::Colour accent) {
  const auto px = static_cast<std::uint32_t>(std::lround(side * scale));
  adapter::Icon image;
  image.width = image.height = px;
  image.rgba.assign(static_cast<std::size_t>(px) * px * 4, 0);
  const kit::Colour layers[] = {scaled(accent, 0.16f), scaled(accent, 0.6f), accent};
  // These repeat the measures used in emblem; half_line is half of its 1.2 line thickness.
  const float radius = 8.0f, inset = 6.0f, half_line = 0.6f, dot = 4.0f, centre = side / 2.0f;
  // Which of the three shapes cover a point (in points).
  const auto covers = [&](int layer, float x, float y) {
    if (layer == 0) {
      // Distance past the corner centre on each axis, zero along the straight edges. With side 36,
      // point (1, 1) gives 7 and 7, and 98 exceeds 64, so it is outside; point (1, 18) gives 7 and
      // 0 and is inside.
      const float dx = base::fmax(base::fmax(radius - x, x - (side - radius)), 0.0f);
      const float dy = base::fmax(base::fmax(radius - y, y - (side - radius)), 0.0f);
      return x >= 0 && y >= 0 && x <= side && y <= side && dx * dx + dy * dy <= radius * radius;
    }
    if (layer == 1) {
      if (x < inset || x > side - inset) return false;
      for (int i = 0; i < 4; ++i) {
        const float t = static_cast<float>(i) / 3.0f;
        const float line_y = (1.0f - t) * inset + t * (side - inset);
        if (std::fabs(y - line_y) <= half_line) return true;
      }
      return false;
    }
    return (x - centre) * (x - centre) + (y - centre) * (y - centre) <= dot * dot;
  };
  constexpr int kSamples = 4;
  for (std::uint32_t row = 0; row < px; ++row)
    for (std::uint32_t col = 0; col < px; ++col) {
      float r = 0, g = 0, b = 0, a = 0;
      for (int layer = 0; layer < 3; ++layer) {
        // Coverage is sampled at 16 points per pixel to smooth the edges. Eight hits on an opaque
        // layer give an alpha of 0.5.
        int hits = 0;
        for (int sy = 0; sy < kSamples; ++sy)
          for (int sx = 0; sx < kSamples; ++sx)
            hits += covers(layer, (static_cast<float>(col) + (sx + 0.5f) / kSamples) / scale,
                           (static_cast<float>(row) + (sy + 0.5f) / kSamples) / scale);
        const float alpha = static_cast<float>(layers[layer].a) / 255.0f * hits / (kSamples * kSamples);
        // Straight-alpha "over" of the layer's unmultiplied channels (the
        // layers are premultiplied kit colours).
        const kit::Colour u = layers[layer].unmultiplied();
        const float out_a = alpha + a * (1.0f - alpha);
        // Skips the division while nothing has covered the pixel, which leaves it fully
        // transparent black.
        if (out_a > 0.0f) {
          r = (u.r * alpha + r * a * (1.0f - alpha)) / out_a;
          g = (u.g * alpha + g * a * (1.0f - alpha)) / out_a;
          b = (u.b * alpha + b * a * (1.0f - alpha)) / out_a;
        }
        a = out_a;
      }
      std::uint8_t* p = &image.rgba[(static_cast<std::size_t>(row) * px + col) * 4];
      p[0] = static_cast<std::uint8_t>(base::fclamp(std::round(r), 0.0f, 255.0f));
      p[1] = static_cast<std::uint8_t>(base::fclamp(std::round(g), 0.0f, 255.0f));
      p[2] = static_cast<std::uint8_t>(base::fclamp(std::round(b), 0.0f, 255.0f));
      p[3] = static_cast<std::uint8_t>(base::fclamp(std::round(a * 255.0f), 0.0f, 255.0f));
    }
  return image;
}

kit::Colour accent(bool dark) { return colour_from_abgr(dark ? 0xffaebc45u : 0xff7a840fu); }

void show(ViewState& state, ImTextureID mark) {
  if (!state.about_open) return;
  ImGuiContext* ctx = ImGui::GetCurrentContext();
  kit::AboutInfo info;
  info.name = "Tavrino";
  info.version = "0.2.2";
  info.description = i18n::tr_ui(ctx, "Choose a chord, or place notes on the fretboard.");
  info.id = ImGui::GetID("tavrino");
  const kit::AboutOutcome outcome = kit::AboutSheet::show({&info, ImGui::GetID("tavrino-about"), 424.0f, mark}, ctx);
  // Any other outcome leaves the flag set, so the sheet is shown again next frame.
  if (outcome == kit::AboutOutcome::Dismissed) state.about_open = false;
}

workspace::Slot slot(ImTextureID mark) {
  // Captures the texture id by value, so the texture must stay alive for as long as the slot is
  // called.
  return [mark](workspace::Frame& frame) { show(frame.view, mark); };
}

} // namespace app::about
