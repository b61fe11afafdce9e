// The string-performance plan: its folder, its order, its prefixes and its
// receipt, with stand-in groups; then once over the suite's own groups.
#include "engine/service/acceptance/string_performance.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../preferences/temp_folder.hpp"
#include "engine/service/acceptance/artifacts.hpp"

namespace engine::acceptance::plan {
namespace {

std::vector<std::string> calls;
std::string failing;

// The call is recorded before the folder check and the planned failure, so a failing group still
// counts. The record carries the group's own name, which lets the receipt test see where each
// result was filed.
std::expected<json::Value, std::string> group(const char* name, const std::filesystem::path& folder) {
  calls.emplace_back(name);
  if (std::filesystem::path(folder).filename() != "performance") return std::unexpected(std::string("wrong folder"));
  if (failing == name) return std::unexpected(std::string(name) + " failed");
  json::Value record = json::Value::object();
  record["group"] = name;
  return record;
}

// The initialisers are positional and must follow the field order of Groups. Reordering those
// fields would silently attach a name to another group, for example "loops", which belongs to
// wrapped_loop.
Groups stand_ins() {
  return Groups{
      [](const std::filesystem::path& f) { return group("matrix", f); },
      [](const std::filesystem::path& f) { return group("finite", f); },
      [](const std::filesystem::path& f) { return group("loops", f); },
      [](const std::filesystem::path& f) { return group("unison", f); },
      [](const std::filesystem::path& f) { return group("order", f); },
  };
}

class StringPerformancePlan : public ::testing::Test {
protected:
  void SetUp() override {
    calls.clear();
    failing.clear();
  }
  engine_test::TempFolder output;
};

// The expected keys are in alphabetical order, the order in which the object is iterated, so this
// list isn't the order of execution. The calls vector checks that separately.
TEST_F(StringPerformancePlan, ReceiptHasItsThirteenMembers) {
  auto receipt = run_string_performance_evidence(output.path(), stand_ins());
  ASSERT_TRUE(receipt) << receipt.error();
  EXPECT_EQ(calls, (std::vector<std::string>{"matrix", "finite", "loops", "unison", "order"}));
  const auto& members = receipt->as_object();
  std::vector<std::string> keys;
  for (const auto& [key, value] : members) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"currentAndUnison", "deviceOpened", "filesRoot", "finiteDeliveries",
                                            "liveStream", "loopProbes", "matrix", "midiControlOrder", "nativeUi",
                                            "schema", "scope", "subjectiveListening", "wavFormatChange"}));
  for (const char* flag : {"deviceOpened", "liveStream", "nativeUi", "subjectiveListening"}) {
    // The type is tested as well as the value, so a null or a number in place of false doesn't
    // pass.
    EXPECT_TRUE(members.at(flag).is_bool() && !members.at(flag).as_bool()) << flag;
  }
  EXPECT_EQ(members.at("schema").as_string(), "tavrino.string-performance.v1");
  EXPECT_EQ(members.at("filesRoot").as_string(), "performance/");
  EXPECT_EQ(members.at("matrix").as_object().at("group").as_string(), "matrix");
  EXPECT_EQ(members.at("midiControlOrder").as_object().at("group").as_string(), "order");
  EXPECT_EQ(members.at("loopProbes").as_object().at("group").as_string(), "loops");
  // The file on disk must be the text of the very receipt that was returned.
  EXPECT_EQ(engine_test::read_file(output / "performance" / "receipt.json"), *receipt_text(*receipt));
}

// The call count shows that nothing runs after the failing group: when "loops" fails, three calls
// have been made. The last group's error passes through without a prefix. The folder exists by
// then, but the receipt is missing, so its presence marks a plan that reached the end.
TEST_F(StringPerformancePlan, FirstFailureEndsThePlanWithItsPrefix) {
  const struct {
    const char* group;
    const char* text;
    std::size_t calls;
  } cases[] = {
      {"matrix", "Performance matrix: matrix failed", 1},
      {"finite", "Performance finite deliveries: finite failed", 2},
      {"loops", "Performance loops: loops failed", 3},
      {"unison", "Performance isolated/unison: unison failed", 4},
      {"order", "order failed", 5},
  };
  for (const auto& c : cases) {
    // The plan refuses an existing "performance" folder, so reusing one output would make the
    // second case fail for the wrong reason.
    engine_test::TempFolder folder;
    calls.clear();
    failing = c.group;
    auto receipt = run_string_performance_evidence(folder.path(), stand_ins());
    ASSERT_FALSE(receipt) << c.group;
    EXPECT_EQ(receipt.error(), c.text);
    EXPECT_EQ(calls.size(), c.calls);
    EXPECT_TRUE(std::filesystem::is_directory(folder / "performance"));
    EXPECT_FALSE(std::filesystem::exists(folder / "performance" / "receipt.json"));
  }
}

// The plan creates one folder level and no parents. Both refusals come before the first group
// runs, which the empty call list confirms.
TEST_F(StringPerformancePlan, FolderMustBeNewAndItsParentMustExist) {
  std::filesystem::create_directory(output / "performance");
  auto existing = run_string_performance_evidence(output.path(), stand_ins());
  ASSERT_FALSE(existing);
  EXPECT_EQ(existing.error(), "File exists (os error 17)");
  auto missing = run_string_performance_evidence(output / "absent", stand_ins());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
  EXPECT_TRUE(calls.empty());
}

TEST_F(StringPerformancePlan, MissingGroupSaysSo) {
  Groups groups = stand_ins();
  // An empty function must be reported as an ordinary error with the loop prefix. Calling it would
  // throw instead.
  groups.wrapped_loop = nullptr;
  auto receipt = run_string_performance_evidence(output.path(), groups);
  ASSERT_FALSE(receipt);
  EXPECT_EQ(receipt.error(), "Performance loops: String-performance group is not available yet");
}

// The whole sub-suite on the real engine and exporters.
TEST_F(StringPerformancePlan, SuiteGroupsPass) {
  auto receipt = run_string_performance_evidence(output.path());
  ASSERT_TRUE(receipt) << receipt.error();
  EXPECT_EQ(receipt->as_object().size(), 13u);
  for (const char* file : {"receipt.json", "matrix.json", "midi-controller-order.mid", "single-tie.wav",
                           "reentrant-unison-independent-choke.mid", "invalid-whole-current-input.json"}) {
    EXPECT_TRUE(std::filesystem::is_regular_file(output / "performance" / file)) << file;
  }
  // The refused input leaves its JSON record, listed above, but must not leave any audio under
  // this name.
  EXPECT_FALSE(std::filesystem::exists(output / "performance" / "invalid-whole-current.wav"));
  ArtifactTally tally;
  // The scan starts at the output root, above the "performance" folder, so the total is measured
  // over the whole output and compared with the limit on files.
  ASSERT_TRUE(ArtifactBudget::scan(output.path(), 0, tally));
  EXPECT_LE(tally.files, kMaxArtifactFiles);
}

} // namespace
} // namespace engine::acceptance::plan
