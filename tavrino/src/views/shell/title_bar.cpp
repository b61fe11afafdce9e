/*
 * Draws the strip at the top of the window and the single line of status text. panel() opens the
 * full-width window through chrome() and runs show() inside it; body() then lays out the title at
 * the left, the menu in the space that remains and the window controls at the right, and last
 * handles the pointer over the empty parts. A close request travels back as the return value,
 * while the menu is handed the intent list. show() works on the current ImGui window, so it has to
 * be called between that window's Begin and End.
 */
#include "app/views/shell/title_bar.hpp"

#include <algorithm>

#include "app/i18n/tr.hpp"
#include "kit/paint.hpp"
#include "kit/window/controls.hpp"
#include "kit/window/native.hpp"

namespace app::title_bar {
namespace {

// Dear ImGui takes unmultiplied colours; the kit's are premultiplied.
ImU32 u32(kit::Colour c) { return c.imu32(); }

// A layout region clipped to its rectangle widened by 9 points above and
// below, within the panel's clip rectangle.
void begin_region(const char* id, const ImRect& rect) {
  ImGui::SetCursorScreenPos(rect.Min);
  // ImGui opens a menu bar only in a window created with the MenuBar flag, so the region with the
  // id "title-menu" gets it. Renaming that id means changing this test too.
  ImGui::BeginChild(id, rect.GetSize(), false,
                    ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoScrollWithMouse | ImGuiWindowFlags_NoBackground |
                        (std::string_view(id) == "title-menu" ? ImGuiWindowFlags_MenuBar : 0));
  ImRect clip(rect.Min.x, rect.Min.y - 9.0f, rect.Max.x, rect.Max.y + 9.0f);
  ImGui::PushClipRect(clip.Min, clip.Max, true);
}

void end_region() {
  // The clip rectangle was pushed on the child's draw list, so it is popped while the child is
  // still the current window. EndChild is due whatever BeginChild returned.
  ImGui::PopClipRect();
  ImGui::EndChild();
}

} // namespace

// The text is empty when nothing is unsaved, and body() then draws neither the subtitle nor the
// gap before it.
std::string subtitle(ImGuiContext* ctx, bool dirty) {
  return dirty ? std::string(i18n::tr_ui(ctx, "• Unsaved")) : std::string();
}

// Only the red channel decides whether the fill counts as dark. A red of 30 gives premultiplied
// white at 14/255, about 5 percent; a red of 128 or more gives 110/255, about 43 percent.
kit::Colour inset_border_colour(kit::Colour chrome_fill) {
  return chrome_fill.r < 128 ? kit::Colour{14, 14, 14, 14} : kit::Colour{110, 110, 110, 110};
}

// The result stops at 0 when the strip is narrower than the controls and the gap. body() then
// leaves out the title and the menu and draws the controls alone.
float left_width(float available, float spacing) { return std::max(0.0f, available - kControlsWidth - spacing); }

namespace {

bool body(ImGuiContext* ctx, float available, const TitleInput& title, const TitleColours& colours,
          const main_menu::MenuInput& menu, ViewState& view, std::vector<Intent>& intents,
          const main_menu::UpdateRow& update_row, Layout* layout) {
  ImGuiWindow* window = ImGui::GetCurrentWindow();
  const ImRect panel_rect = window->Rect();
  const ImGuiID drag_id = window->GetID("bravik-titlebar-drag");
  // The drag area is registered first so that every later item takes the
  // pointer over it; it keeps the empty parts of the strip.
  ImGui::ItemAdd(panel_rect, drag_id, nullptr, ImGuiItemFlags_None);
  // This acts on the item added last, so it has to stay directly behind ItemAdd.
  ImGui::SetItemAllowOverlap();

  const ImVec2 origin = ImGui::GetCursorScreenPos();
  const float spacing = ImGui::GetStyle().ItemSpacing.x;
  const float w = left_width(available, spacing);
  Layout out;
  out.row = ImRect(origin, ImVec2(origin.x + w, origin.y + kRowHeight));

  // Title group.
  float used = 0.0f;
  // The group starts as the full row; its right edge is pulled in below, once the drawn width is
  // known.
  out.title_group = out.row;
  if (w > 0.0f) {
    begin_region("title-group", out.row);
    ImDrawList* dl = ImGui::GetWindowDrawList();
    ImFont* font = ImGui::GetFont();
    float x = origin.x;
    const float centre = origin.y + kRowHeight * 0.5f;
    if (title.icon) {
      dl->AddImageRounded(*title.icon, ImVec2(x, centre - 9), ImVec2(x + 18, centre + 9), ImVec2(0, 0), ImVec2(1, 1),
                          IM_COL32_WHITE, 4.0f);
      // With a spacing of 8, the name starts 26 points from the left edge when there is an icon,
      // and at the edge itself when there is none.
      x += 18 + spacing;
    }
    const std::string name(title.title);
    const ImVec2 name_size = font->CalcTextSizeA(13.0f, 1e9f, 0, name.c_str());
    dl->AddText(font, 13.0f, ImVec2(x, centre - name_size.y * 0.5f), u32(colours.title), name.c_str());
    x += name_size.x;
    if (!title.subtitle.empty()) {
      x += spacing;
      const ImVec2 sub = font->CalcTextSizeA(13.0f, 1e9f, 0, title.subtitle.c_str());
      dl->AddText(font, 13.0f, ImVec2(x, centre - sub.y * 0.5f), u32(colours.subtitle), title.subtitle.c_str());
      x += sub.x;
    }
    // Long text is clipped by the region, but x still counts its full length. With w at 300 and
    // text ending at 340, used becomes 300, the menu gets no width and is skipped.
    used = std::min(x - origin.x, w);
    end_region();
  }
  out.title_group.Max.x = origin.x + used;

  // Menu region after the title group.
  const float menu_x = std::min(origin.x + used + (used > 0.0f ? spacing : 0.0f), origin.x + w);
  out.menu = ImRect(ImVec2(menu_x, origin.y), ImVec2(origin.x + w, origin.y + kRowHeight));
  if (out.menu.GetWidth() > 0.0f) {
    begin_region("title-menu", out.menu);
    main_menu::bar(ctx, menu, view, intents, update_row);
    end_region();
  }

  // The row is marked as used, then the controls follow at the right.
  ImGui::SetCursorScreenPos(origin);
  ImGui::ItemSize(out.row.GetSize());
  ImGui::SetCursorScreenPos(ImVec2(origin.x + w + (w > 0.0f ? spacing : 0.0f), origin.y));
  // The position is read before the controls are drawn, because drawing them moves the cursor.
  const ImVec2 controls_at = ImGui::GetCursorScreenPos();
  kit::window::ControlLabels labels;
  labels.close = "Close";
  labels.minimise = "Minimize";
  labels.maximise = "Maximize";
  labels.restore = "Restore";
  const bool close = kit::window::WindowControls::show(ctx, colours.controls_focus, title.maximised, title.focused,
                                                       labels);
  out.controls = ImRect(controls_at, ImVec2(controls_at.x + kit::window::WindowControls::kWidth,
                                            controls_at.y + kit::window::WindowControls::kHeight));

  // The empty parts: the pointer is over the panel and no other item of it
  // (nor a popup above it) takes the pointer.
  const bool over_panel = ImGui::IsMouseHoveringRect(panel_rect.Min, panel_rect.Max, false) &&
                          ctx->HoveredWindow && ctx->HoveredWindow->RootWindow == window->RootWindow;
  // An item that is active elsewhere, such as a slider being dragged across the strip, keeps this
  // false, and so does an open popup.
  const bool empty = over_panel && (ctx->HoveredId == 0 || ctx->HoveredId == drag_id) &&
                     (ctx->ActiveId == 0 || ctx->ActiveId == drag_id) && !ImGui::IsPopupOpen("", ImGuiPopupFlags_AnyPopupId);
  if (empty) {
    // The whole panel rectangle is offered, but only in frames where the pointer rests on an empty
    // part.
    kit::window::offer_native_drag(ctx, kit::window::HitCode::Caption, panel_rect.Min, panel_rect.Max);
    // ImGui also reports a plain click in the frame of a double click, so the double click is
    // tested first; otherwise the second press would begin a drag.
    if (ImGui::IsMouseDoubleClicked(ImGuiMouseButton_Left)) {
      if (auto* native = kit::window::native(ctx)) native->set_maximised(!title.maximised);
    } else if (ImGui::IsMouseClicked(ImGuiMouseButton_Left)) {
      // Holding the press as the active item delays the window move until the pointer passes
      // ImGui's drag threshold, so a simple click moves nothing.
      ImGui::SetActiveID(drag_id, window);
    }
  }
  // This stands outside the check for empty parts because the pointer may leave the strip with the
  // button held. On release the id must still be cleared, or it would go on blocking other items.
  if (ctx->ActiveId == drag_id) {
    if (!ImGui::IsMouseDown(ImGuiMouseButton_Left)) ImGui::ClearActiveID();
    else if (ImGui::IsMouseDragging(ImGuiMouseButton_Left)) {
      // The toolkit's own drag stops; the window system moves the window.
      ImGui::ClearActiveID();
      kit::window::begin_native_drag(ctx, kit::window::HitCode::Caption);
    }
  }
  if (layout) *layout = out;
  return close;
}

} // namespace

bool show(ImGuiContext* ctx, const TitleInput& title, const TitleColours& colours, const main_menu::MenuInput& menu,
          ViewState& view, std::vector<Intent>& intents, const main_menu::UpdateRow& update_row, Layout* layout) {
  return body(ctx, ImGui::GetContentRegionAvail().x, title, colours, menu, view, intents, update_row, layout);
}

void chrome(const TitleColours& colours, const std::function<void()>& content) {
  const ImGuiViewport* viewport = ImGui::GetMainViewport();
  ImGui::SetNextWindowPos(viewport->Pos);
  ImGui::SetNextWindowSize(ImVec2(viewport->Size.x, kHeight));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(kMarginLeft, kMarginTop));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0.0f);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 0.0f);
  ImGui::PushStyleColor(ImGuiCol_WindowBg, u32(colours.chrome_fill));
  ImGui::Begin(kPanelId, nullptr,
               ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoResize |
                   ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoScrollWithMouse |
                   ImGuiWindowFlags_NoBringToFrontOnFocus);
  // Begin has already taken over these values, so they are popped at once and do not reach the
  // content or windows opened inside it.
  ImGui::PopStyleColor();
  ImGui::PopStyleVar(3);
  ImGuiWindow* window = ImGui::GetCurrentWindow();
  const ImRect rect = window->Rect();
  // The window's padding is the left margin on both sides; the right one is 12.
  window->ContentRegionRect.Max.x = window->WorkRect.Max.x = rect.Max.x - kMarginRight;
  if (content) content();
  ImDrawList* dl = ImGui::GetWindowDrawList();
  // The border and bottom line are drawn after the content and so lie on top of it. The
  // full-screen clip keeps the window's own clip rectangle from cutting them at the edges.
  dl->PushClipRectFullScreen();
  kit::paint::inset_border(dl, rect, kit::CornerRadius::same(0), inset_border_colour(colours.chrome_fill));
  dl->AddLine(ImVec2(rect.Min.x, rect.Max.y - 0.5f), ImVec2(rect.Max.x, rect.Max.y - 0.5f), u32(colours.chrome_border),
              1.0f);
  dl->PopClipRect();
  ImGui::End();
}

