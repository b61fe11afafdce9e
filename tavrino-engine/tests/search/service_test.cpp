/*
 * Checks that the search service delivers the latest job's outcome and drops superseded or
 * cancelled ones. Most tests hold the real worker thread at a chosen point through hooks, submit
 * or cancel meanwhile, then open the gate and wait on counters instead of sleeping. Outcomes come
 * back through poll after a repaint request. The last test skips the thread and runs a request
 * directly with a stale token.
 */
#include "engine/service/search/service.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "signal.hpp"

namespace engine::search {
namespace {

using test::Gate;
using test::Signal;

// A service whose worker can be held before its first wait and after the job
// of one generation, and which records the generations it computed.
struct Harness {
  Signal repaints;
  Signal jobs_done;
  Signal passes; // the worker reached the top of its loop
  Gate first_pass;
  Gate after_job;
  // Set this and hold_generation before start(), because the worker reads both without a lock.
  bool hold_first_pass = false;
  // Generations count from 1, so 0 holds no job.
  std::uint64_t hold_generation = 0;
  std::mutex mutex;
  std::vector<std::uint64_t> computed;
  bool first = true;

  SearchService start() {
    LatestWorkerHooks hooks;
    hooks.before_wait = [this] {
      passes.raise();
      // The exchange comes first so that the flag is cleared on the first pass even when nothing
      // is held; later passes never stop here.
      if (std::exchange(first, false) && hold_first_pass) first_pass.pass();
    };
    hooks.after_job = [this](std::uint64_t generation) {
      {
        // The lock ends with this block, before the gate, so generations() can still be called
        // while the worker is held.
        std::lock_guard lock(mutex);
        computed.push_back(generation);
      }
      // Raised before the gate, so a test can wait for the job's end while the worker is still
      // stopped there.
      jobs_done.raise();
      if (generation == hold_generation) after_job.pass();
    };
    // The hooks and the repaint callback keep a pointer to this harness, so it must outlive the
    // service: tests declare it first.
    SearchService service = SearchService::start(std::move(hooks));
    service.set_repaint([this] { repaints.raise(); });
    return service;
  }

