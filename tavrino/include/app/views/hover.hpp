#pragma once
// Hover text that also shows while the control is disabled, so that a
// disabled control can say why.
#include <string_view>

#include "kit/components/widget.hpp"

namespace app::views {

void hover_text(const kit::Response& response, std::string_view text);
// For the last toolkit item.
void hover_last_item(std::string_view text);

} // namespace app::views
