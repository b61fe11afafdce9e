#pragma once
// Keyboard shortcuts as the kit shows them: "Ctrl+Shift+S", with arrow keys
// as arrows ("Ctrl+↓").
#include <cstdint>
#include <string>
#include <string_view>

struct ImGuiContext;

namespace kit {

enum class Key : std::uint8_t {
  ArrowDown, ArrowLeft, ArrowRight, ArrowUp,
  Escape, Tab, Backspace, Enter, Space, Insert, Delete, Home, End, PageUp, PageDown,
  Minus, Plus, Equals, Comma, Period, Slash,
  Num0, Num1, Num2, Num3, Num4, Num5, Num6, Num7, Num8, Num9,
  A, B, C, D, E, F, G, H, I, J, K, L, M, N, O, P, Q, R, S, T, U, V, W, X, Y, Z,
  F1, F2, F3, F4, F5, F6, F7, F8, F9, F10, F11, F12,
};

struct Modifiers {
  bool ctrl = false, shift = false, alt = false;
};

struct Shortcut {
  Modifiers modifiers;
  Key key = Key::Escape;
};

// "Down", "Escape", "S", "F5", "Minus" …
std::string_view key_name(Key key);
// The key's symbol where it has a short one ("-", "+", "=", ",", ".", "/"), else its name.
std::string_view key_symbol_or_name(Key key);
// The modifier names joined by "+", then the key's name.
std::string shortcut_text(const Shortcut& shortcut);
// shortcut_text with the key shown by its symbol; arrows become ↓ ← → ↑.
std::string shortcut_label(ImGuiContext* ctx, const Shortcut& shortcut);

}  // namespace kit
