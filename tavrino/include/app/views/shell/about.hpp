#pragma once
// The about sheet and its emblem.
#include <imgui.h>
#include <imgui_internal.h>

#include "app/platform/adapter.hpp"
#include "app/state/view_state.hpp"
#include "app/views/workspace.hpp"
#include "kit/colour.hpp"

namespace app::about {

// The accent with every channel scaled by `factor` (integer part of factor × c + 0.5, within 0..255).
kit::Colour scaled(kit::Colour accent, float factor);
// Paints the emblem: a rounded fill, four lines and a dot.
void emblem(ImDrawList* painter, const ImRect& rect, kit::Colour accent);
// The emblem of a square `side` points wide drawn into pixels at `scale`
// pixels a point (straight alpha), for the about sheet's mark texture.
adapter::Icon emblem_image(float side, float scale, kit::Colour accent);
// The palette's accent of the appearance.
kit::Colour accent(bool dark);
// The about sheet while `about_open` is set, with `mark` (a texture of
// `emblem_image`) as its picture; a dismissal clears it.
void show(ViewState& state, ImTextureID mark = nullptr);
// `show` as the workspace's dialog slot.
workspace::Slot slot(ImTextureID mark);

} // namespace app::about
