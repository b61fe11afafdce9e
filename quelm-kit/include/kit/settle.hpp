#pragma once
// For an application that lays out a frame only when something changes:
// whether the toolkit still has work that shows only in a later frame, and
// when a focused text field's caret next turns on or off.
#include <optional>

struct ImGuiContext;

namespace kit {

// True after a frame that started something the next frame finishes: a
// window or popup appearing, hidden while it measures itself or still
// fitting its size, a popup opened but not yet begun, a scroll or keyboard
// move to apply, or a mouse press or release (buttons act on release, and
// what they open shows a frame later). Call after the frame has ended.
bool settling(ImGuiContext* ctx = nullptr);

// Seconds from the frame just ended until the caret of the text field being
// edited turns on or off, by the toolkit's own blink cycle; none when no
// field is being edited or blinking is off.
std::optional<double> caret_blink_wait(ImGuiContext* ctx = nullptr);

}  // namespace kit
