/*
 * Holds a fixed table of named chord shapes and looks names up in it without regard to ASCII case.
 * The full table is handed out as a view, so nothing is copied until a lookup returns its match by
 * value. One lookup scans the whole table, while the other consumes the caller's span so that a
 * search can be resumed after a match.
 */
#include "fret/phrase/plan/common_shapes.hpp"

namespace fret::explanation {

namespace {

constexpr StringFret x = StringFret::mute();
constexpr StringFret o = StringFret::open();
constexpr StringFret f(std::uint8_t fret) { return StringFret::at(fret); }

// Frets run from string 6 to string 1, so C reads x 3 2 0 1 0. The array size is fixed by
// kCommonShapeCount: a surplus entry fails to compile, but a missing one leaves a default entry at
// the end.
constexpr std::array<CommonShape, kCommonShapeCount> kShapes{{
    {"C", {x, f(3), f(2), o, f(1), o}},
    {"Am", {x, o, f(2), f(2), f(1), o}},
    {"A", {x, o, f(2), f(2), f(2), o}},
    {"G", {f(3), f(2), o, o, o, f(3)}},
    {"E", {o, f(2), f(2), f(1), o, o}},
    {"Em", {o, f(2), f(2), o, o, o}},
    {"D", {x, x, o, f(2), f(3), f(2)}},
    {"Dm", {x, x, o, f(2), f(3), f(1)}},
    {"F", {f(1), f(3), f(3), f(2), f(1), f(1)}},
    {"B", {x, f(2), f(4), f(4), f(4), f(2)}},
    {"Bm", {x, f(2), f(4), f(4), f(3), f(2)}},
    {"G7", {f(3), f(2), o, o, o, f(1)}},
    {"Cmaj7", {x, f(3), f(2), o, o, o}},
    {"D7", {x, x, o, f(2), f(1), f(2)}},
    {"Dm7", {x, x, o, f(2), f(1), f(1)}},
    {"E7", {o, f(2), o, f(1), o, o}},
    {"A7", {x, o, f(2), o, f(2), o}},
    {"C7", {x, f(3), f(2), f(3), f(1), o}},
}};

constexpr char lower(char c) noexcept { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }

bool same_ignoring_ascii_case(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

} // namespace

std::span<const CommonShape, kCommonShapeCount> common_shapes() noexcept { return kShapes; }

// On a match, remaining shrinks to the entries after it: finding "C" at index 0 leaves the span
// starting at "Am". On a miss it becomes empty, so a repeated call with the same span ends at
// once.
std::optional<CommonShape> find_label(std::span<const CommonShape>& remaining,
                                      std::string_view text) noexcept {
  for (std::size_t i = 0; i < remaining.size(); ++i) {
    if (same_ignoring_ascii_case(remaining[i].name, text)) {
      const CommonShape found = remaining[i];
      remaining = remaining.subspan(i + 1);
      return found;
    }
  }
  remaining = {};
  return std::nullopt;
}

std::optional<CommonShape> find_label(std::string_view text) noexcept {
  std::span<const CommonShape> all = kShapes;
  return find_label(all, text);
}

} // namespace fret::explanation
