/*
 * Draws the three round window buttons, acts on their clicks, and turns a pointer near the window
 * border into a resize. Within a pass, WindowControls::show has to run before handle_resize_edges:
 * it stores the joined hit boxes of the buttons with the pass number, and the edge code stays out
 * of that area only if the record carries the current pass. Both reach the platform window through
 * native(ctx). Without one, minimise and maximise clicks do nothing, while a close click is still
 * returned to the caller.
 */
#include "kit/window/controls.hpp"

#include <cmath>

#include "base/num.hpp"
#include "kit/components/widget.hpp"

namespace kit::window {
namespace {

struct Button {
  WindowButton kind;
  const char* name;
};
// Left to right order on screen: show uses the index as the column passed to centre.
constexpr Button kOrder[3] = {{WindowButton::Minimize, "minimize"},
                              {WindowButton::Maximize, "maximize"},
                              {WindowButton::Close, "close"}};

// Darkens a channel to 80 percent. Adding 0.5 before the cast truncates makes it round to nearest:
// 87 becomes 69.6, then 70.1, then 70.
std::uint8_t scaled(std::uint8_t c) {
  return static_cast<std::uint8_t>(base::fclamp(static_cast<float>(c) * 0.8f + 0.5f, 0.0f, 255.0f));
}

}  // namespace

HitCode hit_code(ResizeDirection d) {
  switch (d) {
    case ResizeDirection::North: return HitCode::Top;
    case ResizeDirection::South: return HitCode::Bottom;
    case ResizeDirection::East: return HitCode::Right;
    case ResizeDirection::West: return HitCode::Left;
    case ResizeDirection::NorthEast: return HitCode::TopRight;
    case ResizeDirection::SouthEast: return HitCode::BottomRight;
    case ResizeDirection::NorthWest: return HitCode::TopLeft;
    case ResizeDirection::SouthWest: return HitCode::BottomLeft;
  }
  // Reached only by a value outside the eight directions; Caption stands for moving the window,
  // not resizing it.
  return HitCode::Caption;
}

// Shared key: show writes the record under it and handle_resize_edges reads it back.
Id controls_record_id() { return id_of("bravik-window-controls-rect"); }

ImVec2 WindowControls::centre(ImVec2 area_min, int j) {
  return ImVec2(area_min.x + 21.0f * static_cast<float>(j) + 6.5f, area_min.y + kHeight * 0.5f);
}

Colour WindowControls::colour_of(WindowButton kind, bool colour) {
  // With colour off the three buttons share one grey, so only the glyph and the position tell them
  // apart.
  if (!colour) return Colour::hex(0x55555C);
  switch (kind) {
    case WindowButton::Close: return Colour::hex(0xFF5F57);
    case WindowButton::Minimize: return Colour::hex(0xFEBC2E);
    case WindowButton::Maximize: return Colour::hex(0x28C840);
  }
  return Colour::hex(0x55555C);
}

// Layers go down from back to front: fill, thin rim, focus ring, glyph. The ring radius is fixed
// at 5.5 and does not follow kRadius.
void WindowControls::paint_button(ImDrawList* dl, WindowButton kind, ImVec2 c, bool colour, bool held, bool focused,
                                  bool show_glyph, bool maximised, Colour focus) {
  Colour fill = colour_of(kind, colour);
  // A held button is both darker and slightly see-through: alpha 204 is 80 percent of 255.
  if (held) fill = Colour::from_unmultiplied(scaled(fill.r), scaled(fill.g), scaled(fill.b), 204);
  dl->AddCircleFilled(c, kRadius, fill.imu32(), 32);
  dl->AddCircle(c, kRadius, Colour::black_alpha(colour ? 36 : 24).imu32(), 32, 0.75f);
  if (focused) dl->AddCircle(c, 5.5f, focus.imu32(), 32, 1.5f);
  if (!show_glyph) return;
  const ImU32 ink = Colour::black_alpha(145).imu32();
  switch (kind) {
    case WindowButton::Close:
      dl->AddLine(c + ImVec2(-2.25f, -2.25f), c + ImVec2(2.25f, 2.25f), ink, 1.1f);
      dl->AddLine(c + ImVec2(-2.25f, 2.25f), c + ImVec2(2.25f, -2.25f), ink, 1.1f);
      break;
    case WindowButton::Minimize:
      dl->AddLine(c + ImVec2(-2.65f, 0.0f), c + ImVec2(2.65f, 0.0f), ink, 1.2f);
      break;
    case WindowButton::Maximize:
      // Two filled corner triangles. Normally their right angles sit at the outer top left and
      // bottom right, pointing away from the centre; when maximised the right angles turn inwards,
      // to show that a click restores the window.
      if (!maximised) {
        dl->AddTriangleFilled(c + ImVec2(-2.45f, -0.55f), c + ImVec2(-2.45f, -2.45f), c + ImVec2(-0.55f, -2.45f), ink);
        dl->AddTriangleFilled(c + ImVec2(2.45f, 0.55f), c + ImVec2(2.45f, 2.45f), c + ImVec2(0.55f, 2.45f), ink);
      } else {
        dl->AddTriangleFilled(c + ImVec2(-0.55f, -2.45f), c + ImVec2(-0.55f, -0.55f), c + ImVec2(-2.45f, -0.55f), ink);
        dl->AddTriangleFilled(c + ImVec2(0.55f, 2.45f), c + ImVec2(0.55f, 0.55f), c + ImVec2(2.45f, 0.55f), ink);
      }
      break;
  }
}

// Returns true only in the frame in which close is clicked, and leaves the closing to the caller;
// the other two actions are carried out here. A null ctx means the current context. A ctx that is
// passed should also be the current one, because the ImGui calls below work on that.
bool WindowControls::show(ImGuiContext* ctx, Colour focus, bool maximised, bool colour, const ControlLabels& labels) {
  if (ctx == nullptr) ctx = ImGui::GetCurrentContext();
  const ImVec2 min = ImGui::GetCursorScreenPos();
  const ImRect area(min, min + ImVec2(kWidth, kHeight));
  // Reserves the whole strip in the layout once. The strip itself has id 0 and takes no input;
  // each button is added with its own id in the loop.
  ImGui::ItemSize(area);
  ImGui::ItemAdd(area, 0);
  // Hovering anywhere over the strip reveals the glyphs of all three buttons, not just the one
  // under the pointer.
  const bool area_hovered = ImGui::IsMouseHoveringRect(area.Min, area.Max) && ImGui::IsWindowHovered();
  const Id base_id = id_of("bravik-window-control");
  ImDrawList* dl = ImGui::GetWindowDrawList();
  bool close = false;
  ImRect hits;
  for (int j = 0; j < 3; ++j) {
    const WindowButton kind = kOrder[j].kind;
    const ImVec2 c = centre(min, j);
    // Hit boxes are 20 by 26 units, far larger than the painted discs, and leave a gap of 1 unit
    // between columns. The first one begins 3.5 units left of the reserved strip, which is why the
    // stored record is the union of the boxes and not the strip.
    const ImRect hit(c - ImVec2(10.0f, 13.0f), c + ImVec2(10.0f, 13.0f));
    // A default ImRect sits at the origin, so adding to it would stretch the union to the screen
    // corner. The first box therefore replaces it.
    if (j == 0) hits = hit;
    else hits.Add(hit);
    const std::uint8_t byte = static_cast<std::uint8_t>(kind);
    // The id comes from a fixed seed and the kind, not from the ImGui id stack, so it stays the
    // same whatever the column or the enclosing window.
    const Id id = ImHashData(&byte, 1, base_id);
    ImGui::ItemAdd(hit, id);
    bool hovered = false, held = false;
    const bool clicked = ImGui::ButtonBehavior(hit, id, &hovered, &held);
    // The focus ring follows keyboard navigation and stays hidden while ImGui has its navigation
    // highlight turned off.
    const bool focused = ImGui::GetFocusID() == id && !ctx->NavDisableHighlight;
    std::string_view label = kind == WindowButton::Close      ? labels.close
                             : kind == WindowButton::Minimize ? labels.minimise
                             : maximised                      ? labels.restore
                                                              : labels.maximise;
    AccessReport report;
    report.id = id;
    report.role = Role::Button;
    report.label = std::string(label);
    report.min = hit.Min;
    report.max = hit.Max;
    report_access(std::move(report), ctx);
    // Pressing and then sliding off the button drops the held look, matching the fact that a
    // release out there does not click.
    paint_button(dl, kind, c, colour, held && hovered, focused, hovered || area_hovered || focused, maximised, focus);
    Response response;
    response.id = id;
    response.rect = hit;
    response.visible = true;
    response.hovered = hovered;
    response.held = held;
    response.clicked = clicked;
    tooltip::attach(response, label);
    if (clicked) {
      NativeWindow* w = native(ctx);
      switch (kind) {
        case WindowButton::Minimize:
          if (w != nullptr) w->minimise();
          break;
        case WindowButton::Maximize:
          // Toggles from the state the caller passed in, which also chose the label and glyph
          // shown this frame.
          if (w != nullptr) w->set_maximised(!maximised);
          break;
        case WindowButton::Close: close = true; break;
      }
    }
  }
  // Stored after the loop, once the union covers all three boxes.
  memory(ctx).insert_temp(controls_record_id(), ControlsRecord{pass_number(ctx), hits});
  return close;
}

// Corners are 12-unit squares and are tested before the 7-unit edge bands. For an 800 by 600
// window at the origin, (10, 5) is NorthWest, (5, 300) is West and (10, 300) is no zone. The
// caller must make sure the point belongs to the window, since points beyond the border also
// match.
std::optional<ResizeZone> resize_zone(const ImRect& w, ImVec2 p) {
  const float L = w.Min.x, T = w.Min.y, R = w.Max.x, B = w.Max.y;
  const float x = p.x, y = p.y;
  if (x <= L + 12.0f && y <= T + 12.0f) return ResizeZone{ResizeDirection::NorthWest, ImGuiMouseCursor_ResizeNWSE};
  if (x <= L + 12.0f && y >= B - 12.0f) return ResizeZone{ResizeDirection::SouthWest, ImGuiMouseCursor_ResizeNESW};
  // In a window less than 24 units wide the left and right corner squares overlap, and the left
  // one wins.
  if (x > L + 12.0f && x >= R - 12.0f && y <= T + 12.0f)
    return ResizeZone{ResizeDirection::NorthEast, ImGuiMouseCursor_ResizeNESW};
  if (x > L + 12.0f && x >= R - 12.0f && y >= B - 12.0f)
    return ResizeZone{ResizeDirection::SouthEast, ImGuiMouseCursor_ResizeNWSE};
  if (x <= L + 7.0f) return ResizeZone{ResizeDirection::West, ImGuiMouseCursor_ResizeEW};
  if (x >= R - 7.0f) return ResizeZone{ResizeDirection::East, ImGuiMouseCursor_ResizeEW};
  if (y <= T + 7.0f) return ResizeZone{ResizeDirection::North, ImGuiMouseCursor_ResizeNS};
  if (y >= B - 7.0f) return ResizeZone{ResizeDirection::South, ImGuiMouseCursor_ResizeNS};
  return std::nullopt;
}

// Makes an offer to the native window on every path, an empty one when no edge applies, so that a
// zone from an earlier frame does not linger.
void handle_resize_edges(ImGuiContext* ctx, const std::function<void(ResizeDirection)>& resize) {
  if (ctx == nullptr) ctx = ImGui::GetCurrentContext();
  NativeWindow* w = native(ctx);
  const ImGuiIO& io = ctx->IO;
  const ImGuiViewport* vp = ImGui::GetMainViewport();
  auto offer = [&](std::optional<HitCode> code) {
    if (w != nullptr) w->offer_hit(code, vp->Pos, vp->Pos + vp->Size);
  };
  const bool maximised = w != nullptr && w->maximised();
  const bool fullscreen = w != nullptr && w->fullscreen();
  if (maximised || fullscreen || !ImGui::IsMousePosValid(&io.MousePos)) return offer(std::nullopt);
  const bool pressed = io.MouseClicked[0];
  // A button held on an active item is a drag in progress and must not turn into a resize at the
  // edge. A fresh press is let through, because a widget may have become active on that very
  // press.
  if (!pressed && ctx->ActiveId != 0 && io.MouseDown[0]) return offer(std::nullopt);
  if (const ControlsRecord* r = memory(ctx).get<ControlsRecord>(controls_record_id())) {
    // A record from an earlier pass means the buttons have not been drawn in this one, so their
    // old area no longer blocks the edge.
    if (r->pass == pass_number(ctx) && r->rect.Min.x <= io.MousePos.x && io.MousePos.x <= r->rect.Max.x &&
        r->rect.Min.y <= io.MousePos.y && io.MousePos.y <= r->rect.Max.y)
      return offer(std::nullopt);
  }
  const std::optional<ResizeZone> zone = resize_zone(ImRect(vp->Pos, vp->Pos + vp->Size), io.MousePos);
  if (!zone) return offer(std::nullopt);
  ImGui::SetMouseCursor(zone->cursor);
  offer(hit_code(zone->direction));
  if (pressed) {
    // A widget under the edge may already have claimed this press; releasing it keeps it from
    // reacting while the window is resized.
    ImGui::ClearActiveID();
    // A supplied callback replaces the native resize and does not run in addition to it.
    if (resize) resize(zone->direction);
    else begin_native_resize(ctx, zone->direction);
  }
}

void begin_native_resize(ImGuiContext* ctx, ResizeDirection direction) { begin_native_drag(ctx, hit_code(direction)); }

}  // namespace kit::window
