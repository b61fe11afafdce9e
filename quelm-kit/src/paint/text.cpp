/*
 * Measures text with a Dear ImGui font and shortens text that is too wide to the longest start
 * that fits with an ellipsis after it.
 */
#include "kit/text.hpp"

#include <cfloat>
#include <vector>

#include "base/utf8.hpp"

namespace kit::text {

ImVec2 layout_plain(const ImFont* font, float size, std::string_view text) {
  // Without a font all text measures zero, so the fitting below returns it uncut for a max_width
  // of zero or more.
  if (font == nullptr) return {0.0f, 0.0f};
  return font->CalcTextSizeA(size, FLT_MAX, 0.0f, text.data(), text.data() + text.size());
}

float width(const ImFont* font, float size, std::string_view text) { return layout_plain(font, size, text).x; }

Fitted fit_with_ellipsis(const ImFont* font, float size, std::string_view text, float max_width) {
  const ImVec2 whole = layout_plain(font, size, text);
  if (whole.x <= max_width + 0.5f) return {std::string(text), whole, false};
  static constexpr std::string_view kEllipsis = "…";
  Fitted best{std::string(kEllipsis), layout_plain(font, size, kEllipsis), true};
  if (best.size.x > max_width) return best;

  // Byte offsets of the character boundaries, so a cut never splits a character.
  std::vector<std::size_t> ends;
  for (std::size_t pos = 0; pos < text.size();) {
    if (!base::utf8::decode_next(text, pos)) ++pos;  // a malformed byte counts as one character
    ends.push_back(pos);
  }
  // Binary search over the number of characters kept; low always fits, zero being the bare
  // ellipsis in best. Rounding mid up guarantees progress: low 2 and high 3 try 3, where rounding
  // down would retry 2 forever.
  std::size_t low = 0, high = ends.size();
  std::string candidate;
  while (low < high) {
    const std::size_t mid = (low + high + 1) / 2;
    candidate.assign(text.substr(0, ends[mid - 1]));
    candidate += kEllipsis;
    const ImVec2 sz = layout_plain(font, size, candidate);
    if (sz.x <= max_width + 0.5f) {
      best = {candidate, sz, true};
      low = mid;
    } else {
      high = mid - 1;
    }
  }
  return best;
}

}  // namespace kit::text
