// Phrase evidence on the real search worker.
#include "engine/service/acceptance/phrase.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string_view>
#include <thread>

#include "../audio/audio_fixture.hpp"
#include "../preferences/temp_folder.hpp"
#include "engine/domain/model/fixtures.hpp"
#include "engine/service/acceptance/fixtures.hpp"
#include "engine/service/search/service.hpp"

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
  // If the search keeps every shape there is no edit to undo, so the flag must be false exactly
  // when no step changed.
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
  // The gate is held by reference and shared with the worker's hook, so it must outlive the clock.
  explicit DeadlineClock(std::atomic<bool>& gate) : gate_(gate) {}
  TimePoint now() const override {
    if (reads_++ == 0) return start_;
    // The store has to come before the notify: a thread in wait(false) returns only once it finds
    // the value changed, and otherwise goes back to sleep.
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
  // The worker is held while the gate is false, so no proposal can arrive before the clock reports
  // a time past the deadline. That makes the outcome independent of how fast the search runs.
  hooks.before_wait = [&gate] { gate.wait(false); };
  int pauses = 0;
  auto receipt = run_phrase_evidence(folder.path(), document, PhraseTiming{&clock, [&] { ++pauses; }, hooks});
  ASSERT_FALSE(receipt);
  EXPECT_EQ(receipt.error(), kDeadlineExceeded);
  // The two reads are the submission time and the first look at the deadline, which has passed by
  // then, so the poll ends before it pauses once. The opening document is already on disk at that
  // point, the resulting one is not.
  EXPECT_EQ(clock.reads_, 2);
  EXPECT_EQ(pauses, 0);
  EXPECT_TRUE(std::filesystem::exists(folder / "phrase-before.tavrino"));
  EXPECT_FALSE(std::filesystem::exists(folder / "phrase-after.tavrino"));
}

}  // namespace
}  // namespace engine::acceptance::phrase

