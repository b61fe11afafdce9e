/*
 * Shows a sheet: a dialog over a scrim with an optional header, a scrolling body and an optional
 * footer. Sheet::show fits the size into the content area, opens the container, draws the parts
 * from top to bottom and only then fills the surface behind them, since its height results from
 * the layout. The body's height is measured in one pass and used in the next, with a repaint
 * requested when it changes. Close buttons, Escape and clicks on the scrim all set one dismissed
 * flag, which the caller gets with the surface rectangle and the body's flags.
 */
#include "kit/dialogs/sheet.hpp"

#include <cmath>
#include <cstdio>

#include "base/num.hpp"
#include "dialogs/container.hpp"
#include "dialogs/widgets.hpp"
#include "kit/dialogs/modal.hpp"
#include "kit/dialogs/surface.hpp"
#include "kit/motion.hpp"
#include "kit/paint.hpp"

namespace kit {
namespace {

struct SheetBodyHeight {
  float value = 0.0f;
};

std::int8_t margin_byte(float v) { return static_cast<std::int8_t>(base::fclamp(std::round(v), -128.0f, 127.0f)); }

// Without a header the body starts 22 px below the top; with one, 14 px below the header's
// separator.
struct HeaderOut {
  float height = 0.0f;
  float top_margin = 22.0f;
};

HeaderOut draw_header(const Theme& theme, float width, const SheetTop& top, bool* dismissed, Colour fill,
                      Colour separator, std::string_view close_label) {
  const auto* h = std::get_if<SheetTop::Header>(&top.value);
  if (h == nullptr) return {};
  ImDrawList* dl = ImGui::GetWindowDrawList();
  const ImVec2 start = ImGui::GetCursorScreenPos();
  ImDrawListSplitter split;
  split.Split(dl, 2);
  split.SetCurrentChannel(dl, 1);
  const ImVec2 origin = start + ImVec2(22.0f, 16.0f);
  const float content_w = base::fmax(width - 38.0f, 40.0f);
  // Room for the title: from a width of 480, 38 go to the side paddings, 50 to the medallion and
  // its gap and 38 to the close button, leaving 354.
  const float title_w = base::fmax(width - 38.0f - 50.0f - (h->closable ? 38.0f : 0.0f), 60.0f);
  ImGui::SetCursorScreenPos(origin);
  ToneMedallion::show(38.0f, h->tone, theme, false, 0.0f, h->icon);
  const float x = origin.x + 38.0f + 12.0f;
  ImGui::SetCursorScreenPos(ImVec2(x, origin.y));
  ImGui::BeginGroup();
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(12.0f, 2.0f));
  dialogs::widgets::label(h->title, 15.5f, theme.text, title_w);
  if (h->subtitle) dialogs::widgets::label(*h->subtitle, 12.0f, theme.text_muted, title_w);
  ImGui::Dummy(ImVec2(title_w, 0.0f));
  ImGui::PopStyleVar();
  ImGui::EndGroup();
  float row_h = base::fmax(38.0f, ImGui::GetItemRectSize().y);
  if (h->closable) {
    ImGui::SetCursorScreenPos(ImVec2(origin.x + content_w - 28.0f, origin.y));
    if (dialogs::widgets::close_button("sheet-close", close_label)) *dismissed = true;
  }
  const float frame_h = 16.0f + row_h + 14.0f;
  split.SetCurrentChannel(dl, 0);
  paint::fill_rect(dl, ImRect(start, start + ImVec2(width, frame_h)), CornerRadius{12, 12, 0, 0},
                   Colour::from_imu32(dialogs::detail::faded(fill)));
  split.Merge(dl);
  ImGui::SetCursorScreenPos(start);
  ImGui::Dummy(ImVec2(width, frame_h));
  dialogs::detail::separator_row(width, separator);
  return {frame_h + 1.0f, 14.0f};
}

}  // namespace

// Each margin is 4 % of its side, at most 24 px: a rectangle 500 wide has margins of 20 and 460
// usable, one 1000 wide has 24 and 952.
Sheet::Margins Sheet::margins(const ImRect& r) {
  Margins m;
  m.side = base::fmin(0.04f * r.GetWidth(), 24.0f);
  m.top = base::fmin(0.04f * r.GetHeight(), 24.0f);
  m.usable = ImVec2(r.GetWidth() - 2.0f * m.side, r.GetHeight() - 2.0f * m.top);
  return m;
}

