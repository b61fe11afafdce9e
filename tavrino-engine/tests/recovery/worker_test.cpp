/*
 * Checks how published document revisions reach the recovery folder, in what order requests are
 * served, and what shutdown reports. Most tests go through Driven: a call on the service leaves
 * work in a shared inbox, the test moves the fake clock, and pass() or drain() makes the worker
 * act on the test thread. Results are then read from status(), take_outcome() and the files on
 * disk. Time stands still between set_ms() calls, so a snapshot is written only after the clock
 * has passed its deadline or a stop was requested. The last two tests run a real worker thread
 * instead.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "base/invariant.hpp"
#include "base/thread.hpp"
#include "engine/infra/recovery/actor.hpp"
#include "engine/infra/recovery/service.hpp"
#include "recovery/fixture.hpp"
#include "recovery/signal.hpp"

namespace {

using namespace engine::recovery;
using namespace recovery_test;
using recovery_actor::Pass;
using recovery_actor::Worker;
using namespace std::chrono_literals;

// A service without a thread and a worker driven pass by pass on the test
// thread, both on the fake clock.
class Driven {
public:
  explicit Driven(RecoveryTiming timing = {}) : clock_(std::make_shared<FakeClock>()) {
    root_ = tmp_ / "recovery";
    start(timing);
  }
  void start(RecoveryTiming timing) {
    // The result is dereferenced unchecked, so timing must be one that start_writer_with accepts.
    // The waker captures this, so a Driven must stay where it was built.
    service_.emplace(*start_writer_with(root_, timing, [this] { ++wakes_; }, clock_, false));
    worker_ = std::make_unique<Worker>(service_->shared(), root_, timing);
    // A failed start is kept rather than asserted, so a test can check it through started().
    started_ = worker_->start();
  }
  // Passes until nothing is due; gives the number of actions.
  int drain() {
    // Ends on the first pass that is not Acted, whether the worker is idle or stopped. Work that
    // is waiting for a later time stays pending, because the clock does not move inside the loop.
    int n = 0;
    while (worker_->pass(false) == Pass::Acted) ++n;
    return n;
  }
  Pass pass() { return worker_->pass(false); }
  RecoveryService& service() { return *service_; }
  RecoveryStatus status() const { return service_->status(); }
  FakeClock& clock() { return *clock_; }
  const std::filesystem::path& root() const { return root_; }
  // Needs a session that start() managed to create, since session_id is dereferenced unchecked.
  std::filesystem::path own() const { return root_ / *status().session_id; }
  bool started() const { return started_; }
  int wakes() const { return wakes_; }

private:
  TempFolder tmp_;
  std::filesystem::path root_;
  std::shared_ptr<FakeClock> clock_;
  std::optional<RecoveryService> service_;
  std::unique_ptr<Worker> worker_;
  bool started_ = false;
  int wakes_ = 0;
};

// Matches the start of a notice, so a test can leave out a tail such as an operating system
// message.
bool has_notice(const RecoveryStatus& s, const std::string& prefix) {
  return std::any_of(s.notices.begin(), s.notices.end(), [&](const std::string& n) { return n.starts_with(prefix); });
}

// Revisions 1 to 9 are published at 0, 500, ... 4000 ms, too close together for the 600 ms quiet
// period to pass. The first write therefore comes from the maximum interval, 3000 ms after the
// oldest unwritten publication, and carries revision 6 from 2500 ms. Revisions 7 to 9 follow at
// 3000, 3500 and 4000 ms, and the quiet period after the last one ends at 4600 ms, before a second
// maximum interval would.
TEST(RecoveryWorker, QuietPeriodAndMaximumInterval) {
  Driven d;
  d.drain();
  EXPECT_FALSE(d.status().scanning);
  std::vector<int> writes;
  std::uint64_t revision = 0;
  for (int ms = 0; ms <= 6000; ms += 100) {
    d.clock().set_ms(ms);
    const auto before = d.status().written_through;
    // Draining before the publication lets a write that is due at this very millisecond go out
    // with the previous revision.
    d.drain();
    if (d.status().written_through != before) writes.push_back(ms);
    if (ms % 500 == 0 && ms <= 4000) {
      ++revision;
      ASSERT_TRUE(d.service().publish_revision(revision, document(revision), {}));
    }
    d.drain();
  }
  EXPECT_EQ(writes, (std::vector<int>{3000, 4600}));
  EXPECT_EQ(d.status().written_through, 9u);
  auto snapshot = engine::recovery::recovery_store::read_envelope(d.own(), *d.status().session_id);
  ASSERT_TRUE(snapshot.has_value()) << snapshot.error();
  EXPECT_EQ(snapshot->candidate.revision, 9u);
  EXPECT_EQ(snapshot->document, document(9));
  EXPECT_EQ(read_file(d.own() / "state.json"),
            marker_text(*d.status().session_id, 9, Disposition::Unsaved));
}

TEST(RecoveryWorker, SinglePublicationIsWrittenAfterTheQuietPeriod) {
  Driven d;
  d.drain();
  d.clock().set_ms(1000);
  ASSERT_TRUE(d.service().publish_revision(1, document(1), std::filesystem::path("/p/song.tavrino")));
  EXPECT_EQ(d.status().pending_revision, 1u);
  EXPECT_TRUE(d.status().busy);
  // Published at 1000 ms with a 600 ms quiet period, the revision is due at 1600 ms exactly: one
  // millisecond earlier nothing happens.
  d.clock().set_ms(1599);
  EXPECT_EQ(d.drain(), 0);
  d.clock().set_ms(1600);
  EXPECT_EQ(d.drain(), 1);
  EXPECT_EQ(d.status().written_through, 1u);
  EXPECT_FALSE(d.status().pending_revision.has_value());
  EXPECT_FALSE(d.status().busy);
  auto snapshot = engine::recovery::recovery_store::read_envelope(d.own(), *d.status().session_id);
  EXPECT_EQ(snapshot->candidate.source, std::filesystem::path("/p/song.tavrino"));
}

// Both halves queue a request beside a snapshot that is overdue, then step one pass at a time to
// see which goes first.
TEST(RecoveryWorker, SettleAtTheFrontGoesBeforeADueSnapshotButLoadDoesNot) {
  Driven d;
  d.drain();
  ASSERT_TRUE(d.service().publish_revision(2, document(2), {}));
  // Settling revision 1 leaves the pending revision 2 alone, because a settle covers only
  // revisions up to its own.
  ASSERT_TRUE(d.service().send(SettleRequest{1, Disposition::Saved}));
  d.clock().set_ms(10000);
  ASSERT_EQ(d.pass(), Pass::Acted);
  EXPECT_EQ(d.status().settled_through, 1u);
  EXPECT_FALSE(d.status().written_through.has_value());
  ASSERT_EQ(d.pass(), Pass::Acted);
  EXPECT_EQ(d.status().written_through, 2u);

  ASSERT_TRUE(d.service().publish_revision(3, document(3), {}));
  // No such session exists, so the load shows itself by its error notice. That notice must be
  // absent after the first pass, which writes revision 3, and present after the second.
  ASSERT_TRUE(d.service().send_review_request("session-nobody"));
  d.clock().set_ms(20000);
  ASSERT_EQ(d.pass(), Pass::Acted);
  EXPECT_EQ(d.status().written_through, 3u);
  EXPECT_FALSE(has_notice(d.status(), "No such file"));
  ASSERT_EQ(d.pass(), Pass::Acted);
  EXPECT_TRUE(has_notice(d.status(), "No such file or directory"));
}

TEST(RecoveryWorker, StopWritesThePendingRevisionFirst) {
  Driven d;
  d.drain();
  ASSERT_TRUE(d.service().publish_revision(4, document(4), {}));
  // From here on new publications and requests are refused, but revision 4 was accepted earlier
  // and must still be written. The clock is not moved, so the stop also overrides the quiet
  // period.
  d.service().request_stop();
  EXPECT_EQ(d.service().publish_revision(5, document(5), {}).error(), kStopped);
  EXPECT_EQ(d.service().send(RescanRequest{}).error(), kStopped);
  EXPECT_EQ(d.pass(), Pass::Acted);
  EXPECT_EQ(d.pass(), Pass::Stopped);
  const auto s = d.status();
  EXPECT_EQ(s.written_through, 4u);
  EXPECT_TRUE(s.stopped);
  EXPECT_FALSE(s.busy);
  EXPECT_TRUE(d.service().shutdown().has_value());
  // The folder and its files stay, and the session is no longer locked.
  EXPECT_TRUE(std::filesystem::exists(d.own() / "snapshot.recovery.json"));
  // A claim on the same session succeeds only if the stopped worker has given up its lock.
  EXPECT_TRUE(std::holds_alternative<SessionClaim>(
      engine::recovery::recovery_store::claim_ownership(d.root(), *s.session_id)));
}

TEST(RecoveryService, QueueBoundAndRevisionOrder) {
  Driven d;
  d.drain();
  // Nothing is drained in between, so the eight requests fill the queue. Settle and load requests
  // count against the same bound as rescans.
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(d.service().send(RescanRequest{}));
  EXPECT_EQ(d.service().send(RescanRequest{}).error(), kBusy);
  EXPECT_EQ(d.service().send(SettleRequest{1, Disposition::Saved}).error(), kBusy);
  EXPECT_EQ(d.service().send_review_request("session-abcdef").error(), kBusy);
  d.drain();

  ASSERT_TRUE(d.service().publish_revision(7, document(7), {}));
  // A revision lower than the latest one is refused, while the same number may be published again,
  // as the next line does with other content.
  EXPECT_EQ(d.service().publish_revision(5, document(5), {}).error(), kObsoleteRevision);
  ASSERT_TRUE(d.service().publish_revision(7, document(70), {}));
  // A settle may name a revision that has not been published yet. It then also covers 8 and 9,
  // which are accepted below but never become pending; 10 is the first one past it.
  ASSERT_TRUE(d.service().send(SettleRequest{9, Disposition::Saved}));
  // The settle discarded pending 7 at once.
  EXPECT_FALSE(d.service().shared()->inbox.pending.has_value());
  ASSERT_TRUE(d.service().publish_revision(8, document(8), {}));
  ASSERT_TRUE(d.service().publish_revision(9, document(9), {}));
  EXPECT_FALSE(d.service().shared()->inbox.pending.has_value());
  ASSERT_TRUE(d.service().publish_revision(10, document(10), {}));
  EXPECT_EQ(d.service().shared()->inbox.pending->revision, 10u);
  d.clock().set_ms(60000);
  d.drain();
  EXPECT_EQ(d.status().settled_through, 9u);
  EXPECT_EQ(d.status().written_through, 10u);
}

// Shutdown succeeds when the latest revision is covered either by a snapshot or by a settle marker
// that reached the disk. The three blocks cover a settle that is written, a settle that fails, and
// a service to which nothing was published.
TEST(RecoveryService, SettleCoversDurabilityUnlessItsWriteFails) {
  {
    Driven d;
    d.drain();
    ASSERT_TRUE(d.service().publish_revision(7, document(7), {}));
    ASSERT_TRUE(d.service().send(SettleRequest{7, Disposition::Discarded}));
    d.drain();
    EXPECT_FALSE(d.status().written_through.has_value());
    EXPECT_EQ(read_file(d.own() / "state.json"), marker_text(*d.status().session_id, 7, Disposition::Discarded));
    EXPECT_TRUE(d.service().shutdown().has_value());
  }
  {
    Driven d;
    d.drain();
    ASSERT_TRUE(d.service().publish_revision(7, document(7), {}));
    // A marker naming another session makes the worker refuse to replace state.json. The settle
    // has already dropped the pending revision 7, so neither a snapshot nor a marker covers it and
    // shutdown reports kNotDurable.
    write_file(d.own() / "state.json", marker_text("session-other1", 1, Disposition::Unsaved));
    ASSERT_TRUE(d.service().send(SettleRequest{7, Disposition::Saved}));
    d.drain();
    EXPECT_TRUE(has_notice(d.status(), "Could not settle recovery revision 7: Unsupported or mismatched recovery state"));
    EXPECT_EQ(d.service().shutdown().error(), kNotDurable);
  }
  {
    Driven d;
    d.drain();
    EXPECT_TRUE(d.service().shutdown().has_value());
  }
}

TEST(RecoveryWorker, LoadReviewReleaseAndDismiss) {
  TempFolder other;
  Driven d;
  make_session(d.root(), "session-old111", 4, 500);
  make_session(d.root(), "session-old222", 6, 400);
  // The two sessions were created after the worker started, so a new listing is requested to pick
  // them up.
  d.service().send(RescanRequest{});
  d.drain();
  ASSERT_EQ(d.status().candidates.size(), 2u);

  ASSERT_TRUE(d.service().send_review_request("session-old111"));
  // One load can be awaited at a time, and the request is refused at once, without a pass of the
  // worker.
  EXPECT_EQ(d.service().send_review_request("session-old222").error(), kAlreadyAwaiting);
  EXPECT_FALSE(d.service().take_outcome().has_value());
  d.drain();
  auto loaded = d.service().take_outcome();
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(loaded->candidate.session_id, "session-old111");
  EXPECT_EQ(loaded->candidate.revision, 4u);
  EXPECT_EQ(loaded->document, document(1));
  // Taking the outcome empties it, so a second call gives nothing.
  EXPECT_FALSE(d.service().take_outcome().has_value());
  // Held for review: locked by this instance and no longer offered.
  ASSERT_EQ(d.status().candidates.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<ClaimLocked>(
      engine::recovery::recovery_store::claim_ownership(d.root(), "session-old111")));
  // The session is still held, so this request is accepted by the service and then turned down by
  // the worker with a notice.
  ASSERT_TRUE(d.service().send_review_request("session-old111"));
  d.drain();
  EXPECT_TRUE(has_notice(d.status(), std::string(recovery_actor::kAlreadyLoaded)));
  ASSERT_TRUE(d.service().send(ReleaseRequest{"session-old111"}));
  d.drain();
  EXPECT_EQ(d.status().candidates.size(), 2u);

  // A dismissal withdraws an awaited load; its result is never delivered.
  ASSERT_TRUE(d.service().send_review_request("session-old222"));
  // The load finishes here but its outcome is deliberately not taken, so the dismissal below has
  // to withdraw a result that is already waiting.
  d.drain();
  ASSERT_TRUE(d.service().send_session_request("session-old222"));
  EXPECT_FALSE(d.service().take_outcome().has_value());
  d.drain();
  // The marker carries the revision of the dismissed session, 6, and not one of this service's
  // own.
  EXPECT_EQ(read_file(d.root() / "session-old222" / "dismissed.json"),
            marker_text("session-old222", 6, Disposition::Discarded));
  ASSERT_EQ(d.status().candidates.size(), 1u);
  EXPECT_EQ(d.status().candidates[0].session_id, "session-old111");
  ASSERT_TRUE(d.service().send_review_request("session-old111"));
  // This time the dismissal is sent before the load has run. Both are handled in one drain, and
  // still no outcome appears.
  ASSERT_TRUE(d.service().send_session_request("session-old111"));
  d.drain();
  EXPECT_FALSE(d.service().take_outcome().has_value());
  EXPECT_TRUE(d.status().candidates.empty());
}

TEST(RecoveryWorker, LoadingMoreThan32Fails) {
  Driven d;
  for (int i = 0; i < 33; ++i) make_session(d.root(), "session-h" + std::to_string(100 + i), 1, 1);
  for (int i = 0; i < 33; ++i) {
    ASSERT_TRUE(d.service().send_review_request("session-h" + std::to_string(100 + i)));
    d.drain();
    // Taking the outcome clears the way for the next request but does not release the session.
    // With no release in the loop, sessions 0 to 31 stay held and the one with i = 32 is turned
    // down.
    const bool got = d.service().take_outcome().has_value();
    EXPECT_EQ(got, i < 32) << i;
  }
  EXPECT_TRUE(has_notice(d.status(), std::string(recovery_actor::kReleaseFirst)));
}

TEST(RecoveryWorker, FailedWritesPreserveTheFileOnDisk) {
  Driven d;
  d.drain();
  ASSERT_TRUE(d.service().publish_revision(1, document(1), {}));
  d.clock().set_ms(1000);
  d.drain();
  ASSERT_EQ(d.status().written_through, 1u);
  const std::string first = read_file(d.own() / "snapshot.recovery.json");

  // A document that fails validation produces no snapshot.
  engine::domain::Document invalid = document(2);
  // The service accepts this document when it is published; validation fails only when the worker
  // builds the snapshot, so the error arrives as a notice.
  invalid.bpm = 10;
  ASSERT_TRUE(d.service().publish_revision(2, invalid, {}));
  d.clock().set_ms(2000);
  d.drain();
  ASSERT_EQ(d.status().notices.size(), 1u);
  EXPECT_TRUE(d.status().notices[0].starts_with("Could not save recovery revision 2: ")) << d.status().notices[0];
  EXPECT_EQ(read_file(d.own() / "snapshot.recovery.json"), first);
  // The failed attempt must not advance written_through, which still names the snapshot on disk.
  EXPECT_EQ(d.status().written_through, 1u);

  const std::string foreign = envelope_text("session-other1", 1, 1);
  // Puts a snapshot of another session in this session's place. The worker must keep it rather
  // than overwrite it, so revision 3 stays unwritten and shutdown reports kNotDurable.
  write_file(d.own() / "snapshot.recovery.json", foreign);
  ASSERT_TRUE(d.service().publish_revision(3, document(3), {}));
  d.clock().set_ms(3000);
  d.drain();
  EXPECT_TRUE(has_notice(d.status(), "Could not save recovery revision 3: Unsupported or mismatched recovery snapshot"));
  EXPECT_EQ(read_file(d.own() / "snapshot.recovery.json"), foreign);
  EXPECT_EQ(d.service().shutdown().error(), kNotDurable);
}

// Opening a FIFO can block until the other end is opened, which would hang this test, since the
// worker runs on the test thread. Each path that meets one must refuse it with a notice and leave
// it in place.
TEST(RecoveryWorker, SpecialFilesInRecoveryFoldersNeverBlockTheWorker) {
  Driven d;
  d.drain();
  const auto own = d.own();
  // mkfifo fails if the name exists, and the session already has a state.json. The snapshot needs
  // no removal because nothing has been written yet.
  std::filesystem::remove(own / "state.json");
  ASSERT_EQ(::mkfifo((own / "snapshot.recovery.json").c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo((own / "state.json").c_str(), 0600), 0);
  const std::string refused_snapshot =
      "Recovery entry '" + (own / "snapshot.recovery.json").string() + "' is not a regular file; it was preserved";
  const std::string refused_state =
      "Recovery entry '" + (own / "state.json").string() + "' is not a regular file; it was preserved";
  ASSERT_TRUE(d.service().publish_revision(1, document(1), {}));
  // Settling revision 0 does not cover revision 1, so one drain tries both files and yields both
  // notices.
  ASSERT_TRUE(d.service().send(SettleRequest{0, Disposition::Saved}));
  d.clock().set_ms(1000);
  d.drain();
  EXPECT_TRUE(has_notice(d.status(), "Could not settle recovery revision 0: " + refused_state));
  EXPECT_TRUE(has_notice(d.status(), "Could not save recovery revision 1: " + refused_snapshot));

  // Another session whose snapshot is a FIFO, loaded for review.
  const auto other = make_session(d.root(), "session-fifo01", 1, 1);
  std::filesystem::remove(other / "snapshot.recovery.json");
  ASSERT_EQ(::mkfifo((other / "snapshot.recovery.json").c_str(), 0600), 0);
  ASSERT_TRUE(d.service().send_review_request("session-fifo01"));
  d.drain();
  EXPECT_FALSE(d.service().take_outcome().has_value());
  EXPECT_TRUE(has_notice(d.status(), "Recovery entry '" + (other / "snapshot.recovery.json").string() +
                                         "' is not a regular file; it was preserved"));
  EXPECT_TRUE(std::filesystem::is_fifo(own / "snapshot.recovery.json"));
  EXPECT_TRUE(std::filesystem::is_fifo(own / "state.json"));
}

TEST(RecoveryWorker, SessionCreationFailureStopsTheService) {
  TempFolder tmp;
  // A regular file where the recovery directory belongs makes its creation fail. The service
  // itself still starts; the error appears in Worker::start(), which marks the service as stopped.
  write_file(tmp / "recovery", "a file");
  auto clock = std::make_shared<FakeClock>();
  auto service = start_writer_with(tmp / "recovery", {}, {}, clock, false);
  ASSERT_TRUE(service.has_value());
  Worker worker(service->shared(), tmp / "recovery", {});
  EXPECT_FALSE(worker.start());
  const auto s = service->status();
  EXPECT_TRUE(s.stopped);
  EXPECT_FALSE(s.scanning);
  ASSERT_EQ(s.notices.size(), 1u);
  EXPECT_TRUE(s.notices[0].starts_with("Could not create the recovery directory: ")) << s.notices[0];
  EXPECT_EQ(service->publish_revision(1, document(1), {}).error(), kStopped);
}

// The first listing is replaced before it finishes by one that cannot start:
// the view must not be left showing a scan that will never end.
TEST(RecoveryWorker, FirstListingReplacedByOneThatCannotStartEndsScanning) {
  Driven d;
  ASSERT_TRUE(d.started());
  ASSERT_TRUE(d.status().scanning);
  // Moving the folder away makes the requested listing fail to start while the first is still
  // open, as no pass has run yet.
  std::filesystem::rename(d.root(), d.root().parent_path() / "moved");
  ASSERT_TRUE(d.service().send(RescanRequest{}));
  ASSERT_EQ(d.pass(), Pass::Acted);
  EXPECT_TRUE(has_notice(d.status(), "Could not inspect recovery sessions: "));
  EXPECT_FALSE(d.status().scanning);
  EXPECT_EQ(d.drain(), 0);
  EXPECT_FALSE(d.status().busy);
}

TEST(RecoveryService, TimingIsChecked) {
  TempFolder tmp;
  struct Case {
    std::chrono::nanoseconds quiet, max;
    bool ok;
  };
  // The quiet period may be zero but not longer than the maximum interval, which itself must be
  // above zero and at most 30 s. One nanosecond more is already refused.
  const Case cases[] = {
      {600ms, 30s, true}, {0ns, 1s, true}, {600ms, 30s + 1ns, false}, {0ns, 0ns, false}, {2s, 1s, false},
  };
  for (const auto& c : cases) {
    auto got = start_writer_with(tmp / "r", RecoveryTiming{c.quiet, c.max}, {}, nullptr, false);
    EXPECT_EQ(got.has_value(), c.ok) << c.quiet.count() << " " << c.max.count();
    if (!c.ok) {
      EXPECT_EQ(got.error(), kInvalidTiming);
    }
  }
}

TEST(RecoveryService, WorkerThreadWritesAndShutsDown) {
  TempFolder tmp;
  auto signal = std::make_shared<Signal>();
  auto thread_name = std::make_shared<std::string>();
  // The waker stores the name of the thread that calls it. The string is compared only after
  // shutdown(), when the worker no longer writes to it.
  auto service = start_writer(tmp / "recovery", RecoveryTiming{0ns, 1ms}, [signal, thread_name] {
    *thread_name = base::current_thread_name();
    signal->notify();
  });
  ASSERT_TRUE(service.has_value());
  // Waits on the signal instead of sleeping, with the status as the condition, since a wake-up
  // does not say what has changed.
  ASSERT_TRUE(signal->wait_for([&] { return !service->status().scanning; }));
  ASSERT_TRUE(service->publish_revision(1, document(1), {}));
  ASSERT_TRUE(signal->wait_for([&] { return service->status().written_through == 1u; }));
  EXPECT_TRUE(service->shutdown().has_value());
  EXPECT_TRUE(service->status().stopped);
  EXPECT_EQ(*thread_name, "tavrino-recovery");
}

TEST(RecoveryService, AbnormalWorkerEndIsReportedAtShutdown) {
  TempFolder tmp;
  // The waker fails when the worker calls it. The failure must not bring down the process but come
  // back as the error of shutdown().
  auto service = start_writer(tmp / "recovery", {}, [] { base::invariant_failure("waker broke"); });
  ASSERT_TRUE(service.has_value());
  EXPECT_EQ(service->shutdown().error(), kWorkerFailed);
}

} // namespace
