/*
 * Builds the text of a keyboard shortcut in two forms. The plain form joins the modifiers and the
 * key's name with plus signs; the label form starts from that text and swaps the trailing name for
 * a symbol where the key has one. Both take names from one table indexed by the key's numeric
 * value.
 */
#include "kit/shortcut.hpp"

namespace kit {
namespace {

// Entries must follow the order of Key, since key_name indexes by enum value. The assertion below
// catches a wrong length but not two swapped names.
constexpr std::string_view kNames[] = {
    "Down", "Left", "Right", "Up",
    "Escape", "Tab", "Backspace", "Enter", "Space", "Insert", "Delete", "Home", "End", "PageUp", "PageDown",
    "Minus", "Plus", "Equals", "Comma", "Period", "Slash",
    "0", "1", "2", "3", "4", "5", "6", "7", "8", "9",
    "A", "B", "C", "D", "E", "F", "G", "H", "I", "J", "K", "L", "M",
    "N", "O", "P", "Q", "R", "S", "T", "U", "V", "W", "X", "Y", "Z",
    "F1", "F2", "F3", "F4", "F5", "F6", "F7", "F8", "F9", "F10", "F11", "F12",
};
static_assert(std::size(kNames) == static_cast<std::size_t>(Key::F12) + 1);

bool ends_with(std::string_view text, std::string_view end) {
  return text.size() >= end.size() && text.substr(text.size() - end.size()) == end;
}

}  // namespace

std::string_view key_name(Key key) {
  const auto i = static_cast<std::size_t>(key);
  // A value past the table yields an empty view instead of reading out of bounds.
  return i < std::size(kNames) ? kNames[i] : std::string_view{};
}

std::string_view key_symbol_or_name(Key key) {
  switch (key) {
    case Key::Minus: return "-";
    case Key::Plus: return "+";
    case Key::Equals: return "=";
    case Key::Comma: return ",";
    case Key::Period: return ".";
    case Key::Slash: return "/";
    default: return key_name(key);
  }
}

std::string shortcut_text(const Shortcut& s) {
  std::string out;
  if (s.modifiers.ctrl) out += "Ctrl+";
  if (s.modifiers.alt) out += "Alt+";
  if (s.modifiers.shift) out += "Shift+";
  out += key_name(s.key);
  return out;
}

std::string shortcut_label(ImGuiContext*, const Shortcut& s) {
  std::string text = shortcut_text(s);
  std::string_view symbol;
  switch (s.key) {
    case Key::ArrowDown: symbol = "↓"; break;
    case Key::ArrowLeft: symbol = "←"; break;
    case Key::ArrowRight: symbol = "→"; break;
    case Key::ArrowUp: symbol = "↑"; break;
    default: symbol = key_symbol_or_name(s.key);
  }
  const std::string_view name = key_name(s.key);
  if (symbol == name) return text;
  // Only the tail is replaced, so modifiers survive: "Ctrl+Minus" has 10 characters and the name
  // 5, so positions 5 to 9 become "-" and the result is "Ctrl+-".
  if (ends_with(text, name)) return text.replace(text.size() - name.size(), name.size(), symbol);
  const std::string_view either = key_symbol_or_name(s.key);
  if (ends_with(text, either)) return text.replace(text.size() - either.size(), either.size(), symbol);
  return text;
}

}  // namespace kit
