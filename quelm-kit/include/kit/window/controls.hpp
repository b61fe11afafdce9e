#pragma once
// The custom title bar's window buttons and the resizing of the undecorated
// window from its edges and corners.
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include <imgui.h>
#include <imgui_internal.h>

#include "kit/colour.hpp"
#include "kit/layer.hpp"
#include "kit/window/native.hpp"

namespace kit::window {

enum class WindowButton : std::uint8_t { Close = 0, Minimize = 1, Maximize = 2 };

enum class ResizeDirection : std::uint8_t { North, South, East, West, NorthEast, SouthEast, NorthWest, SouthWest };
HitCode hit_code(ResizeDirection direction);

struct ControlLabels {
  std::string_view close = "Close";
  std::string_view minimise = "Minimize";
  std::string_view maximise = "Maximize";
  std::string_view restore = "Restore";
};

// Written by the buttons in every pass they are drawn.
struct ControlsRecord {
  std::uint64_t pass = 0;
  ImRect rect;
};

struct WindowControls {
  static constexpr float kWidth = 55.0f, kHeight = 26.0f;
  static constexpr float kRadius = 6.5f;

  // Draws the three buttons at the cursor; minimise and maximise/restore are
  // carried out here; returns true when Close was clicked.
  static bool show(ImGuiContext* ctx, Colour focus, bool maximised, bool colour, const ControlLabels& labels = {});
  static void paint_button(ImDrawList* dl, WindowButton kind, ImVec2 centre, bool colour, bool held, bool focused,
                           bool show_glyph, bool maximised, Colour focus);
  // Centre of button j (0 Minimize, 1 Maximize, 2 Close) in an area starting at `area_min`.
  static ImVec2 centre(ImVec2 area_min, int j);
  static Colour colour_of(WindowButton kind, bool colour);
};

Id controls_record_id();

struct ResizeZone {
  ResizeDirection direction;
  ImGuiMouseCursor cursor;
};
// The zone at the pointer in a window's rectangle; none away from the edges.
std::optional<ResizeZone> resize_zone(const ImRect& window, ImVec2 pointer);

// Once per frame, after the title bar: resize cursors, and resizes started on
// a press (through `resize`, or the system when it is empty).
void handle_resize_edges(ImGuiContext* ctx, const std::function<void(ResizeDirection)>& resize = {});
void begin_native_resize(ImGuiContext* ctx, ResizeDirection direction);

}  // namespace kit::window
