/*
 * Runs the smoke suite and checks both the report it returns and the files it leaves in the output
 * folder. FakePoints replaces the three evidence steps, which the runner calls in the order a, b,
 * c with one shared report, so the folder rule, the file budget, the size limit and the stop on
 * failure can be tested without rendering audio. The last two tests use the built-in evidence
 * steps instead. Each successful run needs a fresh TempFolder, because the runner refuses a folder
 * that already holds anything.
 */
#include "engine/service/acceptance/runner.hpp"

#include <gtest/gtest.h>

#include <array>
#include <string_view>

#include "../preferences/temp_folder.hpp"
#include "engine/service/acceptance/artifacts.hpp"

namespace engine::acceptance {
namespace {

using engine_test::read_file;
using engine_test::TempFolder;

// The report members that evidence steps supply; the runner adds the other 13 of the 31.
// FakePoints addresses this list by index in three blocks of six, so a new name also means
// changing those ranges and the expected member count.
constexpr std::array<std::string_view, 18> kEvidenceMembers = {
    "composition",    "compositionFile",    "extendedHarmonyPeak",   "extendedHarmonyRender", "guitarPcm",
    "guitarPcmFile",  "musicalConstraints", "musicalConstraintsFile", "openDTuningAllOpen",    "phrase",
    "phraseFile",     "physicalGuitarPcm",  "physicalGuitarPcmFile",  "physicalStrings",       "physicalStringsFile",
    "renders",        "stringPerformance",  "stringPerformanceFile"};

// Stores placeholder members at the three points, optionally failing at one
// or padding a member so that the report reaches a chosen size.
class FakePoints final : public EvidencePoints {
public:
  // Zero matches none of the point letters, so by default no point fails.
  char fail_at = 0;
  std::size_t padding = 0;
  // Each point adds its letter before doing anything else, so a failing point is recorded too. An
  // empty list proves that the runner stopped before the evidence began.
  std::vector<char> calls;

  std::expected<void, std::string> point_a(const std::filesystem::path& output, const domain::Document& basic,
                                           json::Value& report) override {
    calls.push_back('a');
    if (basic.steps.size() != 4) return std::unexpected(std::string("basic document expected"));
    // Puts one real file in the folder between the runner's own writes. The budget test counts it,
    // and the failure test uses it to show that earlier output stays.
    if (auto written = artifacts::write_json_artifact(output / "phrase.json", json::Value::object()); !written) {
      return written;
    }
    return store(report, 0, 6, 'a');
  }
  std::expected<void, std::string> point_b(const std::filesystem::path&, const domain::Document& extended,
                                           json::Value& report) override {
    calls.push_back('b');
    if (!extended.steps.empty() && extended.steps[0].shape.chord != "Cmaj9") {
      return std::unexpected(std::string("extended document expected"));
    }
    return store(report, 6, 12, 'b');
  }
  std::expected<void, std::string> point_c(const std::filesystem::path&, const domain::Document&,
                                           json::Value& report) override {
    calls.push_back('c');
    // Replaces the null that point b stored under this name. With no padding the value is an empty
    // string, and each further x adds exactly one byte to the written report, which lets a test
    // pick the file size.
    report["phraseFile"] = json::Value(std::string(padding, 'x'));
    return store(report, 12, 18, 'c');
  }

private:
  // Fills the half-open range from..to with nulls. The failure check comes first, so a failing
  // point stores nothing here, and members that already have a value are left alone.
  std::expected<void, std::string> store(json::Value& report, std::size_t from, std::size_t to, char point) {
    if (fail_at == point) return std::unexpected(std::string("Point ") + point + " failed");
    for (std::size_t i = from; i < to; ++i) {
      if (!report.find(kEvidenceMembers[i])) report[kEvidenceMembers[i]] = json::Value(nullptr);
    }
    return {};
  }
};

// The two members the runner reads out of receipts: present, or null.
TEST(AcceptanceRunner, OpenDTuningAllOpenIsNullWithoutOpenD) {
  const auto parsed = [](const char* text) { return json::parse_value(text).value; };
  // Only an object at both levels with allOpen present gives a value. A missing member, an array
  // in place of an object, or a plain true all give null rather than an error, so a receipt of
  // another shape still yields a report.
  const struct {
    const char* constraints;
    const char* all_open;
  } cases[] = {
      {R"({"openD":{"allOpen":true,"search":{}}})", "true"},
      {R"({"openD":{"allOpen":false}})", "false"},
      {R"({"rootless":{}})", "null"},
      {R"({"openD":{"search":{}}})", "null"},
      {R"({"openD":[{"allOpen":true}]})", "null"},
      {R"({"openD":true})", "null"},
      {R"([{"openD":{"allOpen":true}}])", "null"},
      {"null", "null"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json::to_compact(open_d_tuning_all_open(parsed(c.constraints))), c.all_open) << c.constraints;
  }
  EXPECT_EQ(json::to_compact(report_member(parsed(R"({"peak":0.5})"), "peak")), "0.5");
  EXPECT_EQ(json::to_compact(report_member(parsed(R"({"rms":0.5})"), "peak")), "null");
  // A receipt that is a bare number has no members, and asking for one also gives null.
  EXPECT_EQ(json::to_compact(report_member(parsed("0.5"), "peak")), "null");
}

TEST(AcceptanceRunner, RefusesAnythingButAnExistingEmptyFolder) {
  TempFolder folder;
  engine_test::write_file(folder / "file", "x");
  std::filesystem::create_directory(folder / "holder");
  std::filesystem::create_directory(folder / "holder" / "empty");
  // The three refusals share one message. The holder folder contains nothing but an empty
  // subfolder, which is enough to make it count as not empty.
  for (const auto& path : {folder / "missing", folder / "file", folder / "holder"}) {
    FakePoints points;
    auto run = run_smoke_suite(path, points);
    ASSERT_FALSE(run) << path;
    EXPECT_EQ(run.error(), kOutputNotEmptyText);
    EXPECT_TRUE(points.calls.empty());
  }
  // The refusal has no side effects: the missing folder is not created, and the holder still has
  // its single entry.
  EXPECT_FALSE(std::filesystem::exists(folder / "missing"));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder / "holder"), {}), 1);
  EXPECT_TRUE(std::filesystem::is_empty(folder / "holder" / "empty"));
}

