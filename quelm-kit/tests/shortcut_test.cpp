/*
 * Checks how shortcuts turn into text: modifiers first, the key last, joined by plus signs, with
 * arrows as symbols in labels and as words in plain text.
 */
#include <gtest/gtest.h>

#include "kit/shortcut.hpp"

namespace {

using kit::Key;

TEST(Shortcut, LabelsShowKeySymbols) {
  // Ctrl with Plus gives "Ctrl++": the first plus joins, the second is the key.
  struct Case {
    kit::Shortcut shortcut;
    std::string_view label;
  } cases[] = {
      {{{.ctrl = true}, Key::ArrowDown}, "Ctrl+↓"},
      {{{}, Key::ArrowUp}, "↑"},
      {{{.ctrl = true, .shift = true}, Key::S}, "Ctrl+Shift+S"},
      {{{.ctrl = true, .alt = true}, Key::Minus}, "Ctrl+Alt+-"},
      {{{.ctrl = true}, Key::Plus}, "Ctrl++"},
      {{{}, Key::F5}, "F5"},
      {{{.ctrl = true}, Key::Num0}, "Ctrl+0"},
  };
  for (const Case& c : cases) EXPECT_EQ(kit::shortcut_label(nullptr, c.shortcut), c.label);
  EXPECT_EQ(kit::shortcut_text({{.ctrl = true}, Key::ArrowDown}), "Ctrl+Down");
}

}  // namespace
