#pragma once
// The single call through which an application shows the kit's about sheet
// and learns how it was answered.
#include <cstdint>

#include "kit/dialogs/info_panel.hpp"

namespace kit {

enum class AboutOutcome : std::uint8_t {
  Nothing = 0,
  Dismissed = 1,
  Notices = 2,
  Shortcuts = 3,
  Secondary = 4,  // the body's second flag: the info was copied
  Primary = 5,    // the body's first flag: the path row's button
};

struct AboutRequest {
  const AboutInfo* info = nullptr;
  Id id = 0;
  float width = 424.0f;
  ImTextureID mark = nullptr;
};

struct AboutSheet {
  static AboutOutcome show(const AboutRequest& request, ImGuiContext* ctx = nullptr);
  static float sheet_width(float requested);
};

namespace dialogs {
// Holds an answer given in a pass the toolkit will discard until the next kept pass.
std::uint8_t latch_result(ImGuiContext* ctx, Id id, std::uint8_t neutral, std::uint8_t value);
}  // namespace dialogs

}  // namespace kit