bool panel(ImGuiContext* ctx, const TitleInput& title, const TitleColours& colours, const main_menu::MenuInput& menu,
           ViewState& view, std::vector<Intent>& intents, const main_menu::UpdateRow& update_row, Layout* layout) {
  bool close = false;
  // chrome() runs the callback before it returns, so the captured reference stays valid and close
  // is set by the next line.
  chrome(colours, [&] { close = show(ctx, title, colours, menu, view, intents, update_row, layout); });
  return close;
}

} // namespace app::title_bar

namespace app::status_bar {

// Shortens from the end until the text and an ellipsis fit. If each character and the ellipsis
// measure 10 and the width is 40, "abcdef" is tried with five, four and then three letters, and
// "abc…" is returned. Text that fits is returned without an ellipsis.
std::string fit(std::string_view text, float width, const std::function<float(std::string_view)>& measure) {
  // One line: line breaks read as spaces.
  std::string line(text);
  std::replace(line.begin(), line.end(), '\n', ' ');
  if (measure(line) <= width) return line;
  static constexpr std::string_view kEllipsis = "…";
  // The longest prefix that ends on a character boundary and fits with the ellipsis.
  std::size_t keep = line.size();
  while (keep > 0) {
    // One byte is dropped, then the inner loop backs over UTF-8 continuation bytes, those of the
    // form 10xxxxxx. A two-byte "é" therefore goes as a whole and is not cut into invalid text.
    --keep;
    while (keep > 0 && (static_cast<unsigned char>(line[keep]) & 0xC0) == 0x80) --keep;
    std::string candidate = line.substr(0, keep);
    candidate += kEllipsis;
    if (measure(candidate) <= width) return candidate;
  }
  // Nothing fitted, not even the ellipsis alone. It is returned all the same, so the result can be
  // wider than the given width.
  return std::string(kEllipsis);
}

void show(ImGuiContext* ctx, std::string_view text, kit::Colour colour) {
  (void)ctx;
  const ImVec2 size = ImGui::GetContentRegionAvail();
  ImGui::BeginChild("tavrino-status-left", size, false, ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoBackground);
  ImFont* font = ImGui::GetFont();
  const auto measure = [&](std::string_view s) {
    // Both ends are passed because a string_view need not end in a null byte.
    return font->CalcTextSizeA(kTextSize, 1e9f, 0, s.data(), s.data() + s.size()).x;
  };
  const std::string line = fit(text, ImGui::GetContentRegionAvail().x, measure);
  const ImVec2 at = ImGui::GetCursorScreenPos();
  ImGui::GetWindowDrawList()->AddText(font, kTextSize, ImVec2(at.x, at.y + (size.y - kTextSize) * 0.5f),
                                      colour.imu32(), line.c_str());
  ImGui::EndChild();
}

} // namespace app::status_bar
