/*
 * Escapes text for XML, writes it as an SVG text element, and splits long text into rows measured
 * in Unicode scalar values instead of bytes. Both scanning loops advance a byte position through
 * decode_next and handle malformed bytes one at a time. The rows come back unescaped, because
 * write_text does the escaping when a string is placed in markup.
 */
#include <string>

#include "base/invariant.hpp"
#include "base/utf8.hpp"
#include "engine/service/export/charts.hpp"

namespace engine::exports::charts {

std::string escape_xml(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t at = pos;
    const std::optional<char32_t> c = base::utf8::decode_next(text, pos);
    if (!c) {
      base::utf8::append(out, U'\uFFFD');
      // Restarting one byte after the failed attempt guarantees progress and gives one replacement
      // character per malformed byte, wherever the decoder left pos.
      pos = at + 1;
      continue;
    }
    switch (*c) {
      case U'&': out += "&amp;"; continue;
      case U'<': out += "&lt;"; continue;
      case U'>': out += "&gt;"; continue;
      case U'"': out += "&quot;"; continue;
      case U'\'': out += "&#39;"; continue;
      case U'\t':
      case U'\n':
      case U'\r': out += static_cast<char>(*c); continue;
      default: break;
    }
    // Tab, line feed and carriage return were already copied by the switch, so this catches the
    // other C0 controls, DEL and the C1 range.
    const bool control = *c <= 0x1F || (*c >= 0x7F && *c <= 0x9F);
    if (control || *c == 0xFFFE || *c == 0xFFFF) {
      base::utf8::append(out, U'\uFFFD');
    } else {
      out.append(text.substr(at, pos - at));
    }
  }
  return out;
}

void write_text(std::string& out, std::uint32_t x, std::uint32_t y, std::uint32_t font_size, std::string_view text) {
  out += "<text x=\"" + std::to_string(x) + "\" y=\"" + std::to_string(y) + "\" font-size=\"" +
         std::to_string(font_size) + "\">" + escape_xml(text) + "</text>";
}

// Prefers to break at a space, which is dropped, and cuts inside a word only if the row has no
// usable space. With width 4, "ab cd efg" gives "ab", "cd" and "efg".
std::vector<std::string> chunked_rows(std::string_view text, std::size_t width) {
  if (width == 0) base::invariant_failure("chunk size must be non-zero");
  // The byte offset where each scalar value starts, and the end.
  std::vector<std::size_t> starts;
  std::size_t pos = 0;
  while (pos < text.size()) {
    starts.push_back(pos);
    const std::size_t at = pos;
    if (!base::utf8::decode_next(text, pos)) pos = at + 1;  // a malformed byte counts as one character
  }
  const std::size_t count = starts.size();
  starts.push_back(text.size());
  std::vector<std::string> rows;
  std::size_t first = 0;  // in scalar values
  while (count - first > width) {
    std::size_t cut = first + width;  // the row would end before this character
    std::size_t next = cut;
    if (text[starts[cut]] == ' ') {
      next = cut + 1;
    } else {
      // Stopping at first + 1 ignores a space at the very start of the row, which would otherwise
      // produce an empty row.
      for (std::size_t k = cut; k > first + 1; --k) {
        if (text[starts[k - 1]] == ' ') {
          cut = k - 1;
          next = k;
          break;
        }
      }
    }
    rows.emplace_back(text.substr(starts[first], starts[cut] - starts[first]));
    first = next;
  }
  // Empty text still yields one empty row, while text whose last character was a dropped space
  // gets no extra row.
  if (first < count || rows.empty()) rows.emplace_back(text.substr(starts[first]));
  return rows;
}

}  // namespace engine::exports::charts