  std::vector<std::uint64_t> generations() {
    std::lock_guard lock(mutex);
    return computed;
  }
};

domain::Document with_steps() {
  domain::Document document;
  document.steps.resize(2);
  document.steps[0].shape.chord = "C";
  document.steps[1].shape.chord = "G";
  return document;
}

TEST(SearchService, RunsOnItsNamedThreadAndDeliversAShapeSearch) {
  Harness h;
  SearchService service = h.start();
  EXPECT_EQ(service.thread_name(), "tavrino-search");
  // Read before the submit, so a fast worker's repaint cannot be counted too early and missed.
  const std::uint64_t before = h.repaints.count();
  service.submit(domain::Document{}, SearchOptions{}, SearchJob::ShapeSearch);
  ASSERT_TRUE(h.repaints.wait_for(before + 1));
  auto outcome = service.poll();
  ASSERT_TRUE(outcome);
  const auto* shapes = std::get_if<ShapeSearchResult>(&outcome->value);
  ASSERT_NE(shapes, nullptr);
  ASSERT_TRUE(shapes->draft) << shapes->draft.error();
  EXPECT_EQ(shapes->draft->candidates.front().label, "C");
  // The first poll took the outcome, so a second finds nothing.
  EXPECT_FALSE(service.poll());
}

TEST(SearchService, TwoSubmitsBeforeTheWorkerWakesRunOnlyTheSecond) {
  Harness h;
  h.hold_first_pass = true;
  SearchService service = h.start();
  service.submit(with_steps(), SearchOptions{}, SearchJob::ShapeSearch);
  // The empty document makes this job fail for lack of steps, which tells its outcome apart from
  // the first job's shape result.
  service.submit(domain::Document{}, SearchOptions{}, arrange_phrase_job(true));
  const std::uint64_t before = h.repaints.count();
  h.first_pass.open();
  ASSERT_TRUE(h.repaints.wait_for(before + 1));
  EXPECT_EQ(h.generations(), std::vector<std::uint64_t>{2});
  auto outcome = service.poll();
  ASSERT_TRUE(outcome);
  const auto* failed = std::get_if<SearchOutcome::Failed>(&outcome->value);
  ASSERT_NE(failed, nullptr);
  EXPECT_EQ(failed->message, kNoStepsText);
}

TEST(SearchService, ASubmitDuringAJobDropsItsOutcome) {
  Harness h;
  // Stops the worker when job 1 is computed but its outcome is not yet delivered, the moment at
  // which a newer submit must win.
  h.hold_generation = 1;
  SearchService service = h.start();
  service.submit(with_steps(), SearchOptions{}, SearchJob::ArrangePhrase);
  ASSERT_TRUE(h.jobs_done.wait_for(1));
  service.submit(with_steps(), SearchOptions{}, SearchJob::ShapeSearch);
  const std::uint64_t before = h.repaints.count();
  h.after_job.open();
  // The third pass comes after the second job's outcome was stored and
  // repainted, so a repaint for the dropped one would have come by then.
  ASSERT_TRUE(h.passes.wait_for(3));
  EXPECT_EQ(h.generations(), (std::vector<std::uint64_t>{1, 2}));
  auto outcome = service.poll();
  ASSERT_TRUE(outcome);
  const auto* shapes = std::get_if<ShapeSearchResult>(&outcome->value);
  ASSERT_NE(shapes, nullptr);
  EXPECT_EQ(shapes->step_realizations.size(), 2u);
  EXPECT_EQ(h.repaints.count(), before + 1); // the dropped arrangement asked for no repaint
}

TEST(SearchService, ACancelledJobDeliversNothingAndCloseNeverBlocks) {
  Harness h;
  h.hold_generation = 1;
  SearchService service = h.start();
  service.submit(with_steps(), SearchOptions{}, SearchJob::ArrangePhrase);
  ASSERT_TRUE(h.jobs_done.wait_for(1));
  service.cancel();
  EXPECT_FALSE(service.poll());
  EXPECT_FALSE(service.close()); // the worker is still held after its job
  service.submit(with_steps(), SearchOptions{}, SearchJob::ShapeSearch); // ignored after shutdown
  // The held job carries generation 1, so it is already out of date when the gate opens.
  EXPECT_EQ(service.current(), 3u);
  const std::uint64_t before = h.repaints.count();
  h.after_job.open();
  ASSERT_TRUE(h.repaints.wait_for(before + 1)); // the worker's exit
  // With the worker gone, close reports true, where the earlier call returned false without
  // waiting.
  EXPECT_TRUE(service.close());
  EXPECT_EQ(h.generations(), std::vector<std::uint64_t>{1});
  EXPECT_FALSE(service.poll());
}

TEST(SearchService, AJobSeesCancellationThroughItsToken) {
  domain::Document document = with_steps();
  std::atomic<std::uint64_t> counter{5};
  SearchRequest request{document, 5, SearchOptions{}, SearchJob::ArrangePhrase};
  const CancelToken token(counter, 5);
  // The token was made for generation 5; moving the counter to 6 makes it stale before the job
  // starts, so no timing is involved.
  counter = 6;
  SearchOutcome outcome = search_worker::run_request(request, token);
  const auto* failed = std::get_if<SearchOutcome::Failed>(&outcome.value);
  ASSERT_NE(failed, nullptr);
  EXPECT_EQ(failed->message, kArrangementCancelledText);

  request.job = SearchJob::ShapeSearch;
  outcome = search_worker::run_request(request, token);
  const auto* shapes = std::get_if<ShapeSearchResult>(&outcome.value);
  ASSERT_NE(shapes, nullptr);
  // Unlike the arrangement, a cancelled shape search still yields its own result type, with the
  // cancellation as the draft's error.
  ASSERT_FALSE(shapes->draft);
  EXPECT_EQ(shapes->draft.error(), kSearchCancelledText);
  EXPECT_TRUE(shapes->step_realizations.empty());
}

} // namespace
} // namespace engine::search
