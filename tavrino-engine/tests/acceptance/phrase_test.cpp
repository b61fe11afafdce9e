// Phrase evidence on the real search worker.
#include "engine/service/acceptance/phrase.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string_view>

#include "../preferences/temp_folder.hpp"
#include "engine/service/acceptance/fixtures.hpp"

namespace engine::acceptance::phrase {
namespace {

domain::Document basic_progression() {
  const std::string_view chords[] = {"C", "G", "Am", "F"};
  auto pipeline = fixtures::candidate_pipeline(chords);
  EXPECT_TRUE(pipeline) << pipeline.error();
  return pipeline->model.document();
}

TEST(PhraseEvidence, ProposalIsAppliedAtomicallyAndKept) {
  engine_test::TempFolder folder;
  const domain::Document document = basic_progression();
  auto receipt = run_phrase_evidence(folder.path(), document, PhraseTiming{nullptr, [] {}, {}});
  ASSERT_TRUE(receipt) << receipt.error();
  EXPECT_EQ((*receipt)["lockedStep"].as_uint(), 1u);
  EXPECT_EQ((*receipt)["steps"].as_uint(), 4u);
  EXPECT_LE((*receipt)["proposedCost"].as_uint(), (*receipt)["currentCost"].as_uint());
  EXPECT_TRUE((*receipt)["staleApplyRejectedAtomically"].as_bool());
  EXPECT_TRUE((*receipt)["parallelDraftAndLibraryPreserved"].as_bool());
  EXPECT_EQ((*receipt)["singleUndoRedoVerified"].as_bool(), (*receipt)["changedStepCount"].as_uint() != 0);
  EXPECT_EQ((*receipt)["connections"].as_array().size(), 3u);
  for (const char* file : {"phrase-before.tavrino", "phrase-after.tavrino", "phrase-after.wav",
                           "phrase-after.trace.json"}) {
    EXPECT_TRUE(std::filesystem::exists(folder / file)) << file;
  }
}

// Reads the submission time first, then a time past the deadline; the second
// read also lets the held worker go, so the service can join it.
class DeadlineClock final : public base::Clock {
public:
  explicit DeadlineClock(std::atomic<bool>& gate) : gate_(gate) {}
  TimePoint now() const override {
    if (reads_++ == 0) return start_;
    gate_.store(true);
    gate_.notify_all();
    return start_ + std::chrono::seconds(21);
  }
  mutable int reads_ = 0;

private:
  std::atomic<bool>& gate_;
  TimePoint start_{};
};

TEST(PhraseEvidence, DeadlineCancelsAndJoins) {
  engine_test::TempFolder folder;
  const domain::Document document = basic_progression();
  std::atomic<bool> gate{false};
  DeadlineClock clock(gate);
  LatestWorkerHooks hooks;
  hooks.before_wait = [&gate] { gate.wait(false); };
  int pauses = 0;
  auto receipt = run_phrase_evidence(folder.path(), document, PhraseTiming{&clock, [&] { ++pauses; }, hooks});
  ASSERT_FALSE(receipt);
  EXPECT_EQ(receipt.error(), kDeadlineExceeded);
  EXPECT_EQ(clock.reads_, 2);
  EXPECT_EQ(pauses, 0);
  EXPECT_TRUE(std::filesystem::exists(folder / "phrase-before.tavrino"));
  EXPECT_FALSE(std::filesystem::exists(folder / "phrase-after.tavrino"));
}

}  // namespace
}  // namespace engine::acceptance::phrase
