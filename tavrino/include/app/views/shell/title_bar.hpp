#pragma once
// The window's own chrome: the 44-point title bar (drag area, icon, title,
// unsaved mark, main menu, window controls) and the one-line status bar.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <imgui.h>
#include <imgui_internal.h>

#include "app/state/intent.hpp"
#include "app/state/view_state.hpp"
#include "app/views/shell/main_menu.hpp"
#include "kit/colour.hpp"

namespace app::title_bar {

inline constexpr float kHeight = 44.0f;
inline constexpr float kRowHeight = 26.0f;
inline constexpr float kControlsWidth = 55.0f;
inline constexpr float kMarginLeft = 14.0f, kMarginRight = 12.0f, kMarginTop = 9.0f, kMarginBottom = 9.0f;
inline constexpr const char* kPanelId = "bravik-window-titlebar";

struct TitleColours {
  kit::Colour chrome_fill, chrome_border, title, subtitle, controls_focus;
};

struct TitleInput {
  std::string_view title = "Tavrino";
  std::string subtitle; // "• Unsaved" while dirty, else empty
  std::optional<ImTextureID> icon;
  bool maximised = false; // false when the toolkit does not know
  bool focused = true;    // true when the toolkit does not know
};

// The translated "• Unsaved" while the document is dirty, else empty.
std::string subtitle(ImGuiContext* ctx, bool dirty);
// The kit's inset border over the panel: faint on a dark chrome fill.
kit::Colour inset_border_colour(kit::Colour chrome_fill);
// The left part of the row: the available width less the controls and one gap, never below 0.
float left_width(float available, float spacing);

// Where the last pass laid the row out (screen coordinates).
struct Layout {
  ImRect row, title_group, menu, controls;
};

// The body: drag area, title group, menu and window controls; true when the
// close control was clicked.
bool show(ImGuiContext* ctx, const TitleInput& title, const TitleColours& colours,
          const main_menu::MenuInput& menu, ViewState& view, std::vector<Intent>& intents,
          const main_menu::UpdateRow& update_row = main_menu::updater_row, Layout* layout = nullptr);

// The top panel's own window, exactly 44 points high, with its margins, fill,
// inset border and bottom line, around `content`.
void chrome(const TitleColours& colours, const std::function<void()>& content);
// The top panel, exactly 44 points high, with its fill, inset border and
// bottom line, holding `show`; true when close was clicked.
bool panel(ImGuiContext* ctx, const TitleInput& title, const TitleColours& colours,
           const main_menu::MenuInput& menu, ViewState& view, std::vector<Intent>& intents,
           const main_menu::UpdateRow& update_row = main_menu::updater_row, Layout* layout = nullptr);

} // namespace app::title_bar

namespace app::status_bar {

inline constexpr float kHeight = 29.0f;
inline constexpr float kTextSize = 10.5f;

// The text cut to `width` with a trailing ellipsis when it is wider; one line.
std::string fit(std::string_view text, float width, const std::function<float(std::string_view)>& measure);
// Draws the status line inside the current panel.
void show(ImGuiContext* ctx, std::string_view text, kit::Colour colour);

} // namespace app::status_bar