// The wanted size is cut to the usable area, then raised to 200 by 140, but not beyond what is
// usable: with 150 px of usable width the result is 150. A NaN width, or a missing or NaN maximum
// height, takes all there is.
ImVec2 Sheet::size_in(const Margins& m, float width, std::optional<float> max_height) {
  const float W = m.usable.x, H = m.usable.y;
  float w = std::isnan(width) ? W : base::fmin(width, W);
  w = base::fmax(w, base::fmin(W, 200.0f));
  float h = max_height && !std::isnan(*max_height) ? base::fmin(*max_height, H) : H;
  h = base::fmax(h, base::fmin(H, 140.0f));
  return {w, h};
}

// The recorded click position counts before the current pointer, as the pointer may have moved
// since. Without either position a backdrop click counts as outside the surface.
bool Sheet::scrim_clicked(bool backdrop_clicked, std::optional<ImVec2> click_pos, std::optional<ImVec2> pointer,
                          const ImRect& surface) {
  if (!backdrop_clicked) return false;
  const std::optional<ImVec2> at = click_pos ? click_pos : pointer;
  if (!at) return true;
  return !dialogs::detail::contains(surface, *at);
}

SheetResult Sheet::show(ImGuiContext* ctx, const SheetOptions& o, const std::function<SheetFlags()>& body,
                        const std::function<void()>& footer) {
  if (ctx == nullptr) ctx = ImGui::GetCurrentContext();
  const Theme theme = Theme::current(ctx);
  const dialogs::DialogColours colours = dialogs::sheet_colours(theme);
  const ImVec2 size = size_in(margins(dialogs::content_rect(ctx)), o.width, o.max_height);
  const float width = size.x, height = size.y;
  const Entrance motion = motion::entrance(ctx, o.id, o.startup);
  // Taken before the body runs, so that an Escape or click which closes a popup inside the body
  // does not also dismiss the sheet in the same pass.
  const bool popup_open = dialogs::detail::any_popup_open();
  bool dismissed = false;
  Memory& mem = memory(ctx);
  const Id footer_key = derive(o.id, "dk-footer-h");
  float footer_h = 0.0f;
  if (footer) {
    const float* stored = mem.get<float>(footer_key);
    footer_h = stored != nullptr ? *stored : kMinFooterHeight;
  }
  const Id area = derive(o.id, "dialog");

  dialogs::detail::Container c = dialogs::detail::begin(ctx, o.id, area, width, motion.offset);
  if (o.startup && !c.remembered) request_discard(ctx);  // measure the sheet before presenting the workspace
  ImDrawList* backdrop = c.backdrop->DrawList;
  Scrim::paint(ctx, backdrop, theme.dark, motion.scrim);

  const ImVec2 spacing = ImGui::GetStyle().ItemSpacing;
  const float opacity = std::isfinite(motion.content) ? base::fclamp(motion.content, 0.0f, 1.0f) : 1.0f;
  ImGui::PushStyleVar(ImGuiStyleVar_Alpha, ImGui::GetStyle().Alpha * opacity);
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(spacing.x, 0.0f));
  ImDrawList* dl = ImGui::GetWindowDrawList();
  const ImVec2 top = ImGui::GetCursorScreenPos();
  ImDrawListSplitter split;
  split.Split(dl, 2);
  split.SetCurrentChannel(dl, 1);
  ImGui::PushID(static_cast<int>(o.id));

  const HeaderOut header = draw_header(theme, width, o.top, &dismissed, colours.header, colours.separator, o.close_label);
  const float bottom = footer ? 16.0f : 20.0f;
  // What the sheet's height leaves for the body: 600 with a 69 px header, margins of 14 and 16 and
  // a 60 px footer leaves 600 - 69 - 14 - 16 - 60 - 4 = 437.
  const float limit = base::fmax(height - header.height - header.top_margin - bottom - footer_h - 4.0f, 40.0f);
  const float body_w = base::fmax(width - 44.0f, 60.0f);

  const ImVec2 body_pos = ImGui::GetCursorScreenPos();
  const Id body_key = derive(o.id, "dk-body-content");
  const SheetBodyHeight* measured = mem.get<SheetBodyHeight>(body_key);
  // The body is as high as its content was when last measured, up to the limit; beyond that the
  // child scrolls. An unmeasured body takes the whole limit.
  const float scroll_h = base::fmin(measured != nullptr ? measured->value : limit, limit);
  const float top_margin = static_cast<float>(margin_byte(header.top_margin));
  ImGui::SetCursorScreenPos(body_pos + ImVec2(22.0f, top_margin));
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, spacing);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
  SheetFlags flags;
  float content_h = 0.0f;
  if (ImGui::BeginChild(ImHashStr("dk-body-scroll", 0, o.id), ImVec2(body_w, base::fmax(scroll_h, 1.0f)), false,
                        ImGuiWindowFlags_NoBackground)) {
    if (body) flags = body();
    ImGuiWindow* w = ImGui::GetCurrentWindow();
    // Both cursor positions move with the scroll offset, so their difference is the full content
    // height at any scroll position.
    content_h = w->DC.CursorMaxPos.y - w->DC.CursorStartPos.y;
  }
  // EndChild is due whatever BeginChild returned.
  ImGui::EndChild();
  ImGui::PopStyleVar(2);
  content_h = base::fmax(content_h, 0.0f);
  // Half a pixel of tolerance keeps tiny differences from asking for one repaint after another.
  if (measured == nullptr || std::fabs(measured->value - content_h) > 0.5f) {
    mem.insert_temp(body_key, SheetBodyHeight{content_h});
    request_repaint(ctx);
  }
  ImGui::SetCursorScreenPos(body_pos);
  ImGui::Dummy(ImVec2(width, top_margin + base::fmax(scroll_h, 1.0f) + static_cast<float>(margin_byte(bottom))));

  if (footer) {
    dialogs::detail::separator_row(width, colours.separator);
    dialogs::detail::footer_band(ctx, width, body_w, ImVec2(22.0f, 13.0f), spacing, footer_key, footer_h,
                                 kMinFooterHeight, colours.footer, footer);
  }
  const float surface_h = base::fmin(ImGui::GetCursorScreenPos().y - top.y, height);
  const ImRect surface(top, top + ImVec2(width, surface_h));
  split.SetCurrentChannel(dl, 0);
  paint::fill_rect(dl, surface, CornerRadius::same(12), Colour::from_imu32(dialogs::detail::faded(colours.surface)));
  split.Merge(dl);

  ImGui::PopID();
  ImGui::PopStyleVar(2);
  // The content alpha pushed above is popped by now, so the outline gets its fade as progress.
  dialogs::paint_surface(dl, surface, 12.0f, theme, motion.content);
  // The shadow goes into the backdrop's list, over the scrim and below the sheet's own window.
  if (auto shadow = dialogs::elevation_shadow(surface, 12.0f, theme.dark, motion.lift))
    dialogs::paint_shadow_shape(backdrop, *shadow);
  dialogs::detail::end(ctx, c, area, surface.GetSize());

  // The floating close button of a bare sheet, in a window of its own above
  // the body's scroll area.
  if (const auto* bare = std::get_if<SheetTop::Bare>(&o.top.value); bare != nullptr && bare->closable) {
    char name[48];
    std::snprintf(name, sizeof name, "##quelm-dialog-close-%08X", area);
    ImGui::SetNextWindowPos(ImVec2(surface.Max.x - 40.0f, surface.Min.y + 10.0f));
    ImGui::SetNextWindowSize(ImVec2(30.0f, 30.0f));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(1.0f, 1.0f));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0.0f);
    ImGui::PushStyleVar(ImGuiStyleVar_Alpha, ImGui::GetStyle().Alpha * opacity);
    ImGui::Begin(name, nullptr,
                 ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoSavedSettings |
                     ImGuiWindowFlags_NoBackground | ImGuiWindowFlags_NoBringToFrontOnFocus);
    // The order matters: the button's window goes to the front first, then open popups are raised,
    // so that the button does not cover them.
    ImGui::BringWindowToDisplayFront(ImGui::GetCurrentWindow());
    dialogs::detail::raise_open_popups(ctx);
    if (dialogs::widgets::close_button("sheet-float-close", o.close_label)) dismissed = true;
    ImGui::End();
    ImGui::PopStyleVar(3);
  }

  // consume_escape stands last so that it is called only when this sheet may act on the key; with
  // a popup open or another dialog on top the key is left alone here.
  if (c.topmost && o.dismiss_on_escape && !popup_open && dialogs::detail::consume_escape(ctx)) dismissed = true;
  if (c.remembered) {
    const ImVec2 now = surface.GetSize();
    if (std::fabs(now.x - c.remembered->x) > 0.5f || std::fabs(now.y - c.remembered->y) > 0.5f) request_repaint(ctx);
    if (c.topmost && o.dismiss_on_scrim && !popup_open) {
      std::optional<ImVec2> pointer;
      if (ImGui::IsMousePosValid()) pointer = ctx->IO.MousePos;
      if (scrim_clicked(c.backdrop_clicked, c.click_pos, pointer, surface)) dismissed = true;
    }
  }
  return {surface, flags, dismissed};
}

}  // namespace kit
