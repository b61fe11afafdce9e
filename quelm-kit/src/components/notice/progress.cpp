/*
 * Draws a progress bar with an optional row above it for a label and a value. ProgressBar::show
 * derives one id from the caller's salt and keys its fill, busy and sheen animations from it, so
 * they do not disturb one another. The label row is allocated first, then the track, and the fill
 * is painted over the track from either the animated fraction or the busy cycle.
 */
#include <cmath>
#include <string>

#include "base/num.hpp"
#include "components/draw.hpp"
#include "kit/components/notice.hpp"
#include "kit/motion.hpp"
#include "kit/text.hpp"
#include "kit/theme.hpp"

namespace kit {
namespace {

Colour fill_colour(const Theme& theme, Tone tone) {
  return tone == Tone::Accent ? theme.accent : draw::tone_colour(theme, tone);
}

}  // namespace

// Rounds to a whole percent and puts a no-break space before the sign for German, French, Spanish
// and Russian: 0.424 gives 42% or 42 %. The text is not capped at 100, so 1.5 reads 150% although
// the fill stops at the end of the track.
std::string ProgressBar::percent_text(float fraction, std::optional<KitLanguage> language) {
  const auto n = base::saturating_cast<std::uint32_t>(std::round(fraction * 100.0f));
  std::string s = std::to_string(n);
  const bool spaced = language == KitLanguage::De || language == KitLanguage::Fr || language == KitLanguage::Es ||
                      language == KitLanguage::Ru;
  if (spaced) s += "\u00A0";
  s += "%";
  return s;
}

Response ProgressBar::show(const ProgressBar& bar) {
  const Theme theme = Theme::scoped();
  ImGuiWindow* window = ImGui::GetCurrentWindow();
  const Id b = ImHashData(&bar.id_salt, sizeof bar.id_salt, window->IDStack.back());
  const bool enabled = widget::ui_enabled();
  // Runs before the visibility test, so the fill keeps following the fraction while the bar is
  // clipped. A busy bar has no meaningful fraction and skips the transition.
  const float animated =
      bar.busy ? 0.0f
               : motion::transition(0.14f, Easing::Linear, nullptr, derive(b, "fill"), bar.fraction, theme.reduced_motion, false)
                     .value;
  ImGui::BeginGroup();
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, {ImGui::GetStyle().ItemSpacing.x, 5.0f});
  std::optional<std::string> value;
  // An explicit text is shown even while busy; the computed percentage is left out then.
  if (bar.value_text) value = std::string(*bar.value_text);
  else if (bar.show_value && !bar.busy) value = percent_text(bar.fraction, i18n::active_kit_language());
  const float row_width = base::fmax(ImGui::GetContentRegionAvail().x, 32.0f);
  ImDrawList* dl = window->DrawList;
  if (bar.label || value) {
    const Response row = widget::allocate({row_width, 16.0f}, 0, Sense::hover());
    if (row.visible) {
      const float cy = row.rect.GetCenter().y;
      float value_width = 0.0f;
      if (value) {
        const ImVec2 vs = draw::text_size(11.5f, *value, draw::Family::Monospace);
        value_width = vs.x;
        draw::text(dl, {row.rect.Max.x - vs.x, cy - vs.y / 2.0f}, 11.5f, theme.text_muted, *value, draw::Family::Monospace);
      }
      if (bar.label && !bar.label->empty()) {
        // The label gets what the value leaves, less an 8 pixel gap: 300 - 40 - 8 = 252. The floor
        // of 16 keeps the limit positive in very narrow rows.
        const float limit = base::fmax(row_width - (value ? value_width : 0.0f) - 8.0f, 16.0f);
        const text::Fitted fitted = text::fit_with_ellipsis(draw::font(), 12.0f, *bar.label, limit);
        draw::text(dl, {row.rect.Min.x, cy - fitted.size.y / 2.0f}, 12.0f, theme.text, fitted.text);
      }
    }
  }
  const float height = base::fmax(bar.height, 0.0f);
  Response r = widget::allocate({row_width, height}, b, Sense::hover());
  if (access_recording()) report_access({b, Role::ProgressIndicator, std::string(bar.label ? *bar.label : std::string_view()), enabled,
                 std::nullopt,
                 bar.busy ? std::nullopt : std::optional<float>(std::round(bar.fraction * 100.0f)), r.rect.Min, r.rect.Max});
  if (r.visible) {
    const float radius = base::fclamp(std::round(height / 2.0f), 0.0f, 255.0f);
    draw::fill(dl, r.rect, radius, theme::mix(theme.surface, theme.border, theme.dark ? 0.42f : 0.48f));
    float start = 0.0f, end = 0.0f;
    if (bar.busy) {
      const float p = motion::cycle(1.2f, nullptr, derive(b, "busy"), theme.reduced_motion, enabled);
      // Slides a segment 0.3 of the track long from beyond the left end to beyond the right. With
      // p = 0 it spans nothing, with p = 0.5 it covers 0.35 to 0.65, and with p = 1 it has left
      // again. When disabled or with reduced motion it rests at 0.35 to 0.65.
      const float s = enabled && !theme.reduced_motion ? p * 1.3f - 0.3f : 0.35f;
      start = base::fmax(s, 0.0f);
      end = base::fmin(s + 0.3f, 1.0f);
    } else {
      end = base::fclamp(animated, 0.0f, 1.0f);
    }
    const float w = r.rect.GetWidth();
    float length = base::fmax(end - start, 0.0f) * w;
    if (length > 0.5f) {
      // A tiny fraction still shows a fill as long as the bar is high, so the rounded ends keep
      // their shape: 1% of 300 is 3 pixels, raised to 6 for a 6 pixel bar.
      if (!bar.busy) length = base::fmax(length, base::fmin(w, height));
      const float x0 = r.rect.Min.x + start * w;
      const Colour fc = fill_colour(theme, bar.tone);
      const ImRect fill(x0, r.rect.Min.y, x0 + length, r.rect.Max.y);
      if (height >= 5.0f)
        draw::fill(dl, draw::grow(fill, 1.5f), base::fclamp(std::round(radius + 1.5f), 0.0f, 255.0f), draw::scale(fc, 0.18f));
      draw::fill(dl, fill, radius, fc);
      // The sheen runs while the fill is still catching up with its target, so a bar at rest does
      // not keep shimmering.
      const bool moving = std::fabs(animated - bar.fraction) > 0.002f;
      if (!bar.busy && enabled && !theme.reduced_motion && animated >= 0.01f && animated < 0.995f && moving &&
          length > 14.0f) {
        const float q = motion::cycle(1.35f, nullptr, derive(b, "sheen"), false, true);
        const float band = base::fclamp(0.34f * length, 16.0f, 72.0f);
        // The band travels from just left of the fill to its right end. A 100 pixel fill has a 34
        // pixel band, going from x0 - 34 to x0 + 100; the clip rectangle hides what sticks out.
        const float x = (length + band) * q + x0 - band;
        dl->PushClipRect(fill.Min, fill.Max, true);
        const std::uint8_t a = theme.dark ? 64 : 96;
        draw::fill(dl, ImRect(x, fill.Min.y, x + band, fill.Max.y), radius, Colour{a, a, a, a});
        const float edge = base::fmax(x0 + length - 4.0f, x0);
        draw::fill(dl, ImRect(edge, fill.Min.y, edge + base::fmin(length, 4.0f), fill.Max.y), 0.0f, Colour{90, 90, 90, 90});
        dl->PopClipRect();
      }
    }
  }
  ImGui::PopStyleVar();
  ImGui::EndGroup();
  return r;
}

}  // namespace kit
