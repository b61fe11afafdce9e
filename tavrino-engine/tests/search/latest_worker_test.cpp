/*
 * Checks a background worker that keeps the newest request and delivers its outcome through
 * poll(). Submitting, cancelling and shutting down advance a generation number, and an outcome
 * from an older generation is dropped. The tests steer the thread with gates and counted signals
 * instead of sleeps: a new pass through the worker's loop means the previous job's outcome has
 * been stored or discarded, so they wait for a pass count before they poll.
 */
#include "engine/service/latest_worker.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <vector>

#include "base/invariant.hpp"
#include "signal.hpp"

namespace engine {
namespace {

using test::Gate;
using test::Signal;

// A worker whose job multiplies by ten. Requests listed in `block` wait at
// `job_gate` once they have started (announced on `started`).
struct Fixture {
  // Installing the callback already raises this once, so tests compare with a count taken
  // beforehand and not with zero.
  Signal repaints;
  Signal passes;  // the worker reached the top of its loop
  Signal started; // a job began
  Gate first_pass; // the worker's first pass waits here when `hold_first_pass`
  Gate job_gate;
  // Must be set before make(), which starts the thread that reads it.
  bool hold_first_pass = false;
  // The worker reads this without a lock, so tests fill it before they submit.
  std::vector<int> block;
  std::mutex ran_mutex;
  std::vector<int> ran;
  std::vector<bool> saw_cancel;

  // The hook, the job and the repaint callback capture this fixture by pointer, so it must outlive
  // the worker. Each test declares it first, which destroys it last.
  LatestWorker<int, int> make() {
    LatestWorkerHooks hooks;
    hooks.before_wait = [this] {
      // The count is read before it is raised, so zero identifies the first pass. Raising before
      // the gate lets a test learn that the worker has arrived there.
      const bool first = passes.count() == 0;
      passes.raise();
      if (first && hold_first_pass) first_pass.pass();
    };
    LatestWorker<int, int> worker(
        "latest-test", "start test worker",
        [this](int& request, const CancelToken& token) {
          {
            // The lock ends before the gate; held across it, ran_jobs() would block for as long as
            // the job waits.
            std::lock_guard lock(ran_mutex);
            ran.push_back(request);
          }
          started.raise();
          if (std::find(block.begin(), block.end(), request) != block.end()) job_gate.pass();
          if (request < 0) base::invariant_failure("negative request");
          {
            std::lock_guard lock(ran_mutex);
            // The token is read after the gate, so a cancel made while the job waits there is
            // visible.
            saw_cancel.push_back(token.cancelled());
          }
          return request * 10;
        },
        std::move(hooks));
    worker.set_repaint([this] { repaints.raise(); });
    return worker;
  }

