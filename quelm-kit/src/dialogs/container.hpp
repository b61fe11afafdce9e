#pragma once
// The modal container both dialog forms are shown in: a full-screen backdrop
// window that reports clicks, and above it the dialog's own window, anchored
// by its centre to the centre of the content rectangle. The kit paints
// everything; neither window draws a background or frame of its own.
#include <cstdint>
#include <functional>
#include <optional>

#include <imgui.h>
#include <imgui_internal.h>

#include "kit/colour.hpp"
#include "kit/layer.hpp"

namespace kit::dialogs::detail {

// Size of the dialog's area as it was last shown, under id + "dialog".
struct AreaMemory {
  ImVec2 size{};
};

struct Container {
  ImRect content;
  ImGuiWindow* backdrop = nullptr;
  ImGuiWindow* window = nullptr;
  bool topmost = false;
  bool backdrop_clicked = false;
  std::optional<ImVec2> click_pos;
  std::optional<ImVec2> remembered;  // area size before this frame
  ImVec2 origin{};                   // top-left of the dialog window this frame
};

// Opens both windows; the dialog window is current afterwards.
Container begin(ImGuiContext* ctx, Id dialog_id, Id area_id, float width, float offset);
// Closes the dialog window and records this frame's size.
void end(ImGuiContext* ctx, Container& c, Id area_id, ImVec2 size);

// Brings the open popups (combo lists, menus) above every window, in their
// stacking order; called after a dialog window was brought to the front.
void raise_open_popups(ImGuiContext* ctx);

bool any_popup_open();
// Escape pressed without modifiers and not yet taken by another dialog in this pass.
bool consume_escape(ImGuiContext* ctx);

// Whether the pointer's layer counts as lying under the modal (see Scrim::clicked).
bool pointer_on_top(ImGuiContext* ctx, const Container& c);

// ImRect::Contains excludes the far edges; dialogs count them as inside.
inline bool contains(const ImRect& r, ImVec2 p) {
  return p.x >= r.Min.x && p.x <= r.Max.x && p.y >= r.Min.y && p.y <= r.Max.y;
}

// Limits the current window's available width to end at `right` for the
// scope's lifetime, so that content drawn inside fills exactly that width.
class WidthScope {
public:
  explicit WidthScope(float right);
  ~WidthScope();
  WidthScope(const WidthScope&) = delete;
  WidthScope& operator=(const WidthScope&) = delete;

private:
  ImGuiWindow* window_;
  float content_, work_;
};

// The opacity of the current ui scope applied to a colour.
ImU32 faded(Colour c);

// A 1-point row of `width` with a line across its middle.
void separator_row(float width, Colour colour);

// A dialog's footer band at the cursor, below its separator: a frame in `fill`
// with the bottom corners rounded, `margin` inside, holding an area
// `inner_width` wide and at least the interactive height (28 at the least)
// high where `footer` draws. Returns the band height (frame plus the separator,
// at least `min_band`); when it differs from `remembered` by more than 0.5 it
// is stored under `key` and a repaint is requested.
float footer_band(ImGuiContext* ctx, float width, float inner_width, ImVec2 margin, ImVec2 item_spacing, Id key,
                  float remembered, float min_band, Colour fill, const std::function<void()>& footer);

}  // namespace kit::dialogs::detail