namespace engine::acceptance::phrase {
namespace {

// The basic progression with step 1 locked, as the sub-suite compares it.
domain::Document locked_progression() {
  domain::Model model;
  EXPECT_TRUE(model.open_document(basic_progression()));
  // The step is selected first because the draft intent is set for the selected step. The intent
  // is copied, changed and handed back, so the lock goes in through the model and not by writing
  // to its document.
  model.select_step(1);
  domain::VoicingIntent locked = model.document().steps[1].intent;
  locked.keep_shape = true;
  EXPECT_TRUE(model.set_draft_intent(locked));
  return model.document();
}

SearchOptions phrase_window() {
  SearchOptions options;
  options.first = 0;
  options.last = 5;
  return options;
}

// Runs the search on the calling thread, without the worker, so the checks below have a real
// proposal to start from.
search::PhraseArrangement proposal_for(const domain::Document& before) {
  auto proposal = search::run::arrange_phrase(before, phrase_window(), false, fret::CancelCheck());
  EXPECT_TRUE(proposal) << proposal.error();
  return std::move(*proposal);
}

// A null text means that success is expected; otherwise the error must match exactly. A failed
// ASSERT leaves just this helper, so a table loop still goes on to its next row.
template <typename T>
void expect_text(const std::expected<T, std::string>& result, const char* text, const char* name) {
  if (!text) {
    EXPECT_TRUE(result) << name << ": " << result.error();
    return;
  }
  ASSERT_FALSE(result) << name;
  EXPECT_EQ(result.error(), text) << name;
}

TEST(PhraseEvidence, ProgressionsShorterThanTwoStepsAreRefusedBeforeAnyFile) {
  engine_test::TempFolder folder;
  domain::Document one = basic_progression();
  one.steps.resize(1);
  one.cursor.reset();
  auto receipt = run_phrase_evidence(folder.path(), one, PhraseTiming{nullptr, [] {}, {}});
  ASSERT_FALSE(receipt);
  EXPECT_EQ(receipt.error(), kNeedsTwoSteps);
  EXPECT_TRUE(std::filesystem::is_empty(folder.path()));
}

// Each check of the proposal and of its apply, from a proposal bent in the
// one way the check guards against.
TEST(PhraseEvidence, EveryCheckRefusesWhatItGuards) {
  const domain::Document before = locked_progression();
  const search::PhraseArrangement good = proposal_for(before);
  // Some of the rows below read the total through p.current, so it must be present before a copy
  // is bent.
  ASSERT_TRUE(good.current);
  const auto bent = [&](auto change) {
    search::PhraseArrangement p = good;
    change(p);
    return p;
  };
  // The proposal is consistent in itself but starts from a document one bpm faster.
  // check_stale_apply expects a refusal on a faster copy, where this one fits and gets applied,
  // hence kStaleApplied. A model at the original tempo refuses it instead.
  const search::PhraseArrangement stale = bent([](search::PhraseArrangement& p) {
    p.before.bpm += 1;
    p.after = p.before;
  });
  domain::Document moved = before;
  moved.steps[0].shape.frets = audio::testing::frets("x35553");
  // Each copy differs from the original in one place outside the steps, so the draft, its intent
  // and the library are each shown to be compared.
  domain::Document other_draft = before, other_intent = before, other_library = before;
  other_draft.draft.chord = "Dm";
  other_intent.draft_intent.omitted_intervals = {0};
  other_library.library.push_back(domain::SavedShape{1, "Saved while comparing"});

  // The results are computed while the table is built, and a null text marks an accepted case. Two
  // rows frame the cost rule: a total equal to the current one passes, one more fails. With a
  // single step left, the locked step at index 1 no longer exists, which must count as a change
  // and not be read.
  const struct {
    const char* name;
    std::expected<void, std::string> result;
    const char* text;
  } cases[] = {
      {"the real proposal", check_proposal(good, before), nullptr},
      {"no current comparison", check_proposal(bent([](auto& p) { p.current.reset(); }), before),
       kLostCurrentComparison},
      {"costlier", check_proposal(bent([](auto& p) { p.proposed.total = p.current->total + 1; }), before),
       kObjectiveWorse},
      {"as costly", check_proposal(bent([](auto& p) { p.proposed.total = p.current->total; }), before), nullptr},
      {"locked step lengthened", check_proposal(bent([](auto& p) { p.after.steps[1].beats += 1; }), before),
       kLockedStepChanged},
      {"locked step missing", check_proposal(bent([](auto& p) { p.after.steps.resize(1); }), before),
       kLockedStepChanged},
      {"applied as proposed", check_applied(good, good.after), nullptr},
      {"applied otherwise", check_applied(good, moved), kApplyDiffers},
      {"stale refused", check_stale_apply(before, good), nullptr},
      {"proposal made for the faster copy", check_stale_apply(before, stale), kStaleApplied},
      {"parallel edit kept", check_parallel_edit(before, good), nullptr},
      {"draft overwritten", check_detached_kept(before, other_draft), kDetachedOverwritten},
      {"intent overwritten", check_detached_kept(before, other_intent), kDetachedOverwritten},
      {"library overwritten", check_detached_kept(before, other_library), kDetachedOverwritten},
      {"reloaded unchanged", check_reloaded(before, before), nullptr},
      {"reloaded otherwise", check_reloaded(before, moved), kRoundtripChanged},
  };
  for (const auto& c : cases) expect_text(c.result, c.text, c.name);

  // A refused parallel apply gives the model's own text.
  const auto refused = check_parallel_edit(before, stale);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "The progression changed; compare a fresh voice-leading proposal");
}

// One undo and one redo must switch between the two phrases exactly; a model
// whose history holds anything else fails.
TEST(PhraseEvidence, UndoAndRedoMustSwitchExactlyBetweenThePhrases) {
  const domain::Document before = locked_progression();
  domain::Document applied = before;
  applied.steps[0].shape.frets = audio::testing::frets("x35553");
  // A tempo edit adds 1 to the bpm and can be undone on its own, so the number of edits decides
  // where a single undo ends up.
  const auto model_with = [&](int tempo_edits) {
    domain::Model model;
    EXPECT_TRUE(model.open_document(before));
    for (int i = 0; i < tempo_edits; ++i) model.bump_tempo_fixture();
    return model;
  };
  {
    domain::Model two_edits = model_with(2);
    // One undo takes bpm + 2 back to bpm + 1, which is not the document before the phrase.
    expect_text(check_undo_redo(two_edits, before, applied), kUndoMissed, "two edits since the phrase");
  }
  {
    domain::Model other_edit = model_with(1);
    // Here the undo does reach the earlier document, but the redo brings back bpm + 1 with the old
    // shapes instead of the applied phrase.
    expect_text(check_undo_redo(other_edit, before, applied), kRedoMissed, "redo gives another document");
  }
  {
    // Nothing changed: the history is left alone.
    domain::Model untouched = model_with(1);
    auto changed = check_undo_redo(untouched, before, before);
    ASSERT_TRUE(changed) << changed.error();
    EXPECT_EQ(*changed, 0u);
    EXPECT_EQ(untouched.document().bpm, before.bpm + 1);
  }
  {
    domain::Model real;
    ASSERT_TRUE(real.open_document(before));
    const search::PhraseArrangement proposal = proposal_for(before);
    // The proposal's own starting document is passed along so that the model can refuse it when
    // its progression has moved on. Here both come from the same document, so it is accepted.
    ASSERT_TRUE(real.apply_arrangement(proposal.before, proposal.after));
    const domain::Document after = real.document();
    auto changed = check_undo_redo(real, before, after);
    ASSERT_TRUE(changed) << changed.error();
    // The number of changed steps depends on what the search finds, so it is counted from the two
    // documents rather than written out.
    EXPECT_EQ(*changed, count_changed_steps(before.steps, after.steps));
  }
}

// The poll gives the worker's failure text unchanged and refuses an outcome
// of another kind of job.
TEST(PhraseEvidence, TheWorkerAnswersWithAnArrangementOnly) {
  const domain::Document before = locked_progression();
  const base::SteadyClock clock;
  const auto pause = [] { std::this_thread::yield(); };
  // A deadline an hour away keeps the timeout out of this test, so each answer comes from the
  // worker.
  const auto deadline = clock.now() + std::chrono::hours(1);

  search::SearchService service = search::SearchService::start();
  // A shape search is a job the service accepts, but its outcome holds no arrangement, so the poll
  // must name the wrong kind rather than go on waiting.
  service.submit(before, phrase_window(), search::SearchJob::ShapeSearch);
  auto shapes = await_proposal(service, clock, pause, deadline);
  ASSERT_FALSE(shapes);
  EXPECT_EQ(shapes.error(), kWrongJobKind);

  domain::Document empty;
  // The expected text is taken from the same search run directly on the empty document, so the
  // test does not depend on its wording.
  const auto direct = search::run::arrange_phrase(empty, phrase_window(), false, fret::CancelCheck());
  ASSERT_FALSE(direct);
  service.submit(empty, phrase_window(), search::arrange_phrase_job(false));
  auto failed = await_proposal(service, clock, pause, deadline);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), direct.error());

  // The same service takes this job after the two refused answers, so neither may leave it stuck.
  // The arrangement carries the document it was made from, which a later apply is checked against.
  service.submit(before, phrase_window(), search::arrange_phrase_job(false));
  auto arranged = await_proposal(service, clock, pause, deadline);
  ASSERT_TRUE(arranged) << arranged.error();
  EXPECT_EQ(arranged->before, before);
}

}  // namespace
}  // namespace engine::acceptance::phrase
