/*
 * Builds a complete chart export, either an HTML practice sheet or one standalone SVG. The
 * document is validated, then the cards are rendered, then the shared caption texts are prepared,
 * and finally one of two layout functions joins them. Both layouts take the same cards and texts:
 * HTML leaves placement to the browser's grid, while SVG needs each position and the total height
 * computed by hand. The first error ends the export, so no partial sheet is returned.
 */
#include <algorithm>
#include <string>
#include <vector>

#include "engine/domain/model/document.hpp"
#include "engine/domain/model/pitch.hpp"
#include "engine/domain/model/step.hpp"
#include "engine/service/export/charts.hpp"
#include "harmony/note/pitch_class.hpp"

namespace engine::exports::charts {

namespace {

constexpr std::string_view kHandLegend =
    "Authored hand: T thumb, 1 index, 2 middle, 3 ring, 4 little, ? unknown; x is a muted position. Pins constrain "
    "arranging, not sustain.";
constexpr std::string_view kPerformanceLegend =
    "Performance: Repluck uses the style's strokes; Tie continues without a new attack and decays naturally; Choke "
    "damps at step start and suppresses strokes. Finger T and position x are separate.";
constexpr std::string_view kProgressionNote =
    "Diagram notation validates physical Tie structure. A playing style must separately provide the actual attacks "
    "and return seeds.";
constexpr std::string_view kCurrentNote =
    "Current card preserves authored actions. Previous-step and return references describe omitted progression "
    "context, not an isolated playback continuation.";
// On screen the grid fits as many columns as the width allows; in print it is fixed at two. The
// break rules ask the browser not to split a card between pages.
constexpr std::string_view kStyleSheet =
    "body{font:14px system-ui,sans-serif;color:#111;background:white;margin:24px}h1{overflow-wrap:anywhere}main{"
    "display:grid;grid-template-columns:repeat(auto-fit,minmax(300px,360px));gap:16px}article{break-inside:avoid;"
    "page-break-inside:avoid}svg{display:block;width:100%;height:auto;font-family:system-ui,sans-serif}@media print{"
    "body{margin:8mm}main{grid-template-columns:repeat(2,minmax(0,1fr));gap:6mm}h1{font-size:20px}}@page{margin:12mm}";
// A standalone SVG file needs this namespace for browsers to draw it as an image.
constexpr std::string_view kSvgNamespace = "http://www.w3.org/2000/svg";

std::string_view mode_text(harmony::KeyMode mode) {
  switch (mode) {
    case harmony::KeyMode::Major: return "Major";
    case harmony::KeyMode::NaturalMinor: return "Natural minor";
    case harmony::KeyMode::Dorian: return "Dorian";
    case harmony::KeyMode::Mixolydian: return "Mixolydian";
  }
  return "Major";
}

// Keeps the order of the array, string 6 first, to match the "S6 to S1" wording of the line it
// goes into.
std::string joined_names(const fret::OpenPitches& pitches) {
  std::string out;
  for (std::size_t i = 0; i < pitches.size(); ++i) {
    if (i > 0) out += " ";
    out += harmony::note_name(pitches[i]);
  }
  return out;
}

// The two scope fields are views of constants that live as long as the program; the other fields
// own text built for this export.
struct SheetTexts {
  std::string key_line;
  std::string base_line;
  std::string return_ties;
  std::string_view scope_note;
  std::string_view scope_name;
  std::string wrap_ties;
};

SheetTexts sheet_texts(const domain::Document& document, const ExportOptions& options) {
  SheetTexts t;
  t.key_line = "Key " + std::string(document.key.tonic.name()) + " " + std::string(mode_text(document.key.mode)) +
               " \u00B7 " + std::to_string(document.bpm) + " BPM \u00B7 repeat " + std::to_string(options.repeats) +
               " time(s) \u00B7 " +
               std::string(domain::tuning::shown_name(document.tuning, document.custom_tuning).value_or("Custom tuning"));
  t.base_line = "Base S6 to S1: " + joined_names(document.open_pitches()) + " \u00B7 capo " +
                std::to_string(document.capo) + " \u00B7 sounding opens: " + joined_names(document.capo_pitches());
  std::string tied;
  for (std::size_t i = 0; i < fret::kStringCount; ++i) {
    // Index 0 is string 6, so flags set at indexes 0 and 4 read "S6, S2".
    if (!document.wrap_ties[i]) continue;
    if (!tied.empty()) tied += ", ";
    tied += "S" + std::to_string(6 - i);
  }
  t.return_ties = tied.empty()
                      ? std::string("Return ties: none; no string carries across the return.")
                      : "Return ties: " + tied +
                            " from last to first step. First pass needs a style stroke to seed once; later returns do "
                            "not reseed.";
  const bool current = options.scope == ExportScope::Current;
  t.scope_note = current ? kCurrentNote : kProgressionNote;
  t.scope_name = current ? "current" : "progression";
  // Unlike the sentence above, this list keeps one entry for each string, in order from S6 to S1,
  // for use as a data attribute.
  for (std::size_t i = 0; i < fret::kStringCount; ++i) {
    if (i > 0) t.wrap_ties += ",";
    t.wrap_ties += document.wrap_ties[i] ? "true" : "false";
  }
  return t;
}

// Current scope yields a single card for the draft; otherwise there is one card for each stored
// step, and none when the document has no steps. The first card that fails discards those already
// made.
std::expected<std::vector<ChartCard>, std::string> cards(const domain::Document& document,
                                                         const ExportOptions& options) {
  std::vector<ChartCard> out;
  if (options.scope == ExportScope::Current) {
    // The draft is not a stored step, so a temporary one is put together from its parts, with the
    // length taken from the options.
    domain::Step step;
    step.shape = document.draft;
    step.intent = document.draft_intent;
    step.performance = document.draft_performance;
    step.beats = options.beats;
    // Without a cursor the card is numbered as the first position but gets no source step, which
    // makes it a sketch. With a cursor both values name the same step.
    const std::uint64_t position = document.cursor ? *document.cursor : 0;
    const std::optional<std::uint64_t> source =
        document.cursor ? std::optional<std::uint64_t>(*document.cursor) : std::nullopt;
    auto card = render_chart_card(document, step, position, source);
    if (!card) return std::unexpected(std::move(card.error()));
    out.push_back(std::move(*card));
    return out;
  }
  out.reserve(document.steps.size());
  for (std::size_t j = 0; j < document.steps.size(); ++j) {
    auto card = render_chart_card(document, document.steps[j], j, j);
    if (!card) return std::unexpected(std::move(card.error()));
    out.push_back(std::move(*card));
  }
  return out;
}

std::string html_sheet(const ExportOptions& options, const SheetTexts& t, const std::vector<ChartCard>& cards) {
  const std::string title = escape_xml(options.title);
  std::string out;
  out += "<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\"><meta name=\"viewport\" "
         "content=\"width=device-width, initial-scale=1\"><title>" +
         title + "</title><style>" + std::string(kStyleSheet) + "</style></head><body><h1>" + title + "</h1><p>" +
         escape_xml(t.key_line) + "</p><p>" + escape_xml(t.base_line) + "</p><p>" + escape_xml(kHandLegend) +
         "</p>";
  out += "<p data-chart-scope=\"" + std::string(t.scope_name) + "\" data-wrap-ties-s6-to-s1=\"" + t.wrap_ties +
         "\">" + escape_xml(kPerformanceLegend) + "</p><p>" + escape_xml(t.return_ties) + "</p><p>" +
         escape_xml(t.scope_note) + "</p>";
  out += "<main>";
  for (const ChartCard& card : cards) {
    // Each card becomes its own SVG with a viewBox of its own height, so the style sheet can scale
    // it to the column width without distorting it.
    out += "<article><svg xmlns=\"" + std::string(kSvgNamespace) + "\" viewBox=\"0 0 " + std::to_string(kCardWidth) +
           " " + std::to_string(card.height) + "\" role=\"img\">" + card.text + "</svg></article>";
  }
  out += "</main></body></html>";
  return out;
}

// SVG text does not wrap by itself, so long texts are split into rows first, and everything below
// them moves down by the number of rows. Positions are computed in a first pass because the
// opening tag already needs the final height.
std::string svg_sheet(const ExportOptions& options, const SheetTexts& t, const std::vector<ChartCard>& cards) {
  const std::vector<std::string> title_rows = chunked_rows(options.title, 48);
  const std::uint64_t T = 25 * title_rows.size();
  std::vector<std::string> legend_rows;
  // The explicit string_view around the return ties gives the braced list a single element type;
  // without it the loop would not compile.
  for (std::string_view text : {kPerformanceLegend, std::string_view(t.return_ties), t.scope_note})
    for (std::string& row : chunked_rows(text, 160)) legend_rows.push_back(std::move(row));
  const std::uint64_t L = legend_rows.size();

  struct Placed {
    std::uint64_t x, y;
  };
  std::vector<Placed> placed;
  placed.reserve(cards.size());
  // Cards start below the title, three fixed lines and the legend. One title row and four legend
  // rows give 25 + 60 + 85 = 170, while the last legend baseline is at 149.
  std::uint64_t Y = T + 15 * L + 85;
  for (std::size_t row = 0; row * 3 < cards.size(); ++row) {
    std::uint64_t tallest = 0;
    for (std::size_t c = 0; c < 3 && row * 3 + c < cards.size(); ++c) {
      // Three columns start at x 20, 400 and 780.
      placed.push_back({20 + 380 * c, Y});
      tallest = std::max<std::uint64_t>(tallest, cards[row * 3 + c].height);
    }
    // The tallest card sets the height of its row, so cards of 340, 362 and 355 put the next row
    // 382 lower. After the last row the same 20 units become the bottom margin, and Y is the
    // sheet's full height.
    Y += tallest + 20;
  }
  const std::string S = std::to_string(Y);

  std::string out;
  out += "<svg xmlns=\"" + std::string(kSvgNamespace) + "\" width=\"1180\" height=\"" + S + "\" viewBox=\"0 0 1180 " +
         S + "\" font-family=\"sans-serif\" data-chart-scope=\"" + std::string(t.scope_name) +
         "\" data-wrap-ties-s6-to-s1=\"" + t.wrap_ties + "\">";
  out += "<title>" + escape_xml(options.title) + "</title>";
  // The description carries the captions unsplit, as one text that does not depend on the visual
  // rows.
  out += "<desc>" +
         escape_xml(t.key_line + "; " + t.base_line + "; " + std::string(kHandLegend) + "; " +
                    std::string(kPerformanceLegend) + "; " + t.return_ties + "; " + std::string(t.scope_note)) +
         "</desc>";
  out += "<rect width=\"100%\" height=\"100%\" fill=\"white\"/>";
  const auto u32 = [](std::uint64_t v) { return static_cast<std::uint32_t>(v); };
  for (std::size_t k = 0; k < title_rows.size(); ++k) write_text(out, 20, u32(30 + 25 * k), 20, title_rows[k]);
  write_text(out, 20, u32(T + 24), 12, t.key_line);
  write_text(out, 20, u32(T + 43), 12, t.base_line);
  write_text(out, 20, u32(T + 62), 11, kHandLegend);
  for (std::size_t k = 0; k < legend_rows.size(); ++k) write_text(out, 20, u32(T + 79 + 15 * k), 11, legend_rows[k]);
  // Card text is drawn from its own origin, so a translation is enough to place it. The entries in
  // placed were added in card order, so one index serves both.
  for (std::size_t i = 0; i < cards.size(); ++i)
    out += "<g transform=\"translate(" + std::to_string(placed[i].x) + "," + std::to_string(placed[i].y) + ")\">" +
           cards[i].text + "</g>";
  out += "</svg>";
  return out;
}

}  // namespace

std::expected<std::string, std::string> render_chart_document(const domain::Document& document,
                                                              const ExportOptions& options) {
  // Runs before any rendering, so the steps below work on a document that has passed its own
  // checks.
  if (auto valid = document.validate(); !valid) return std::unexpected(display_text(valid.error()));
  auto made = cards(document, options);
  if (!made) return std::unexpected(std::move(made.error()));
  const SheetTexts texts = sheet_texts(document, options);
  if (options.format == ExportFormat::PracticeSheet) return html_sheet(options, texts, *made);
  return svg_sheet(options, texts, *made);
}

}  // namespace engine::exports::charts
