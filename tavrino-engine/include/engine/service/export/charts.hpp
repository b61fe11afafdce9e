#pragma once
// Printable chord charts: one SVG card per step (a vertical fretboard with
// fingers, barres, open and muted markers and the pitches of every string),
// placed into a standalone SVG sheet or an HTML practice sheet. Cards and
// string groups carry data- attributes that make the printed sheet
// machine-checkable.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/service/export/records.hpp"

namespace engine::domain {
struct Document;
struct Step;
}  // namespace engine::domain

namespace engine::exports::charts {

inline constexpr std::uint32_t kCardWidth = 360;

struct ChartCard {
  std::string text;  // one <g> element
  std::uint32_t height = 0;
};

// Card `position` (from 0) for `step`; `source_step` is the progression step
// it stands for, absent for the sketch.
std::expected<ChartCard, std::string> render_chart_card(const domain::Document& document, const domain::Step& step,
                                                        std::uint64_t position,
                                                        std::optional<std::uint64_t> source_step);

// The whole SVG sheet (format SvgDiagrams) or HTML practice sheet (any other
// format), from the options' scope, format, title, repeats and beats.
std::expected<std::string, std::string> render_chart_document(const domain::Document& document,
                                                              const ExportOptions& options);

// Markup escaping: & < > " ' become entities; tab, line feed and carriage
// return stay; other control characters, U+FFFE, U+FFFF and malformed bytes
// become U+FFFD.
std::string escape_xml(std::string_view text);

// Appends <text x=".." y=".." font-size="..">escaped text</text>.
void write_text(std::string& out, std::uint32_t x, std::uint32_t y, std::uint32_t font_size, std::string_view text);

// Rows of at most `width` scalar values, broken at the last space that fits
// (the space itself is dropped); a word longer than a row is cut at the
// width. An empty text gives one empty row. A width of 0 is a broken invariant.
std::vector<std::string> chunked_rows(std::string_view text, std::size_t width);

}  // namespace engine::exports::charts
