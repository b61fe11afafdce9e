#include "app/views/shell/about.hpp"

#include <cmath>

#include "app/i18n/palette.hpp"
#include "app/i18n/tr.hpp"
#include "base/num.hpp"
#include "kit/dialogs/about.hpp"
#include "kit/theme.hpp"

namespace app::about {

kit::Colour scaled(kit::Colour accent, float factor) {
  const auto channel = [factor](std::uint8_t c) {
    const float v = base::fclamp(std::floor(factor * static_cast<float>(c) + 0.5f), 0.0f, 255.0f);
    return static_cast<std::uint8_t>(v);
  };
  return {channel(accent.r), channel(accent.g), channel(accent.b), channel(accent.a)};
}

void emblem(ImDrawList* painter, const ImRect& rect, kit::Colour accent) {
  const auto word = [](kit::Colour c) { return IM_COL32(c.r, c.g, c.b, c.a); };
  painter->AddRectFilled(rect.Min, rect.Max, word(scaled(accent, 0.16f)), 8.0f);
  const float top = rect.Min.y + 6.0f, bottom = rect.Max.y - 6.0f;
  for (int i = 0; i < 4; ++i) {
    const float t = static_cast<float>(i) / 3.0f;
    const float y = (1.0f - t) * top + t * bottom;
    painter->AddLine({rect.Min.x + 6.0f, y}, {rect.Max.x - 6.0f, y}, word(scaled(accent, 0.6f)), 1.2f);
  }
  painter->AddCircleFilled(rect.GetCenter(), 4.0f, word(accent));
}

kit::Colour accent(bool dark) { return colour_from_abgr(dark ? 0xffaebc45u : 0xff7a840fu); }

void show(ViewState& state) {
  if (!state.about_open) return;
  ImGuiContext* ctx = ImGui::GetCurrentContext();
  kit::AboutInfo info;
  info.name = "Tavrino";
  info.version = "0.2.2";
  info.description = i18n::tr_ui(ctx, "Choose a chord, or place notes on the fretboard.");
  info.id = ImGui::GetID("tavrino");
  const kit::AboutOutcome outcome = kit::AboutSheet::show({&info, ImGui::GetID("tavrino-about"), 424.0f}, ctx);
  if (outcome == kit::AboutOutcome::Dismissed) state.about_open = false;
}

void slot(workspace::Frame& frame) { show(frame.view); }

} // namespace app::about