TEST(AcceptanceRunner, ReportWithFakeEvidence) {
  TempFolder folder;
  FakePoints points;
  auto report = run_smoke_suite(folder.path(), points);
  ASSERT_TRUE(report) << report.error();
  EXPECT_EQ(points.calls, (std::vector<char>{'a', 'b', 'c'}));
  const auto& members = report->as_object();
  // 18 evidence members plus 13 from the runner. The exact count catches a member that was added
  // or dropped without this test being told.
  ASSERT_EQ(members.size(), 31u);
  EXPECT_EQ(members.begin()->first, "artifactBudget");
  EXPECT_EQ(members.rbegin()->first, "version");
  EXPECT_EQ(*report->find("harmonicTargetCount"), json::Value(std::uint64_t{972}));
  EXPECT_EQ(*report->find("defaultSearchMaxFret"), json::Value(std::uint64_t{24}));
  EXPECT_EQ(*report->find("healthy"), json::Value(true));
  EXPECT_EQ(*report->find("projectRoundtrip"), json::Value(true));
  EXPECT_EQ(*report->find("auditoryAcceptance"), json::Value(false));
  EXPECT_EQ(report->find("schema")->as_string(), "tavrino.acceptance-smoke.v1");
  EXPECT_EQ(report->find("version")->as_string(), "0.2.2");
  for (const char* key : {"basicCandidates", "extendedCandidates", "extendedHarmonyShapes"}) {
    EXPECT_EQ(report->find(key)->as_array().size(), 4u) << key;
  }
  const json::Value& shape = report->find("extendedHarmonyShapes")->as_array()[3];
  EXPECT_EQ(shape.find("chord")->as_string(), "Fmaj9#11");
  EXPECT_EQ(shape.find("frets")->as_array().size(), 6u);

  const json::Value& budget = *report->find("artifactBudget");
  EXPECT_EQ(*budget.find("reservedFiles"), json::Value(std::uint64_t{1}));
  // One file and 1048576 bytes (1024 * 1024) are set aside for the report itself, which cannot
  // count its own size while it is being built. The same number is the largest report size
  // accepted further down.
  EXPECT_EQ(*budget.find("reservedBytes"), json::Value(std::uint64_t{1048576}));
  // Both projects and the point's receipt, not the report itself.
  EXPECT_EQ(*budget.find("filesBeforeFinalReport"), json::Value(std::uint64_t{3}));
  // The sum is taken from the disk after the run, so it also shows that these three files did not
  // change once the budget had been counted.
  const auto expected_bytes = std::filesystem::file_size(folder / "progression.tavrino") +
                              std::filesystem::file_size(folder / "extended-harmony.tavrino") +
                              std::filesystem::file_size(folder / "phrase.json");
  EXPECT_EQ(*budget.find("bytesBeforeFinalReport"), json::Value(std::uint64_t{expected_bytes}));

  const std::string written = read_file(folder / "report.json");
  // The file holds exactly the pretty text, with no extra newline at the end, and parsing it gives
  // back an equal value. The compact form must stay on one line and survive the same round trip.
  EXPECT_EQ(written, json::to_pretty(*report));
  EXPECT_EQ(json::parse_value(written).value, *report);
  const std::string line = json::to_compact(*report);
  EXPECT_EQ(line.find('\n'), std::string::npos);
  EXPECT_EQ(json::parse_value(line).value, *report);
}

