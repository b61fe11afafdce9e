/*
 * Drives RecoveryState with document hand-overs and checks the revision numbers it gives out and
 * the requests it passes to its recovery service. Two tests run a real writer and block on Signal
 * until its status shows the expected revision. One test runs with no service at all, and the rest
 * use Unattended, where the test itself plays the writer: it reads the inbox and sets the status
 * under their mutexes. A request counts as handed over once it is in the inbox queue; a refused
 * one stays in the state until a later poll.
 */
#include <gtest/gtest.h>

#include <deque>
#include <limits>
#include <mutex>

#include "engine/infra/recovery/state.hpp"
#include "recovery/fixture.hpp"
#include "recovery/signal.hpp"

namespace {

using namespace engine::recovery;
using namespace recovery_test;

TEST(RecoveryState, NumbersPublishesAndSettles) {
  TempFolder tmp;
  auto signal = std::make_shared<Signal>();
  RecoveryState state;
  // The writer's clock stands still, so no published revision falls due and
  // the save alone decides what is on disk, however slowly this test runs.
  const engine::UiWaker wake = [signal] { signal->notify(); };
  state.start_with(tmp / "recovery",
                   start_writer_with(tmp / "recovery", application_timing(), wake, std::make_shared<FakeClock>(), true),
                   wake);
  ASSERT_NE(state.service(), nullptr);
  EXPECT_FALSE(state.start_message().has_value());

  // The number moves only when the document or its path changes: the first hand-over is 1, an
  // equal one stays 1, a new path alone makes 2, and a new document makes 3.
  ASSERT_TRUE(state.note_document(document(1), std::nullopt, true));
  EXPECT_EQ(state.revision(), 1u);
  ASSERT_TRUE(state.note_document(document(1), std::nullopt, true));
  EXPECT_EQ(state.revision(), 1u);
  ASSERT_TRUE(state.note_document(document(1), std::filesystem::path("/a.tavrino"), true));
  EXPECT_EQ(state.revision(), 2u);
  ASSERT_TRUE(state.note_document(document(2), std::filesystem::path("/a.tavrino"), true));
  EXPECT_EQ(state.revision(), 3u);
  EXPECT_EQ(state.service()->status().pending_revision, 3u);

  // Saved: the session is settled through the current revision, once.
  ASSERT_TRUE(state.note_document(document(2), std::filesystem::path("/a.tavrino"), false));
  ASSERT_TRUE(state.note_document(document(2), std::filesystem::path("/a.tavrino"), false));
  RecoveryService& service = *state.service();
  // The marker is written on the writer's thread, so its file may be read only after the status
  // reports revision 3 as settled.
  ASSERT_TRUE(signal->wait_for([&] { return service.status().settled_through == 3u; }));
  const auto status = service.status();
  EXPECT_FALSE(status.written_through.has_value());
  EXPECT_EQ(read_file(tmp / "recovery" / *status.session_id / "state.json"),
            marker_text(*status.session_id, 3, Disposition::Saved));
  EXPECT_TRUE(service.shutdown().has_value());
  // The save dropped the pending revision: stopping wrote no snapshot of it.
  EXPECT_FALSE(service.status().written_through.has_value());
}

TEST(RecoveryState, FollowsTheEditingModel) {
  TempFolder tmp;
  auto signal = std::make_shared<Signal>();
  RecoveryState state;
  state.start(tmp / "recovery", [signal] { signal->notify(); });
  engine::domain::Model model;
  ASSERT_TRUE(model.open_document(document(1)));
  const std::optional<std::filesystem::path> path = std::filesystem::path("/songs/a.tavrino");
  // The opened document is clean, so nothing becomes pending, yet it takes revision 1. That is why
  // the commit below is revision 2.
  ASSERT_TRUE(state.note_document(model, path));
  EXPECT_FALSE(state.service()->status().pending_revision.has_value());
  model.commit(document(2));
  ASSERT_TRUE(state.note_document(model, path));
  EXPECT_EQ(state.revision(), 2u);
  RecoveryService& service = *state.service();
  ASSERT_TRUE(signal->wait_for([&] { return service.status().written_through == 2u; }));
  const auto session = *service.status().session_id;
  // Reads the snapshot back from disk, so the check covers the stored document and source path and
  // not just the status.
  auto snapshot = engine::recovery::recovery_store::read_envelope(tmp / "recovery" / session, session);
  ASSERT_TRUE(snapshot.has_value()) << snapshot.error();
  EXPECT_EQ(snapshot->document, document(2));
  EXPECT_EQ(snapshot->candidate.source, path);
  model.mark_saved(model.document());
  ASSERT_TRUE(state.note_document(model, path));
  ASSERT_TRUE(signal->wait_for([&] { return service.status().settled_through == 2u; }));
  EXPECT_TRUE(service.shutdown().has_value());
}

TEST(RecoveryState, RevisionsAreExhaustedInsteadOfWrapping) {
  RecoveryState state;
  // With no data folder there is no service, but hand-overs are still numbered and the reason is
  // kept as the start message.
  state.start(std::unexpected(std::string(engine::paths::kNoLocalDataDirectory)), {});
  EXPECT_EQ(state.service(), nullptr);
  EXPECT_EQ(state.start_message(), std::string(engine::paths::kNoLocalDataDirectory));
  // One number is left: document(1) takes the maximum, and document(2) would need one more and is
  // refused.
  state.set_revision_for_testing(std::numeric_limits<std::uint64_t>::max() - 1);
  ASSERT_TRUE(state.note_document(document(1), std::nullopt, true));
  EXPECT_EQ(state.note_document(document(2), std::nullopt, true).error(), kRevisionsExhausted);
  // An equal hand-over needs no new number. It passes because the refused document did not replace
  // the last accepted one.
  EXPECT_TRUE(state.note_document(document(1), std::nullopt, true).has_value());
}

// A state whose service has no writer thread, so its inbox can be read and
// its status set by the test.
struct Unattended {
  // Declared before the state, so it is destroyed after it and the folder outlives the service
  // that uses it.
  TempFolder tmp;
  RecoveryState state;
  Unattended() {
    state.start_with(tmp / "recovery", start_writer_with(tmp / "recovery", application_timing(), {}, nullptr, false),
                     {});
  }
  RecoveryShared& shared() { return *state.service()->shared(); }
  // Returns a copy made under the lock. Nothing is taken out, so requests from earlier steps still
  // show in later checks.
  std::deque<RecoveryRequest> queue() {
    std::lock_guard lock(shared().inbox_mutex);
    return shared().inbox.queue;
  }
  std::optional<std::uint64_t> published() {
    std::lock_guard lock(shared().inbox_mutex);
    return shared().inbox.latest_published;
  }
  void clear_queue() {
    std::lock_guard lock(shared().inbox_mutex);
    shared().inbox.queue.clear();
  }
  // Sends filler until the inbox refuses one; the loop ends only because the queue is bounded.
  void fill_queue() {
    while (state.service()->send(RescanRequest{})) {
    }
  }
  // Stands in for the writer reporting that a snapshot up to `revision` is on disk.
  void set_written(std::uint64_t revision) {
    std::lock_guard lock(shared().status_mutex);
    shared().status.written_through = revision;
  }
};

const std::optional<std::filesystem::path> kA = std::filesystem::path("/songs/a.tavrino");
const std::optional<std::filesystem::path> kB = std::filesystem::path("/songs//b.tavrino");

TEST(RecoveryState, HandOversCountChangesAndPublishOnlyUnsavedWork) {
  Unattended u;
  ASSERT_TRUE(u.state.active());
  ASSERT_TRUE(u.state.note_document(document(1), kA, true));
  // Paths compare element by element, so a doubled slash is the same path and the revision stays
  // 1.
  ASSERT_TRUE(u.state.note_document(document(1), std::filesystem::path("/songs//a.tavrino"), true));
  EXPECT_EQ(u.state.revision(), 1u);
  EXPECT_EQ(u.published(), 1u);

  // Saved: a marker through the current revision, nothing new published.
  ASSERT_TRUE(u.state.note_document(document(1), kA, false));
  EXPECT_EQ(u.state.revision(), 1u);
  const auto queue = u.queue();
  ASSERT_EQ(queue.size(), 1u);
  const auto* settle = std::get_if<SettleRequest>(&queue.front());
  ASSERT_NE(settle, nullptr);
  EXPECT_EQ(settle->through_revision, 1u);
  EXPECT_EQ(settle->disposition, Disposition::Saved);

  // Save As while clean: a new revision, still nothing published.
  ASSERT_TRUE(u.state.note_document(document(1), kB, false));
  EXPECT_EQ(u.state.revision(), 2u);
  EXPECT_EQ(u.published(), 1u);
  // The one request is still the settle from before: a session that is already settled is not
  // settled again for a path change.
  EXPECT_EQ(u.queue().size(), 1u);
  EXPECT_EQ(u.state.pending_marker(), PendingMarker::None);
}

TEST(RecoveryState, RefusedRequestsStayUntilAccepted) {
  Unattended u;
  ASSERT_TRUE(u.state.note_document(document(1), std::nullopt, true));
  u.fill_queue();
  ASSERT_TRUE(u.state.note_document(document(1), std::nullopt, false));
  // The full inbox refused the settle, so it is remembered as a pending marker and the reason is
  // kept as the last error.
  EXPECT_EQ(u.state.pending_marker(), PendingMarker::Saved);
  EXPECT_EQ(u.state.last_error(), std::string(kBusy));
  u.state.decline("s-old");
  // Declining the same session twice keeps one entry, and the poll against the full inbox must not
  // lose it.
  u.state.decline("s-old");
  u.state.poll();
  EXPECT_EQ(u.state.declined_sessions(), std::vector<std::string>{"s-old"});

  u.clear_queue();
  u.state.poll();
  EXPECT_EQ(u.state.pending_marker(), PendingMarker::None);
  EXPECT_TRUE(u.state.declined_sessions().empty());
  EXPECT_TRUE(u.state.settled());
  const auto queue = u.queue();
  // One poll sends both waiting requests, the settle before the release.
  ASSERT_EQ(queue.size(), 2u);
  EXPECT_EQ(std::get<SettleRequest>(queue[0]).through_revision, 1u);
  EXPECT_EQ(std::get<ReleaseRequest>(queue[1]).session_id, "s-old");
}

TEST(RecoveryState, RestoredWorkIsPublishedAndItsSessionRetiredOnceWritten) {
  Unattended u;
  ASSERT_TRUE(u.state.note_document(document(1), std::nullopt, true));
  EXPECT_EQ(u.published(), 1u);
  u.state.begin_adoption("s-crashed");
  // The adoption is at 0 until the restored document is published, at 1 while that revision waits
  // to be written, and at 2 once the old session's dismissal has been sent.
  EXPECT_EQ(u.state.adoption_state(), 0);
  // Equal to the last hand-over, and still published under a new revision.
  ASSERT_TRUE(u.state.note_document(document(1), std::nullopt, true));
  EXPECT_EQ(u.state.revision(), 2u);
  EXPECT_EQ(u.published(), 2u);
  EXPECT_EQ(u.state.adoption_state(), 1);

  // Revision 1 was published before the adoption. Being written proves nothing about the restored
  // work, which is revision 2.
  u.set_written(1);
  u.state.refresh_adoption();
  EXPECT_FALSE(u.state.adoption_durable());
  u.set_written(2);
  u.state.refresh_adoption();
  // A second refresh must not send a second dismissal; the queue below holds exactly one.
  u.state.refresh_adoption();
  EXPECT_EQ(u.state.adoption_state(), 2);
  const auto queue = u.queue();
  ASSERT_EQ(queue.size(), 1u);
  EXPECT_EQ(std::get<DismissRequest>(queue[0]).session_id, "s-crashed");
  EXPECT_FALSE(u.state.restored_session());
}

TEST(RecoveryState, DiscardingSettlesAndRetiresAWaitingAdoption) {
  Unattended u;
  u.state.begin_adoption("s-first");
  // Only one adoption can wait at a time, so the second one turns the first into a declined
  // session.
  u.state.begin_adoption("s-second");
  EXPECT_EQ(u.state.declined_sessions(), std::vector<std::string>{"s-first"});
  ASSERT_TRUE(u.state.note_document(document(3), std::nullopt, true));
  // Discarding needs no written snapshot: the settle goes out, and the waiting adoption is
  // dismissed right behind it.
  u.state.note_discarded();
  const auto queue = u.queue();
  ASSERT_EQ(queue.size(), 3u);
  EXPECT_EQ(std::get<ReleaseRequest>(queue[0]).session_id, "s-first");
  EXPECT_EQ(std::get<SettleRequest>(queue[1]).disposition, Disposition::Discarded);
  EXPECT_EQ(std::get<DismissRequest>(queue[2]).session_id, "s-second");
  EXPECT_EQ(u.state.adoption_state(), 2);
}

TEST(RecoveryState, StoppedStateTakesNoHandOversUntilRestarted) {
  Unattended u;
  u.state.request_stop();
  // The hand-over reports success while stopping but is ignored: no revision is used up.
  ASSERT_TRUE(u.state.note_document(document(1), std::nullopt, true));
  EXPECT_EQ(u.state.revision(), 0u);
  {
    // Plays the writer's end. The block drops the lock before restart(), so the state never runs
    // while the test holds it.
    std::lock_guard lock(u.shared().status_mutex);
    u.shared().status.stopped = true;
  }
  ASSERT_TRUE(u.state.restart());
  EXPECT_FALSE(u.state.stop_requested());
  EXPECT_TRUE(u.state.force_hand_over());
  ASSERT_TRUE(u.state.note_document(document(1), std::nullopt, true));
  // The document ignored while stopping is now taken as new and gets the first number.
  EXPECT_EQ(u.state.revision(), 1u);
  EXPECT_TRUE(u.state.service()->shutdown().has_value());
}

TEST(RecoveryState, AnUnwrittenRevisionMakesTheShutdownAnError) {
  Unattended u;
  ASSERT_TRUE(u.state.note_document(document(1), std::nullopt, true));
  u.state.request_stop();
  // Revision 1 was published, but with no writer thread it never reached disk, so the shutdown
  // ends as an error until it is acknowledged.
  u.state.finish_shutdown();
  EXPECT_EQ(u.state.shutdown_outcome().kind, ShutdownOutcome::Kind::Error);
  EXPECT_EQ(u.state.shutdown_outcome().error, std::string(kNotDurable));
  u.state.acknowledge_shutdown_error();
  EXPECT_EQ(u.state.shutdown_outcome().kind, ShutdownOutcome::Kind::Finished);
}

} // namespace