  std::vector<int> ran_jobs() {
    std::lock_guard lock(ran_mutex);
    return ran;
  }
};

// The worker is held before it looks for work, so request 2 replaces request 1 in the slot and
// only 2 * 10 = 20 comes out.
TEST(LatestWorker, TwoSubmitsBeforeTheWorkerWakesRunOnlyTheSecond) {
  Fixture f;
  f.hold_first_pass = true;
  auto worker = f.make();
  ASSERT_TRUE(f.passes.wait_for(1));
  worker.submit([](std::uint64_t) { return 1; });
  worker.submit([](std::uint64_t) { return 2; });
  EXPECT_EQ(worker.current(), 2u);
  f.first_pass.open();
  ASSERT_TRUE(f.passes.wait_for(2)); // the job ran and its outcome was stored
  EXPECT_EQ(f.ran_jobs(), std::vector<int>{2});
  EXPECT_EQ(worker.poll(), 20);
  EXPECT_EQ(worker.poll(), std::nullopt); // the slot was emptied by the first poll
}

TEST(LatestWorker, ASubmitDuringAJobDropsItsOutcome) {
  Fixture f;
  f.block = {1};
  auto worker = f.make();
  worker.submit([](std::uint64_t) { return 1; });
  ASSERT_TRUE(f.started.wait_for(1));
  worker.submit([](std::uint64_t) { return 2; });
  const std::uint64_t repaints_before = f.repaints.count();
  f.job_gate.open();
  // Pass 1 is the start, pass 2 follows the dropped job 1, and pass 3 follows the stored job 2.
  ASSERT_TRUE(f.passes.wait_for(3)); // job 1 discarded, job 2 stored
  EXPECT_EQ(f.ran_jobs(), (std::vector<int>{1, 2}));
  EXPECT_EQ(f.repaints.count(), repaints_before + 1); // only the stored outcome repaints
  EXPECT_EQ(worker.poll(), 20);
}

TEST(LatestWorker, CancelDuringAJobIsSeenByItsTokenAndDeliversNothing) {
  Fixture f;
  f.block = {7};
  auto worker = f.make();
  worker.submit([](std::uint64_t) { return 7; });
  ASSERT_TRUE(f.started.wait_for(1));
  const std::uint64_t repaints_before = f.repaints.count();
  worker.cancel();
  EXPECT_EQ(f.repaints.count(), repaints_before + 1); // cancel repaints at once
  EXPECT_EQ(worker.current(), 2u);
  f.job_gate.open();
  ASSERT_TRUE(f.passes.wait_for(2));
  // Reading without the lock is fine here because the second pass shows that the job has ended.
  EXPECT_EQ(f.saw_cancel, std::vector<bool>{true});
  EXPECT_EQ(worker.poll(), std::nullopt);
  EXPECT_EQ(f.repaints.count(), repaints_before + 1);
}

TEST(LatestWorker, PollWithoutAnOutcomeReturnsNothing) {
  Fixture f;
  auto worker = f.make();
  EXPECT_EQ(worker.poll(), std::nullopt);
  EXPECT_EQ(worker.poll(), std::nullopt);
}

// Shutdown itself advances the generation from 0 to 1; the later submit and the second shutdown
// leave it there.
TEST(LatestWorker, ShutdownIgnoresLaterSubmitsAndRepaintsOnce) {
  Fixture f;
  auto worker = f.make();
  ASSERT_TRUE(f.passes.wait_for(1));
  const std::uint64_t repaints_before = f.repaints.count();
  worker.shutdown();
  EXPECT_EQ(worker.current(), 1u);
  EXPECT_EQ(worker.generation(), 1u);
  worker.submit([](std::uint64_t) { return 5; });
  EXPECT_EQ(worker.current(), 1u);
  EXPECT_EQ(worker.generation(), 1u);
  worker.shutdown(); // a second shutdown only wakes the worker
  EXPECT_EQ(worker.generation(), 1u);
  // Waiting for the exit matters because close() returns false while the worker still runs.
  ASSERT_TRUE(f.repaints.wait_for(repaints_before + 2)); // shutdown, then the worker's exit
  EXPECT_TRUE(worker.close());
  EXPECT_EQ(f.repaints.count(), repaints_before + 2);
  EXPECT_TRUE(f.ran_jobs().empty());
  EXPECT_EQ(worker.poll(), std::nullopt);
}

TEST(LatestWorker, CloseDoesNotWaitForARunningJob) {
  Fixture f;
  f.block = {4};
  auto worker = f.make();
  worker.submit([](std::uint64_t) { return 4; });
  ASSERT_TRUE(f.started.wait_for(1));
  EXPECT_FALSE(worker.close());
  EXPECT_FALSE(worker.finished());
  const std::uint64_t repaints_before = f.repaints.count();
  f.job_gate.open();
  ASSERT_TRUE(f.repaints.wait_for(repaints_before + 1)); // the worker's exit
  EXPECT_TRUE(worker.finished());
  EXPECT_TRUE(worker.close());
  EXPECT_TRUE(worker.close()); // joined already
  EXPECT_EQ(worker.poll(), std::nullopt);
}

TEST(LatestWorker, SetRepaintCallsTheNewCallbackOnceAtOnce) {
  Fixture f;
  auto worker = f.make();
  int calls = 0;
  worker.set_repaint([&calls] { ++calls; });
  EXPECT_EQ(calls, 1);
  // The old callback is not called on replacement. Replacing it also unhooks calls, which is
  // destroyed before the worker and would otherwise be written by a later repaint.
  worker.set_repaint([] {});
  EXPECT_EQ(calls, 1);
}

// The invariant failure raised in the job ends the thread, not the process, and its text is kept
// for failure().
TEST(LatestWorker, ABrokenInvariantEndsTheWorkerAndIsReported) {
  Fixture f;
  auto worker = f.make();
  const std::uint64_t repaints_before = f.repaints.count();
  worker.submit([](std::uint64_t) { return -1; });
  ASSERT_TRUE(f.repaints.wait_for(repaints_before + 1)); // the worker's exit
  EXPECT_TRUE(worker.finished());
  EXPECT_EQ(worker.failure(), "negative request");
  EXPECT_TRUE(worker.close());
  EXPECT_EQ(worker.poll(), std::nullopt);
}

TEST(LatestWorker, TheThreadCarriesItsName) {
  // Both locals precede the worker, so they outlive its thread. The name has 19 characters, more
  // than the 15 Linux keeps for a thread, so the test needs the full name back.
  std::string seen;
  Signal done;
  LatestWorker<int, int> worker("tavrino-latest-test", "start test worker",
                                [&](int& r, const CancelToken&) {
                                  seen = base::current_thread_name();
                                  done.raise();
                                  return r;
                                });
  worker.submit([](std::uint64_t) { return 1; });
  ASSERT_TRUE(done.wait_for(1));
  EXPECT_EQ(seen, "tavrino-latest-test");
  EXPECT_EQ(worker.thread_name(), "tavrino-latest-test");
}

TEST(LatestWorker, TheRequestIsBuiltWithItsGeneration) {
  Fixture f;
  auto worker = f.make();
  worker.cancel();
  std::uint64_t given = 0;
  worker.submit([&given](std::uint64_t g) {
    given = g;
    return 9;
  });
  // No wait is needed: the builder runs inside submit(), on the calling thread. The cancel took
  // generation 1, so it receives 2.
  EXPECT_EQ(given, 2u);
  EXPECT_EQ(worker.current(), 2u);
}

} // namespace
} // namespace engine
