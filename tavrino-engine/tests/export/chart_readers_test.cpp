// The chart exports read by programs that share no code with ours: lxml and
// html5lib parse them, rsvg-convert and a headless browser draw them.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "domain/fixture.hpp"
#include "engine/domain/model/document.hpp"
#include "engine/service/export/charts.hpp"
#include "preferences/temp_folder.hpp"
#include "test_support/command.hpp"

namespace {

using namespace engine::domain::testing;
namespace charts = engine::exports::charts;
using engine::domain::Document;
using engine::exports::ExportFormat;
using engine::exports::ExportOptions;
using engine::exports::ExportScope;
using test_support::run_command;

const std::string kReaders = TAVRINO_SOURCE_DIR "/tavrino-engine/tests/export/readers.py";

std::string reader(const char* what, const std::filesystem::path& file) {
  return run_command("/usr/bin/python3 '" + kReaders + "' " + what + " '" + file.string() + "' 2>&1");
}

// The number of pixels of a PNG that differ from its first (background) pixel.
long ink(const std::filesystem::path& png) {
  const std::string count = reader("ink", png);
  char* end = nullptr;
  const long n = std::strtol(count.c_str(), &end, 10);
  EXPECT_TRUE(end != count.c_str() && *end == '\n') << count;
  return n;
}

// Four cards, with ties that carry from the last step back into the first.
Document chart_progression() {
  Document d;
  d.steps = {step("G", "3 2 0 0 0 3"), step("Em", "0 2 2 0 0 0"), step("F", "1 3 3 2 1 1"),
             step("G7", "3 2 0 0 0 1")};
  d.wrap_ties[0] = true;
  d.steps[0].performance = {T, R, R, R, R, R};
  return d;
}

TEST(ChartReaders, SvgSheetsParseAsXmlAndDraw) {
  if (std::system("command -v rsvg-convert >/dev/null") != 0) GTEST_FAIL() << "scripts/install-deps.sh installs librsvg2-bin";
  engine_test::TempFolder folder;
  struct Case {
    const char* name;
    ExportScope scope;
    const char* title;
  };
  const Case cases[] = {{"progression", ExportScope::Progression, "Four chords & a <tie>"},
                        {"current", ExportScope::Current, "\"Sketch\" \u00B7 \u5C31\u7EEA"},
                        {"long-title", ExportScope::Progression, "A title long enough to wrap onto a second line of the sheet"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Document d = chart_progression();
    d.draft = make_shape("D", frets("x x 0 2 3 2"));
    ExportOptions options;
    options.format = ExportFormat::SvgDiagrams;
    options.scope = c.scope;
    options.title = c.title;
    auto sheet = charts::render_chart_document(d, options);
    ASSERT_TRUE(sheet.has_value()) << sheet.error();
    const auto svg = folder / (std::string(c.name) + ".svg");
    const auto png = folder / (std::string(c.name) + ".png");
    engine_test::write_file(svg, *sheet);
    EXPECT_EQ(reader("xml", svg), "ok\n");
    const std::string drawn = run_command("rsvg-convert --background-color=white --zoom=0.5 -o '" + png.string() +
                                          "' '" + svg.string() + "' 2>&1 && echo drawn");
    ASSERT_EQ(drawn, "drawn\n");
    EXPECT_GT(ink(png), 2000);
  }
}

TEST(ChartReaders, PracticeSheetParsesStrictlyAndDrawsItsTitleAsText) {
  if (std::system("command -v chromium >/dev/null") != 0) GTEST_FAIL() << "scripts/install-deps.sh installs chromium";
  engine_test::TempFolder folder;
  ExportOptions options;
  options.format = ExportFormat::PracticeSheet;
  options.title = "Ties <b>across</b> & \"returns\"";
  options.repeats = 2;
  auto sheet = charts::render_chart_document(chart_progression(), options);
  ASSERT_TRUE(sheet.has_value()) << sheet.error();
  const auto html = folder / "practice-sheet.html";
  engine_test::write_file(html, *sheet);
  EXPECT_EQ(reader("html", html), "ok\n");

  // The browser keeps its profile in the test's folder; its log goes nowhere.
  const std::string browser = "timeout 120 chromium --headless --no-sandbox --disable-gpu --no-first-run "
                              "--user-data-dir='" + (folder / "profile").string() + "' --window-size=800,1000 ";
  const std::filesystem::path shot = std::filesystem::path(TAVRINO_BINARY_DIR) / "tavrino-engine" / "practice-sheet.png";
  std::filesystem::remove(shot);
  (void)run_command(browser + "--screenshot='" + shot.string() + "' 'file://" + html.string() + "' >/dev/null 2>&1");
  ASSERT_TRUE(std::filesystem::exists(shot));
  EXPECT_GT(ink(shot), 5000);

  // The title's markup characters stay text: the drawn document has the
  // heading with them escaped and no element made of them.
  const std::string dom = run_command(browser + "--dump-dom 'file://" + html.string() + "' 2>/dev/null");
  EXPECT_NE(dom.find("<h1>Ties &lt;b&gt;across&lt;/b&gt; &amp; \"returns\"</h1>"), std::string::npos) << dom;
  EXPECT_EQ(dom.find("<b>"), std::string::npos);
  EXPECT_NE(dom.find("<title>Ties &lt;b&gt;across&lt;/b&gt; &amp; \"returns\"</title>"), std::string::npos);
}

} // namespace
