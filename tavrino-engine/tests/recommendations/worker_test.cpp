/*
 * Drives the background page service through its worker hooks, so each test knows which stage the
 * worker has reached without sleeping. A submit takes a new generation number, the worker computes
 * only the newest request, and poll hands the outcome to the caller. The fixture can hold the
 * worker at its first pass while requests pile up. Tests wait for a finished job and then for the
 * next pass before polling. The hooks capture the fixture, so it is declared before the service
 * and outlives it.
 */
#include "engine/service/recommendations/worker.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "base/thread.hpp"
#include "recommend_fixture.hpp"
#include "search/signal.hpp"

namespace engine {
namespace {

using recommendations::testing::open_position;
using recommendations::testing::query;

// A service whose worker holds its first pass until `first_pass` opens, and
// records the generation of every job it finishes and its own thread names.
struct ServiceFixture {
  // Raised once per worker pass, before the worker waits for work.
  test::Signal passes;
  test::Signal jobs;
  test::Signal repaints;
  test::Gate first_pass;
  // Guards `finished` and both names, which the worker thread writes and the test thread reads.
  std::mutex mutex;
  std::vector<std::uint64_t> finished;
  std::string full_name;
  std::string os_name;

  RecommendationService start() {
    LatestWorkerHooks hooks;
    hooks.before_wait = [this] {
      // Only this hook raises `passes`, so a count of zero marks the first pass.
      const bool first = passes.count() == 0;
      if (first) {
        std::lock_guard lock(mutex);
        full_name = base::current_thread_name();
        os_name = base::os_thread_name();
      }
      // This must come after the names are stored and before the gate. A test waits for pass one
      // while the worker is still held, and with the gate first that wait could not succeed.
      passes.raise();
      if (first) first_pass.pass();
    };
    hooks.after_job = [this](std::uint64_t generation) {
      {
        // The generation is recorded before `jobs` is raised, so a test woken by the signal finds
        // it in the list.
        std::lock_guard lock(mutex);
        finished.push_back(generation);
      }
      jobs.raise();
    };
    RecommendationService service = RecommendationService::start(std::move(hooks));
    service.set_repaint([this] { repaints.raise(); });
    return service;
  }

  std::vector<std::uint64_t> finished_jobs() {
    std::lock_guard lock(mutex);
    return finished;
  }
};

// The queries below page through the 81 chords on D.
domain::Document small_document() {
  domain::Document d;
  d.draft = domain::testing::make_shape("C", recommendations::testing::frets("x 3 2 0 1 0"));
  return d;
}

TEST(RecommendService, ThreadKeepsItsFullName) {
  ServiceFixture f;
  f.first_pass.open();
  RecommendationService service = f.start();
  ASSERT_TRUE(f.passes.wait_for(1));
  EXPECT_EQ(service.thread_name(), "tavrino-recommendations");
  std::lock_guard lock(f.mutex);
  EXPECT_EQ(f.full_name, "tavrino-recommendations");
  EXPECT_EQ(f.os_name, "tavrino-recomme"); // the 15 bytes the kernel keeps
}

TEST(RecommendService, OnlyTheNewestPageIsComputed) {
  ServiceFixture f;
  RecommendationService service = f.start();
  ASSERT_TRUE(f.passes.wait_for(1)); // the worker waits at its first pass
  service.submit(small_document(), query(2, kAnyCategory, 2, false, 0), open_position());
  service.submit(small_document(), query(2, kAnyCategory, 2, false, 1), open_position());
  EXPECT_EQ(service.current(), 2u);
  f.first_pass.open();
  ASSERT_TRUE(f.jobs.wait_for(1));
  ASSERT_TRUE(f.passes.wait_for(2)); // the outcome is stored before the next pass
  // Both requests arrived while the worker was held. Generation 2 replaced generation 1, which
  // never became a job.
  EXPECT_EQ(f.finished_jobs(), std::vector<std::uint64_t>{2});

  auto outcome = service.poll();
  ASSERT_TRUE(outcome);
  ASSERT_TRUE(*outcome) << outcome->error();
  EXPECT_EQ((*outcome)->query.page, 1u);
  EXPECT_EQ((*outcome)->total, 81u);
  EXPECT_EQ((*outcome)->entries.size(), kRecommendationPageSize);
  // An outcome is handed out once, so a second poll finds nothing.
  EXPECT_FALSE(service.poll());
}

TEST(RecommendService, FailuresArriveAsOutcomes) {
  ServiceFixture f;
  f.first_pass.open();
  RecommendationService service = f.start();
  // The document has a draft but no steps, so a replacement has nothing to aim at. The refusal
  // still counts as a finished job.
  service.submit(small_document(), query(2, kAnyCategory, 2, true), open_position());
  ASSERT_TRUE(f.jobs.wait_for(1));
  ASSERT_TRUE(f.passes.wait_for(2));
  auto outcome = service.poll();
  ASSERT_TRUE(outcome);
  ASSERT_FALSE(*outcome);
  EXPECT_EQ(outcome->error(), "Select a progression step before choosing a replacement");
}

TEST(RecommendService, CancelledPageIsNeverDelivered) {
  ServiceFixture f;
  RecommendationService service = f.start();
  ASSERT_TRUE(f.passes.wait_for(1));
  service.submit(small_document(), query(2, kAnyCategory, 2, false), open_position());
  // Cancelling uses up a generation as well: the first submit is 1, this is 2 and the next submit
  // is 3.
  service.cancel();
  f.first_pass.open();
  service.submit(small_document(), query(2, kAnyCategory, 2, false, 5), open_position());
  ASSERT_TRUE(f.jobs.wait_for(1));
  ASSERT_TRUE(f.passes.wait_for(2));
  // The cancelled request never ran; the newer one did.
  EXPECT_EQ(f.finished_jobs(), std::vector<std::uint64_t>{3});
  auto outcome = service.poll();
  ASSERT_TRUE(outcome && *outcome);
  EXPECT_EQ((*outcome)->query.page, 5u);
}

TEST(RecommendService, CloseJoinsAfterShutdown) {
  ServiceFixture f;
  f.first_pass.open();
  RecommendationService service = f.start();
  ASSERT_TRUE(f.passes.wait_for(1));
  // After shutdown a submit must not even advance the generation, which is why the number is taken
  // here and compared again below.
  service.shutdown();
  const std::uint64_t after_shutdown = service.current();
  service.submit(small_document(), query(2, kAnyCategory, 2, false), open_position());
  EXPECT_EQ(service.current(), after_shutdown); // ignored
  while (!service.finished()) std::this_thread::yield();
  // The worker has already ended by now, so this only joins it. The ignored submit leaves no
  // outcome, and a normal end leaves no failure.
  EXPECT_TRUE(service.close());
  EXPECT_FALSE(service.poll());
  EXPECT_FALSE(service.failure());
}

} // namespace
} // namespace engine