TEST(AcceptanceRunner, AFailureKeepsEarlierFilesAndWritesNoReport) {
  TempFolder folder;
  FakePoints points;
  // Point b gets the extended document before its project file is written, so a failure here
  // leaves the first project and the receipt of point a, but no extended project.
  points.fail_at = 'b';
  auto run = run_smoke_suite(folder.path(), points);
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error(), "Point b failed");
  EXPECT_TRUE(std::filesystem::exists(folder / "progression.tavrino"));
  EXPECT_TRUE(std::filesystem::exists(folder / "phrase.json"));
  EXPECT_FALSE(std::filesystem::exists(folder / "extended-harmony.tavrino"));
  EXPECT_FALSE(std::filesystem::exists(folder / "report.json"));
}

TEST(AcceptanceRunner, ReportOfExactlyOneMebibyteIsTheLargestAccepted) {
  // Size of the report without padding. It is measured rather than written down, so the test keeps
  // working when report members change.
  std::size_t base_size = 0;
  {
    TempFolder folder;
    FakePoints points;
    ASSERT_TRUE(run_smoke_suite(folder.path(), points));
    base_size = std::filesystem::file_size(folder / "report.json");
  }
  for (const std::uint64_t target : {std::uint64_t{1048576}, std::uint64_t{1048577}}) {
    TempFolder folder;
    FakePoints points;
    // Padding fills the gap to the target: with a base of 3000 bytes, 1045576 characters give
    // exactly 1048576. The subtraction is unsigned and relies on the plain report being smaller
    // than the limit.
    points.padding = target - base_size;
    auto run = run_smoke_suite(folder.path(), points);
    if (target == 1048576) {
      ASSERT_TRUE(run) << run.error();
      EXPECT_EQ(std::filesystem::file_size(folder / "report.json"), target);
    } else {
      // One byte over the limit fails the run, and the oversized report is not left on disk.
      ASSERT_FALSE(run);
      EXPECT_EQ(run.error(), kReportTooLargeText);
      EXPECT_FALSE(std::filesystem::exists(folder / "report.json"));
    }
  }
}

// The whole sequence on the real search, engine and exports.
TEST(AcceptanceRunner, TheWholeRunFillsEveryReportMember) {
  TempFolder folder;
  // Without a points argument the runner uses its own evidence steps, so this test does the real
  // rendering.
  auto run = run_smoke_suite(folder.path());
  ASSERT_TRUE(run) << run.error();
  json::Value& report = *run;
  for (const char* key : {"composition", "compositionFile", "extendedHarmonyPeak", "extendedHarmonyRender", "guitarPcm",
                          "guitarPcmFile", "musicalConstraints", "musicalConstraintsFile", "openDTuningAllOpen",
                          "phrase", "phraseFile", "physicalGuitarPcm", "physicalGuitarPcmFile", "physicalStrings",
                          "physicalStringsFile", "renders", "stringPerformance", "stringPerformanceFile"}) {
    EXPECT_TRUE(report.as_object().contains(key)) << key;
  }
  const auto& renders = report["renders"].as_array();
  ASSERT_EQ(renders.size(), 2u);
  EXPECT_TRUE(report["openDTuningAllOpen"].as_bool());
  // The peak is copied out of a receipt, and a receipt without that member gives null, so both
  // forms are accepted.
  EXPECT_TRUE(report["extendedHarmonyPeak"].is_double() || report["extendedHarmonyPeak"].is_null());
  for (const char* file : {"report.json", "guitar-pcm.json", "physical-guitar-pcm.json", "musical-constraints.json",
                           "phrase.json", "composition/receipt.json", "string-context/receipt.json",
                           "performance/receipt.json", "strum.wav", "arpeggio.wav", "extended-harmony.wav"}) {
    EXPECT_TRUE(std::filesystem::is_regular_file(folder / file)) << file;
  }
  // The first run filled the folder, so a second run into it is refused instead of overwriting the
  // results.
  auto again = run_smoke_suite(folder.path());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), kOutputNotEmptyText);
}

// A failing sub-suite ends the run: the receipts before it stay, nothing
// after it runs and no report is written.
TEST(AcceptanceRunner, AFailingPhraseEvidenceKeepsTheEarlierReceipts) {
  TempFolder folder;
  // Only the phrase step is replaced; the other evidence is produced for real. The deadline error
  // is returned at once, so the test does not have to wait for it.
  auto points = built_evidence_points([](const std::filesystem::path&, const domain::Document&)
                                          -> std::expected<json::Value, std::string> {
    return std::unexpected(std::string("Offline phrase proposal exceeded its 20-second deadline"));
  });
  auto run = run_smoke_suite(folder.path(), *points);
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error(), "Offline phrase proposal exceeded its 20-second deadline");
  // These receipts are written before the phrase step and the next group after it, so the two
  // lists together pin the order of the run.
  for (const char* file : {"guitar-pcm.json", "physical-guitar-pcm.json", "musical-constraints.json"})
    EXPECT_TRUE(std::filesystem::is_regular_file(folder / file)) << file;
  for (const char* file : {"phrase.json", "composition", "string-context", "performance", "report.json"})
    EXPECT_FALSE(std::filesystem::exists(folder / file)) << file;
}

} // namespace
} // namespace engine::acceptance
