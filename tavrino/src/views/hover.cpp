#include "app/views/hover.hpp"

#include <string>

#include <imgui.h>

namespace app::views {

void hover_text(const kit::Response& response, std::string_view text) {
  if (text.empty() || !ImGui::IsMouseHoveringRect(response.rect.Min, response.rect.Max)) return;
  const std::string copy(text);
  ImGui::SetTooltip("%s", copy.c_str());
}

void hover_last_item(std::string_view text) {
  if (text.empty() || !ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled)) return;
  const std::string copy(text);
  ImGui::SetTooltip("%s", copy.c_str());
}

} // namespace app::views
