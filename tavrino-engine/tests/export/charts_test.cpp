/*
 * Checks the printed chord charts as text: escaping and row breaking first, then single cards,
 * then whole sheets in SVG and HTML. A card draws one step, and a sheet adds the title, key line,
 * legend and return ties around the cards. The tests search the output for exact fragments, so a
 * changed coordinate, attribute order or wording fails them. Sheet tests also render cards on
 * their own, to take heights from them or to find the same text inside the sheet. Steps and
 * strings count from 0 in the calls and from 1 in the output.
 */
#include "engine/service/export/charts.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "base/invariant.hpp"
#include "domain/fixture.hpp"
#include "engine/domain/model/document.hpp"
#include "preferences/temp_folder.hpp"
#include "test_support/command.hpp"

namespace {

using namespace engine::domain::testing;
namespace charts = engine::exports::charts;
using engine::domain::Document;
using engine::domain::Step;
using engine::exports::ExportFormat;
using engine::exports::ExportOptions;
using engine::exports::ExportScope;

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The search resumes one character after each hit, so overlapping matches count too: "aa" occurs
// twice in "aaa".
std::size_t count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// A failed render is recorded without stopping the test, and an empty card is returned so that the
// caller's checks can still run. The error is read only when the expectation fails, since a
// successful result has none. An empty source stands for the sketch.
charts::ChartCard card(const Document& d, const Step& s, std::uint64_t p, std::optional<std::uint64_t> src) {
  auto c = charts::render_chart_card(d, s, p, src);
  EXPECT_TRUE(c.has_value()) << c.error();
  return c.value_or(charts::ChartCard{});
}

// Whether Debian's python3 parses the text as XML.
bool well_formed(const std::string& text) {
  // The folder must live until the command has read the file. Error output is merged into the
  // result, so a failed parse shows the parser's message.
  engine_test::TempFolder folder;
  const auto path = folder / "sheet.xml";
  engine_test::write_file(path, text);
  const std::string out = test_support::run_command(
      "/usr/bin/python3 -c \"import sys, xml.etree.ElementTree as E; E.parse(sys.argv[1]); print('ok')\" '" +
      path.string() + "' 2>&1");
  EXPECT_EQ(out, "ok\n");
  return out == "ok\n";
}

// Characters that XML cannot carry, and a few controls, become U+FFFD, while tab, line feed and
// carriage return pass through. The string with a NUL is built with its length of 8, because a
// plain literal would end at the NUL. A lone lead byte yields one replacement and the space after
// it survives.
TEST(ChartText, EscapeXml) {
  const std::pair<std::string, std::string> cases[] = {
      {"A <b> & c", "A &lt;b&gt; &amp; c"},
      {"\"it's\"", "&quot;it&#39;s&quot;"},
      {"tab\there\nline\r", "tab\there\nline\r"},
      {std::string("nul\0esc\x1b", 8), "nul\uFFFDesc\uFFFD"},
      {"\u0085 \u00A0 \uFFFE \uFFFF \u00B7", "\uFFFD \u00A0 \uFFFD \uFFFD \u00B7"},
      {"bad \xC3 byte", "bad \uFFFD byte"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(charts::escape_xml(in), out) << in;
  std::string t;
  charts::write_text(t, 15, 28, 19, "1. C<7>");
  EXPECT_EQ(t, "<text x=\"15\" y=\"28\" font-size=\"19\">1. C&lt;7&gt;</text>");
}

// Width counts characters, not bytes: three middle dots take six bytes in UTF-8 but fill only one
// and a half rows of two. Empty text gives one empty row rather than none. A width of zero could
// never make progress and breaks an invariant.
TEST(ChartText, RowsBreakAtSpacesAndCountScalarValues) {
  const std::string line44(44, 'a');
  EXPECT_EQ(charts::chunked_rows(line44, 43), (std::vector<std::string>{std::string(43, 'a'), "a"}));
  EXPECT_EQ(charts::chunked_rows(std::string(43, 'a'), 43), (std::vector<std::string>{std::string(43, 'a')}));
  EXPECT_EQ(charts::chunked_rows("", 43), (std::vector<std::string>{""}));
  EXPECT_EQ(charts::chunked_rows("\u00B7\u00B7\u00B7", 2), (std::vector<std::string>{"\u00B7\u00B7", "\u00B7"}));
  const struct {
    std::string text;
    std::size_t width;
    std::vector<std::string> rows;
  } cases[] = {
      // A word longer than the row is still cut; otherwise rows end at a space.
      {"words break", 4, {"word", "s", "brea", "k"}},
      {"words break", 6, {"words", "break"}},
      {"words break", 5, {"words", "break"}},
      {"S6 open Repluck; S5 fret 2 Repluck", 16, {"S6 open Repluck;", "S5 fret 2", "Repluck"}},
      {"\u00B7 open \u00B7 Repluck", 8, {"\u00B7 open \u00B7", "Repluck"}},
      {"\u00B7 open \u00B7 Repluck", 7, {"\u00B7 open", "\u00B7", "Repluck"}},
      {"ends with a space ", 17, {"ends with a space"}},
  };
  // The space at a break is dropped. At width 16, "S6 open Repluck;" fits exactly, while the
  // remaining "S5 fret 2 Repluck" has 17 characters and breaks again before its last word.
  for (const auto& c : cases) EXPECT_EQ(charts::chunked_rows(c.text, c.width), c.rows) << c.text << " / " << c.width;
  EXPECT_THROW(charts::chunked_rows("x", 0), base::InvariantFailure);
}

// The coordinates follow from the grid: S6 is at x 45, each further string adds 54, the nut is at
// y 130 and each fret space is 22 high. A dot sits in the middle of its space, so S5 at fret 2 is
// at x 99 and y 130 + 22 + 11 = 163. E is degree III because a new document is in C major.
TEST(ChartCard, OpenEMajor) {
  Document d;
  const Step e = step("E", "0 2 2 1 0 0");
  const charts::ChartCard c = card(d, e, 0, 0);
  EXPECT_TRUE(c.text.starts_with("<g data-step=\"1\" data-degree=\"III\" data-hand=\"unannotated\" data-source-step=\"1\" "
                                 "data-performance-s6-to-s1=\"repluck,repluck,repluck,repluck,repluck,repluck\">"))
      << c.text.substr(0, 200);
  EXPECT_TRUE(has(c.text, "<rect x=\"1\" y=\"1\" width=\"358\" height=\"" + std::to_string(c.height - 2) + "\""));
  // Besides five fret spaces and a fixed 192, the height must consist of whole text rows of 15.
  EXPECT_EQ((c.height - 22 * 5 - 192) % 15, 0u);
  EXPECT_TRUE(has(c.text, "<line x1=\"45\" y1=\"130\" x2=\"315\" y2=\"130\" stroke=\"#555\" stroke-width=\"3\"/>"));
  EXPECT_TRUE(has(c.text, "<line x1=\"45\" y1=\"240\" x2=\"315\" y2=\"240\" stroke=\"#555\" stroke-width=\"1\"/>"));
  EXPECT_FALSE(has(c.text, "y1=\"262\"")) << "five fret spaces";
  EXPECT_TRUE(has(c.text, "<circle cx=\"99\" cy=\"163\" r=\"7\" fill=\"#222\"/>"));
  EXPECT_TRUE(has(c.text, "<circle cx=\"207\" cy=\"141\" r=\"7\" fill=\"#222\"/>"));
  // The open circle (y 119 to 127) stays clear of the open pitch above it
  // (baseline 113) and of the nut below it (from y 128.5).
  EXPECT_TRUE(has(c.text, "<circle cx=\"45\" cy=\"123\" r=\"4\" fill=\"white\" stroke=\"black\"/>"));
  EXPECT_TRUE(has(c.text, "<text x=\"15\" y=\"28\" font-size=\"19\">1. E</text>"));
  EXPECT_TRUE(has(c.text, "<text x=\"15\" y=\"49\" font-size=\"12\">Degree III \u00B7 4 beats</text>"));
  EXPECT_TRUE(has(c.text, "<g data-string=\"6\" data-fret=\"open\" data-midi=\"40\" data-performance=\"repluck\" "
                          "data-continuation-kind=\"none\" data-document-wrap-tie=\"false\" data-source-step=\"1\">"));
  EXPECT_TRUE(has(c.text, "<text x=\"35\" y=\"113\" font-size=\"10\">E2</text>"));
  EXPECT_TRUE(has(c.text, "<text x=\"87\" y=\"257\" font-size=\"11\">B2</text>"));  // S5 at fret 2
  EXPECT_FALSE(has(c.text, "data-finger"));
  EXPECT_FALSE(has(c.text, "data-barre"));
  EXPECT_TRUE(c.text.ends_with("</g>"));
  EXPECT_TRUE(well_formed("<svg xmlns=\"http://www.w3.org/2000/svg\">" + c.text + "</svg>"));
}

// The window starts at the lowest fretted note and has at least five rows. With the capo at 3 the
// last reachable fret is 24 - 3 = 21, so a shape starting at 19 is shown from 17. Frets 1 to 8
// stretch it to eight rows, and a fully muted shape shows 1 to 5.
TEST(ChartCard, FretWindow) {
  struct Case {
    const char* frets;
    std::uint8_t capo;
    std::uint32_t first, rows;
  } cases[] = {
      {"x 7 9 9 8 7", 0, 7, 5},      // lowest 7, highest 9
      {"x 19 21 21 20 19", 3, 17, 5}, // the window ends at the neck's last fret
      {"x 3 2 0 1 0", 0, 1, 5},
      {"1 x x x x 8", 0, 1, 8},
      {"x x x x x x", 0, 1, 5},
  };
  for (const Case& c : cases) {
    Document d;
    d.capo = c.capo;
    const charts::ChartCard got = card(d, step(std::nullopt, c.frets), 0, std::nullopt);
    for (std::uint32_t r = 0; r < c.rows; ++r)
      EXPECT_TRUE(has(got.text, "<text x=\"13\" y=\"" + std::to_string(145 + 22 * r) + "\" font-size=\"10\">" +
                                    std::to_string(c.first + r) + "</text>"))
          << c.frets << " row " << r;
    // The label of one further row must be missing, which pins the exact number of rows.
    EXPECT_FALSE(has(got.text, "<text x=\"13\" y=\"" + std::to_string(145 + 22 * c.rows) + "\"")) << c.frets;
    // The thick line is the nut, drawn only when the window starts at fret 1.
    EXPECT_EQ(has(got.text, "stroke-width=\"3\""), c.first == 1) << c.frets;
  }
}

// The barre runs through the middle of fret 1 (y 141) from S6 to S1, and its finger number is
// centred at x (45 + 315) / 2 = 180. The dot of S5 at fret 3 lies at y 130 + 44 + 11 = 185, with
// its number three lower at 188.
TEST(ChartCard, AuthoredHandBarresAndMutedFingers) {
  Document d;
  Step f = step("F", "1 3 3 2 1 1");
  fret::AuthoredFingering hand;
  hand.fingers = {fret::Finger::Index, fret::Finger::Ring, fret::Finger::Little, fret::Finger::Middle,
                  fret::Finger::Index, fret::Finger::Index};
  hand.barres.push_back({1, 6, 1, fret::Finger::Index});
  f.shape.authored_fingering = hand;
  const charts::ChartCard c = card(d, f, 1, 1);
  EXPECT_TRUE(has(c.text, "data-hand=\"authored\""));
  EXPECT_TRUE(has(c.text, "<g data-barre=\"1\" data-fret=\"1\" data-from-string=\"6\" data-to-string=\"1\" "
                          "data-finger=\"1\"><title>Authored barre 1: finger 1, fret 1, S6 to S1</title>"
                          "<line x1=\"45\" y1=\"141\" x2=\"315\" y2=\"141\" stroke=\"#165f58\" stroke-width=\"7\" "
                          "stroke-linecap=\"round\"/><text x=\"180\" y=\"135\" text-anchor=\"middle\" font-size=\"8\" "
                          "fill=\"#165f58\">1</text></g>"));
  EXPECT_TRUE(has(c.text, "<g data-string=\"5\" data-fret=\"3\" data-midi=\"48\" data-finger=\"3\""));
  EXPECT_TRUE(has(c.text, "<text x=\"99\" y=\"188\" text-anchor=\"middle\" font-size=\"9\" fill=\"white\">3</text>"));

  // A hand may give a finger to a muted string. Its letter then follows the cross, and the wider
  // text starts 8 left of the string instead of 4. S1 is muted without a finger and keeps the
  // plain cross.
  Step muted = step(std::nullopt, "x 3 2 0 1 x");
  fret::AuthoredFingering thumb;
  thumb.fingers[0] = fret::Finger::Thumb;
  thumb.fingers[1] = fret::Finger::Ring;
  thumb.fingers[2] = fret::Finger::Middle;
  thumb.fingers[4] = fret::Finger::Index;
  muted.shape.authored_fingering = thumb;
  const charts::ChartCard m = card(d, muted, 0, std::nullopt);
  EXPECT_TRUE(has(m.text, "<text x=\"37\" y=\"126\" font-size=\"12\">\u00D7T</text>"));  // 45 - 8
  EXPECT_TRUE(has(m.text, "<text x=\"311\" y=\"126\" font-size=\"12\">\u00D7</text>"));  // 315 - 4
  const charts::ChartCard plain = card(d, step(std::nullopt, "x 3 2 0 1 x"), 0, std::nullopt);
  EXPECT_TRUE(has(plain.text, "<text x=\"41\" y=\"126\" font-size=\"12\">\u00D7</text>"));
  EXPECT_TRUE(has(plain.text, "<text x=\"15\" y=\"28\" font-size=\"19\">1. Notes</text>"));
  EXPECT_TRUE(has(plain.text, "Degree custom"));
  EXPECT_TRUE(has(plain.text, "data-source-step=\"sketch\""));
}

// The same tie on S5 is described by where the card stands. At the first of five steps it
// continues from step 5 and needs a seed on the first pass; at the third it continues from step 2.
// The wrap-tie attribute is separate: it repeats the document's own flag, which is unset here.
TEST(ChartCard, TieContinuations) {
  Document d;
  for (int i = 0; i < 5; ++i) d.steps.push_back(step("C", "x 3 2 0 1 0", {R, T, R, R, R, R}));
  const charts::ChartCard first = card(d, d.steps[0], 0, 0);
  EXPECT_TRUE(has(first.text, "data-performance=\"tie\" data-continuation-kind=\"loop-return\" "
                              "data-document-wrap-tie=\"false\" data-source-step=\"1\" "
                              "data-continuation-from-step=\"5\" data-first-pass-seed=\"required\">"));
  const charts::ChartCard third = card(d, d.steps[2], 2, 2);
  EXPECT_TRUE(has(third.text, "data-continuation-kind=\"previous-step\" data-document-wrap-tie=\"false\" "
                              "data-source-step=\"3\" data-continuation-from-step=\"2\">"));
  // Without a source step the card is not taken for a loop return, even at position 0, so it names
  // the position before it, which prints as 0.
  const charts::ChartCard sketch = card(d, d.steps[2], 0, std::nullopt);
  EXPECT_TRUE(has(sketch.text, "data-continuation-kind=\"previous-step\" data-document-wrap-tie=\"false\" "
                               "data-source-step=\"sketch\" data-continuation-from-step=\"0\">"));
  EXPECT_EQ(count(first.text, "data-continuation-kind=\"none\""), 5u);
}

// A card needs frets and a symbol that can be parsed. For the second case only some error text is
// required, not its wording.
TEST(ChartCard, Refusals) {
  Document d;
  Step unplaced;
  unplaced.shape = make_shape("C", std::nullopt);
  auto r = charts::render_chart_card(d, unplaced, 0, std::nullopt);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "Choose every physical shape before printing");
  auto bad = charts::render_chart_card(d, step("Hmaj", "x 3 2 0 1 0"), 0, std::nullopt);
  ASSERT_FALSE(bad.has_value());
  EXPECT_FALSE(bad.error().empty());
}

// Four steps are one more than a row of the SVG sheet holds, so the sheet must open a second row.
Document four_steps() {
  Document d;
  d.steps = {step("C", "x 3 2 0 1 0"), step("Am", "x 0 2 2 1 0"), step("F", "1 3 3 2 1 1"),
             step("G", "3 2 0 0 0 3")};
  return d;
}

// Every export starts from these options; a chart printed from them carries
// their title.
TEST(ExportOptionsDefault, TitledPracticeStrummedWavOfTheProgression) {
  const ExportOptions o = engine::exports::default_options();
  EXPECT_EQ(o.title, "Tavrino practice");
  EXPECT_EQ(o.sound, engine::SoundSettings{});
  EXPECT_EQ(o.sample_rate, 48000u);
  EXPECT_EQ(o.tail_ms, 1000u);
  EXPECT_EQ(o.scope, ExportScope::Progression);
  EXPECT_EQ(o.style, engine::audio::PlayStyle::Strum);
  EXPECT_EQ(o.format, ExportFormat::Wav);
  EXPECT_EQ(o.repeats, 1u);
  EXPECT_EQ(o.beats, 4u);

  // The default format is audio, so it is switched to a chart before the title can be looked for.
  ExportOptions chart = o;
  chart.format = ExportFormat::PracticeSheet;
  auto sheet = charts::render_chart_document(four_steps(), chart);
  ASSERT_TRUE(sheet.has_value()) << sheet.error();
  EXPECT_TRUE(has(*sheet, "<title>Tavrino practice</title>"));
}

// Cards stand 380 apart, at x 20, 400 and 780. The second row starts 20 below the tallest card of
// the first, not below the card straight above.
TEST(ChartDocument, SvgSheetPlacesCardsInRowsOfThree) {
  const Document d = four_steps();
  ExportOptions options;
  options.format = ExportFormat::SvgDiagrams;
  options.title = "Four <chords>";
  auto sheet = charts::render_chart_document(d, options);
  ASSERT_TRUE(sheet.has_value()) << sheet.error();
  std::uint32_t h[4];
  for (int i = 0; i < 4; ++i) h[i] = card(d, d.steps[i], i, i).height;
  const std::uint32_t second_row = 170 + std::max({h[0], h[1], h[2]}) + 20;
  const std::uint32_t height = second_row + h[3] + 20;
  EXPECT_TRUE(sheet->starts_with("<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"1180\" height=\"" +
                                 std::to_string(height) + "\" viewBox=\"0 0 1180 " + std::to_string(height) +
                                 "\" font-family=\"sans-serif\" data-chart-scope=\"progression\" "
                                 "data-wrap-ties-s6-to-s1=\"false,false,false,false,false,false\">"
                                 "<title>Four &lt;chords&gt;</title><desc>Key C Major \u00B7 96 BPM"));
  EXPECT_TRUE(has(*sheet, "<g transform=\"translate(20,170)\"><g data-step=\"1\""));
  EXPECT_TRUE(has(*sheet, "<g transform=\"translate(400,170)\"><g data-step=\"2\""));
  EXPECT_TRUE(has(*sheet, "<g transform=\"translate(780,170)\"><g data-step=\"3\""));
  EXPECT_TRUE(has(*sheet, "<g transform=\"translate(20," + std::to_string(second_row) + ")\"><g data-step=\"4\""));
  // Performance legend in two rows (160 and 31 characters), then return ties and the scope note.
  EXPECT_TRUE(has(*sheet, "<text x=\"20\" y=\"104\" font-size=\"11\">Performance: Repluck"));
  EXPECT_TRUE(has(*sheet, "<text x=\"20\" y=\"119\" font-size=\"11\">"));
  EXPECT_TRUE(has(*sheet, "<text x=\"20\" y=\"134\" font-size=\"11\">Return ties: none; no string carries across the "
                          "return.</text>"));
  EXPECT_TRUE(has(*sheet, "<text x=\"20\" y=\"30\" font-size=\"20\">Four &lt;chords&gt;</text>"));
  EXPECT_TRUE(sheet->ends_with("</g></svg>"));
  EXPECT_TRUE(well_formed(*sheet));

  // A title row holds 48 characters, so the 49th goes to a second row 25 lower, and the cards move
  // down from 170 to 195.
  options.title = std::string(49, 't');
  auto long_title = charts::render_chart_document(d, options);
  ASSERT_TRUE(long_title.has_value());
  EXPECT_TRUE(has(*long_title, "<text x=\"20\" y=\"55\" font-size=\"20\">t</text>"));
  EXPECT_TRUE(has(*long_title, "<g transform=\"translate(20,195)\">"));
}

TEST(ChartDocument, HtmlSheetAndWrapTies) {
  Document d;
  // The first and last steps hold the same frets on S6 and S1, so both strings can ring on across
  // the return.
  d.steps = {step("G", "3 2 0 0 0 3"), step("Em", "0 2 2 0 0 0"), step("F", "1 3 3 2 1 1"),
             step("G", "3 2 0 0 0 3")};
  d.wrap_ties[0] = true;
  d.wrap_ties[5] = true;
  d.steps[0].performance = {T, R, R, R, R, T};  // the return ties carry into the first step
  ExportOptions options;
  options.format = ExportFormat::PracticeSheet;
  options.title = "A & B";
  options.repeats = 2;
  auto sheet = charts::render_chart_document(d, options);
  ASSERT_TRUE(sheet.has_value()) << sheet.error();
  EXPECT_TRUE(sheet->starts_with("<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\"><meta "
                                 "name=\"viewport\" content=\"width=device-width, initial-scale=1\"><title>A &amp; "
                                 "B</title><style>body{font:14px system-ui"));
  EXPECT_TRUE(has(*sheet, "</style></head><body><h1>A &amp; B</h1><p>Key C Major \u00B7 96 BPM \u00B7 repeat 2 "
                          "time(s) \u00B7 E Standard</p><p>Base S6 to S1: E2 A2 D3 G3 B3 E4 \u00B7 capo 0 \u00B7 "
                          "sounding opens: E2 A2 D3 G3 B3 E4</p><p>Authored hand: T thumb"));
  EXPECT_TRUE(has(*sheet, "<p data-chart-scope=\"progression\" data-wrap-ties-s6-to-s1=\"true,false,false,false,false,"
                          "true\">Performance: Repluck"));
  EXPECT_TRUE(has(*sheet, "<p>Return ties: S6, S1 from last to first step. First pass needs a style stroke to seed "
                          "once; later returns do not reseed.</p>"));
  // The sheet must contain the very text that the card renders to on its own, inside an SVG
  // element of the same height.
  const charts::ChartCard first = card(d, d.steps[0], 0, 0);
  EXPECT_TRUE(has(*sheet, "<main><article><svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 360 " +
                              std::to_string(first.height) + "\" role=\"img\">" + first.text + "</svg></article>"));
  EXPECT_EQ(count(*sheet, "<article>"), 4u);
  EXPECT_TRUE(sheet->ends_with("</svg></article></main></body></html>"));
}

// The key line names a tuning as the window does: a custom tuning that
// equals a named one is that tuning, in the SVG sheet and the HTML sheet.
TEST(ChartDocument, TheTuningIsNamedAsInTheWindow) {
  // A custom tuning overrides the named one even while the name still says E Standard. Lowering S6
  // to 38 gives the pitches of Drop D, while 63 on S1 matches no named tuning.
  const struct {
    const char* tuning;
    std::optional<fret::OpenPitches> custom;
    const char* name;
  } cases[] = {
      {"E Standard", std::nullopt, "E Standard"},
      {"DADGAD", std::nullopt, "DADGAD"},
      {"E Standard", fret::OpenPitches{40, 45, 50, 55, 59, 64}, "E Standard"},
      {"E Standard", fret::OpenPitches{38, 45, 50, 55, 59, 64}, "Drop D"},
      {"E Standard", fret::OpenPitches{40, 45, 50, 55, 59, 63}, "Custom tuning"},
  };
  for (const auto& c : cases) {
    Document d;
    d.tuning = c.tuning;
    d.custom_tuning = c.custom;
    d.steps = {step(std::nullopt, "x x 2 2 1 x")}; // notes: right under any tuning
    for (const ExportFormat format : {ExportFormat::SvgDiagrams, ExportFormat::PracticeSheet}) {
      ExportOptions options;
      options.format = format;
      auto sheet = charts::render_chart_document(d, options);
      ASSERT_TRUE(sheet.has_value()) << sheet.error();
      // The character or tag after the name is part of the search, so a longer name with the same
      // start would not pass.
      EXPECT_TRUE(has(*sheet, std::string(" time(s) \u00B7 ") + c.name + (format == ExportFormat::PracticeSheet ? "</p>" : ";")))
          << c.name;
    }
  }
}

// Without a cursor the draft prints as step 1 with the length from the options, 3 beats. Once step
// 2 is selected, the card takes that step's number, 3, for both its position and its source.
TEST(ChartDocument, CurrentScopeUsesTheDraft) {
  Document d = four_steps();
  d.draft = make_shape("D", frets("x x 0 2 3 2"));
  ExportOptions options;
  options.scope = ExportScope::Current;
  options.format = ExportFormat::SvgDiagrams;
  options.beats = 3;
  auto sketch = charts::render_chart_document(d, options);
  ASSERT_TRUE(sketch.has_value()) << sketch.error();
  // This also proves that a single card was drawn, since the source-step attribute does not
  // contain the searched text.
  EXPECT_EQ(count(*sketch, "data-step="), 1u);
  EXPECT_TRUE(has(*sketch, "<g data-step=\"1\" data-degree=\"II\""));
  EXPECT_TRUE(has(*sketch, "data-source-step=\"sketch\""));
  EXPECT_TRUE(has(*sketch, "Degree II \u00B7 3 beats"));
  EXPECT_TRUE(has(*sketch, "data-chart-scope=\"current\""));

  d.select_step(2);
  auto selected = charts::render_chart_document(d, options);
  ASSERT_TRUE(selected.has_value()) << selected.error();
  EXPECT_TRUE(has(*selected, "<g data-step=\"3\""));
  EXPECT_TRUE(has(*selected, "data-source-step=\"3\""));
}

// One step without frets is enough to refuse the whole sheet. An invalid document is refused too,
// and the caller gets the text of its own validation error.
TEST(ChartDocument, RefusesUnplacedStepsAndInvalidDocuments) {
  Document d = four_steps();
  d.steps[1].shape.frets.reset();
  auto r = charts::render_chart_document(d, ExportOptions{});
  ASSERT_FALSE(r.has_value());
  Document bad = four_steps();
  bad.bpm = 1000;
  auto invalid = charts::render_chart_document(bad, ExportOptions{});
  ASSERT_FALSE(invalid.has_value());
  EXPECT_EQ(invalid.error(), bad.validate().error().text);
}

}  // namespace
