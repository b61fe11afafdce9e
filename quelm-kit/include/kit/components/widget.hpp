#pragma once
// What every kit component shares: the tone scale, button styles and size
// classes, the response a component returns, allocation with a sense, the
// consumption of keyboard activation keys and the hover tooltip.
#include <cstdint>
#include <string_view>

#include <imgui.h>
#include <imgui_internal.h>

#include "kit/layer.hpp"

namespace kit {

enum class Tone : std::uint8_t { Neutral = 0, Accent = 1, Success = 2, Warning = 3, Danger = 4 };
// The byte optional tones use for "none".
inline constexpr Tone kNoTone = static_cast<Tone>(5);

enum class ButtonStyle : std::uint8_t { Primary = 0, Secondary = 1, Ghost = 2, DangerSoft = 3, Danger = 4 };

enum class ControlSize : std::uint8_t { Default = 0, Small = 1, Medium = 2, Large = 3 };

// What a widget reacts to: clicks, keyboard focus, or (both false) hovering only.
struct Sense {
  bool click = true;
  bool focusable = true;
  static constexpr Sense hover() { return {false, false}; }
  static constexpr Sense click_and_focus() { return {true, true}; }
};

struct Response {
  Id id = 0;
  ImRect rect;
  bool visible = false;
  bool enabled = true;
  bool hovered = false;
  bool held = false;                // the primary button is held down on the widget
  bool clicked = false;             // a primary click, or keyboard activation
  bool keyboard_activated = false;  // the click came from Space or Enter
  bool has_focus = false;           // keyboard focus
  bool changed = false;
};

namespace widget {

// Whether the current window's items are enabled (no BeginDisabled in force).
bool ui_enabled();
// Whether the window has focus and `id` holds the keyboard focus in it.
bool has_keyboard_focus(Id id);
// Allocates exactly `size` at the cursor and runs the sense. A focused widget
// sensing clicks is clicked by a fresh press of Space or Enter without
// modifiers, unless an earlier widget consumed that press this frame.
Response allocate(ImVec2 size, Id id, Sense sense);
// When the response has keyboard focus and was clicked, the frame's pending
// Space and Enter presses are consumed so that no other widget acts on them.
void consume_activation_keys(const Response& response);
// Whether Space or Enter (without modifiers) was pressed this frame and not consumed.
bool activation_key_pending();

}  // namespace widget

namespace tooltip {

// Shows `text` in a tooltip 12 points below the widget while the pointer
// rests on it and the widget is enabled. Returns the response unchanged.
const Response& attach(const Response& response, std::string_view text);

}  // namespace tooltip
}  // namespace kit
