#pragma once
// The kit's small square button that shows one icon: dialog and notice close
// buttons, tool buttons.
#include <cstdint>
#include <string_view>

#include "kit/components/widget.hpp"
#include "kit/icons.hpp"

namespace kit {

struct IconButton {
  std::string_view hover_text{};  // also the accessible label
  IconKind icon = IconKind::Close;
  Tone dot = kNoTone;
  ButtonStyle style = ButtonStyle::Ghost;
  std::uint8_t size = 2;  // 0 follows the density, 1 to 4 are fixed
  bool selected = false;

  // Box size and half the side of the icon square of a size variant.
  struct Box {
    float width, height, icon_half;
    float radius() const { return height < 32.0f ? 6.0f : 7.0f; }
  };
  static Box box(std::uint8_t size, bool comfortable);

  static Response show(const IconButton& button);
};

}  // namespace kit
