#pragma once
// Measuring and fitting one-line text.
#include <string>
#include <string_view>

#include <imgui.h>

namespace kit::text {

// The size of the text laid out on one line without wrapping in the font at
// the size, in points.
ImVec2 layout_plain(const ImFont* font, float size, std::string_view text);
float width(const ImFont* font, float size, std::string_view text);

struct Fitted {
  std::string text;  // the text, or its leading characters followed by "…"
  ImVec2 size;
  bool truncated = false;
};
// The text as it is when it fits into max_width (+0.5), else the longest
// prefix of whole characters followed by "…" that fits, else "…" alone.
Fitted fit_with_ellipsis(const ImFont* font, float size, std::string_view text, float max_width);

}  // namespace kit::text
