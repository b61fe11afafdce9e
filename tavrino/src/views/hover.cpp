/*
 * Shows explanatory text over a control under the mouse and reports the same text as an
 * accessibility label.
 */
#include "app/views/hover.hpp"

#include <string>

#include <imgui.h>

#include "kit/layer.hpp"

namespace app::views {

void hover_text(const kit::Response& response, std::string_view text) {
  // Tests the rectangle itself, so disabled controls qualify too.
  if (text.empty() || !ImGui::IsMouseHoveringRect(response.rect.Min, response.rect.Max)) return;
  const std::string copy(text);
  ImGui::SetTooltip("%s", copy.c_str());
  // The shown text is reported as a label over the control it explains.
  kit::report_access({response.id, kit::Role::Label, copy, true, std::nullopt, std::nullopt, response.rect.Min,
                      response.rect.Max});
}

void hover_last_item(std::string_view text) {
  // Without the flag, ImGui would not count a disabled item as hovered.
  if (text.empty() || !ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled)) return;
  const std::string copy(text);
  ImGui::SetTooltip("%s", copy.c_str());
  kit::report_last_item(kit::Role::Label, copy);
}

} // namespace app::views
