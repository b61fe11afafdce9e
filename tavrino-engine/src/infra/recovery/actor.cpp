/*
 * Runs the recovery worker, which takes one action at a time from the shared inbox and carries it
 * out on session folders under a root. start() has to succeed first, because it claims the session
 * that write() and settle() save into. run() then calls pass() until it returns Stopped. pass()
 * picks an action under inbox_mutex and does the file work with no lock held, so callers can keep
 * publishing. Results go back through the shared status, notices and outcome; where two locks are
 * held together, inbox_mutex is taken first.
 */
#include "engine/infra/recovery/actor.hpp"

#include <algorithm>
#include <sys/stat.h>

#include "base/invariant.hpp"
#include "engine/project_file/project_file.hpp"

namespace engine::recovery::recovery_actor {

namespace {

// Takes the earlier of two limits, so steady publishing cannot put off a write for ever. With a
// quiet period of 2 s and a maximum of 10 s, a first publish at 0 s and the latest at 9 s give
// min(11, 10), so the write is due at 10 s.
base::Clock::TimePoint deadline(const PendingRevision& p, const RecoveryTiming& t) {
  return std::min(p.latest_published + t.quiet_period, p.first_published + t.max_interval);
}

// Locks status_mutex itself, so a caller must not hold it.
void mark_stopped(RecoveryShared& s) {
  std::lock_guard lock(s.status_mutex);
  s.status.scanning = false;
  s.status.busy = false;
  s.status.stopped = true;
}

} // namespace

Worker::Worker(std::shared_ptr<RecoveryShared> shared, std::filesystem::path root, RecoveryTiming timing)
    : shared_(std::move(shared)), root_(std::move(root)), timing_(timing) {}

Worker::~Worker() = default;

// Returns false when no session can be created; the worker is then already stopped and pass() must
// not be expected to do any work.
bool Worker::start() {
  RecoveryShared& s = *shared_;
  auto claim = recovery_store::create_session(root_);
  if (!claim) {
    s.post_notice(claim.error());
    {
      // Closes the inbox, so publish_revision() and send() answer kStopped instead of queuing work
      // that nobody will take.
      std::lock_guard lock(s.inbox_mutex);
      s.inbox.stop = true;
    }
    mark_stopped(s);
    stopped_ = true;
    s.call_wake();
    return false;
  }
  own_ = std::move(*claim);
  {
    std::lock_guard lock(s.status_mutex);
    s.status.session_id = own_->identity;
  }
  // Comes after own_ is set, because the listing is given this session's own identity.
  start_listing();
  if (!listing_) {
    std::lock_guard lock(s.status_mutex);
    s.status.scanning = false;
  }
  s.refresh_activity(listing_.has_value());
  s.call_wake();
  return true;
}

// Chooses in a fixed order: a settle at the front of the queue, a due write, other requests,
// stopping, and last a listing step. With block false it returns Idle instead of sleeping. Waited
// means only that the sleep ended, and the caller has to call again.
Pass Worker::pass(bool block) {
  if (stopped_) return Pass::Stopped;
  RecoveryShared& s = *shared_;
  Action action = Stop{};
  {
    std::unique_lock lock(s.inbox_mutex);
    RecoveryInbox& in = s.inbox;
    // Settling and writing both put a marker in kStateFile. With a settle through 7 queued and
    // revision 8 pending, going first here leaves the marker for 8 as the last one written. Only
    // the front is looked at, so requests keep their order.
    if (!in.queue.empty() && std::holds_alternative<SettleRequest>(in.queue.front())) {
      action = std::move(in.queue.front());
      in.queue.pop_front();
    } else {
      const auto now = s.clock->now();
      // A stop makes the pending revision due at once, so the latest work is written before the
      // worker ends.
      if (in.pending && (in.stop || now >= deadline(*in.pending, timing_))) {
        action = Write{std::move(*in.pending)};
        in.pending.reset();
      } else if (!in.queue.empty()) {
        action = std::move(in.queue.front());
        // Reached only with nothing pending and the queue empty, so accepted work is finished
        // first, while a listing under way is abandoned.
        in.queue.pop_front();
      } else if (in.stop) {
        action = Stop{};
      } else if (listing_) {
        action = ListingStep{};
      } else {
        if (!block) return Pass::Idle;
        if (in.pending) {
          const auto wait = deadline(*in.pending, timing_) - now;
          // Needs no predicate: after a notification, a timeout or a spurious wake-up, the next
          // pass reads the inbox afresh.
          s.inbox_changed.wait_for(lock, std::max(wait, base::Clock::Duration::zero()));
        } else {
          s.inbox_changed.wait(lock);
        }
        return Pass::Waited;
      }
    }
  }
  if (std::holds_alternative<Stop>(action)) {
    stop();
    return Pass::Stopped;
  }
  // The action has already left the inbox, so busy has to be forced on here or the status could
  // look idle during the file work.
  s.refresh_activity(true);
  if (auto* request = std::get_if<RecoveryRequest>(&action)) {
    perform(*request);
  } else if (auto* w = std::get_if<Write>(&action)) {
    write(w->revision);
  } else {
    listing_step();
  }
  // From here busy depends on what is left: an unfinished listing, queued requests or a pending
  // revision.
  s.refresh_activity(listing_.has_value());
  s.call_wake();
  return Pass::Acted;
}

void Worker::perform(const RecoveryRequest& request) {
  std::visit(
      [this](const auto& r) {
        using R = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<R, SettleRequest>) {
          settle(r);
        } else if constexpr (std::is_same_v<R, LoadRequest>) {
          load(r);
        } else if constexpr (std::is_same_v<R, DismissRequest>) {
          dismiss(r);
        } else if constexpr (std::is_same_v<R, ReleaseRequest>) {
          release(r);
        } else {
          start_listing();
        }
      },
      request);
}

// Saves the snapshot and then the marker for one revision. A failure posts a notice and leaves
// written_through alone. The revision is not queued again, so only a later publish brings another
// attempt.
void Worker::write(const PendingRevision& pending) {
  RecoveryShared& s = *shared_;
  const std::uint64_t r = pending.revision;
  auto attempt = [&]() -> std::expected<void, std::string> {
    auto value = project_file::encode_value(pending.document);
    if (!value) return std::unexpected(std::move(value.error()));
    struct stat existing {};
    // A snapshot already in place must read back as this session's own before it is replaced;
    // otherwise the write stops and the old file stays. lstat looks at the entry itself, so a
    // dangling link counts as present.
    if (::lstat((own_->folder / kSnapshotFile).c_str(), &existing) == 0) {
      auto check = recovery_store::read_envelope(own_->folder, own_->identity);
      if (!check) return std::unexpected(std::move(check.error()));
    }
    Envelope envelope;
    envelope.session_id = own_->identity;
    envelope.revision = r;
    envelope.saved_at_unix_ms = unix_ms_now();
    if (pending.source) envelope.source = stored_path(*pending.source);
    envelope.document = std::move(*value);
    // Snapshot first, marker second: if the snapshot fails, no marker is written for a revision
    // that was not saved.
    if (auto written = recovery_store::write_snapshot(own_->folder, envelope); !written) return written;
    return recovery_store::write_marker(own_->folder, own_->identity, kStateFile, r, Disposition::Unsaved);
  };
  if (auto done = attempt(); !done) {
    s.post_notice("Could not save recovery revision " + std::to_string(r) + ": " + done.error());
    return;
  }
  std::lock_guard lock(s.status_mutex);
  auto& w = s.status.written_through;
  // The mark only rises: with 9 recorded, writing 8 leaves 9.
  w = w ? std::max(*w, r) : r;
}

// Records in this session's own marker how everything up to a revision ended. send() has already
// raised the inbox's settled_through, but the one in the status moves only after the marker is
// written, and shutdown() relies on that one.
void Worker::settle(const SettleRequest& request) {
  RecoveryShared& s = *shared_;
  const std::uint64_t t = request.through_revision;
  auto done = recovery_store::write_marker(own_->folder, own_->identity, kStateFile, t, request.disposition);
  if (!done) {
    s.post_notice("Could not settle recovery revision " + std::to_string(t) + ": " + done.error());
    return;
  }
  std::lock_guard lock(s.status_mutex);
  auto& settled = s.status.settled_through;
  settled = settled ? std::max(*settled, t) : t;
}

// Gives held_.end() when the session is not held. The iterator lasts only until held_ is next
// changed.
std::vector<SessionClaim>::iterator Worker::held(std::string_view session_id) {
  return std::find_if(held_.begin(), held_.end(), [&](const SessionClaim& c) { return c.identity == session_id; });
}

// Claims another session, reads its snapshot and leaves it as the outcome for take_outcome(). The
// claim stays in held_, so the session remains owned until it is dismissed, released or the worker
// stops.
void Worker::load(const LoadRequest& request) {
  RecoveryShared& s = *shared_;
  const AwaitedReview expected{request.session_id, request.request_id};
  {
    std::lock_guard lock(s.inbox_mutex);
    // A dismissal or release may have withdrawn the request while it was queued, so the disk is
    // not touched for it.
    if (s.inbox.awaiting_review != expected) return;
  }
  auto attempt = [&]() -> std::expected<std::pair<SessionClaim, RecoveredSnapshot>, std::string> {
    if (held(request.session_id) != held_.end()) return std::unexpected(std::string(kAlreadyLoaded));
    if (held_.size() >= kMaxHeldClaims) return std::unexpected(std::string(kReleaseFirst));
    auto claim = recovery_store::claim_ownership(root_, request.session_id);
    if (auto* refused = std::get_if<ClaimRefused>(&claim)) return std::unexpected(std::move(refused->message));
    if (std::holds_alternative<ClaimLocked>(claim)) return std::unexpected(std::string(kSessionLocked));
    SessionClaim& c = std::get<SessionClaim>(claim);
    auto snapshot = recovery_store::read_envelope(c.folder, request.session_id);
    if (!snapshot) return std::unexpected(std::move(snapshot.error()));
    return std::pair{std::move(c), std::move(*snapshot)};
  };
  auto result = attempt();
  bool relist = false;
  std::optional<std::string> notice;
  {
    std::lock_guard lock(s.inbox_mutex);
    // Asked again because the file work ran without the lock. Check, claim and outcome stay under
    // inbox_mutex, so send() cannot withdraw the request halfway. If it was withdrawn, snapshot
    // and error alike are dropped.
    const bool still_awaited = s.inbox.awaiting_review == expected;
    if (result && still_awaited) {
      held_.push_back(std::move(result->first));
      std::lock_guard outcome_lock(s.outcome_mutex);
      s.outcome = RecoveryOutcome{request.request_id, std::move(result->second)};
      relist = true;
    } else if (!result && still_awaited) {
      // Without this reset, send() would refuse every later load with kAlreadyAwaiting. After a
      // success it stays set until the outcome is taken or the session is dismissed or released.
      s.inbox.awaiting_review.reset();
      notice = std::move(result.error());
    }
  }
  if (notice) s.post_notice(*notice);
  if (relist) start_listing();
}

// Marks a session discarded up to the revision its snapshot holds. It works through the held claim
// if there is one and otherwise claims the session just for this call.
void Worker::dismiss(const DismissRequest& request) {
  RecoveryShared& s = *shared_;
  auto it = held(request.session_id);
  std::optional<SessionClaim> temporary;
  std::optional<std::string> failure;
  if (it == held_.end()) {
    auto claim = recovery_store::claim_ownership(root_, request.session_id);
    if (auto* refused = std::get_if<ClaimRefused>(&claim)) {
      failure = std::move(refused->message);
    } else if (std::holds_alternative<ClaimLocked>(claim)) {
      failure = std::string(kSessionLocked);
    } else {
      temporary = std::move(std::get<SessionClaim>(claim));
    }
  }
  if (!failure) {
    // The iterator is dereferenced only when temporary is empty, which here means the session was
    // found in held_.
    const SessionClaim& claim = temporary ? *temporary : *it;
    auto snapshot = recovery_store::read_envelope(claim.folder, request.session_id);
    if (!snapshot) {
      failure = std::move(snapshot.error());
    } else if (auto done = recovery_store::write_marker(claim.folder, request.session_id, kDismissedFile,
                                                        snapshot->candidate.revision, Disposition::Discarded);
               !done) {
      failure = std::move(done.error());
    } else if (!temporary) {
      // A held claim is given up only once the marker is written; after a failure it stays held.
      held_.erase(it);
    }
  }
  // Dropped before the new listing starts, so the worker's own short claim is not still open while
  // sessions are listed.
  temporary.reset();
  if (failure) s.post_notice(*failure);
  start_listing();
}

// Gives up the claim without writing a marker. An identity that is not held changes nothing, but
// the listing still restarts.
void Worker::release(const ReleaseRequest& request) {
  if (auto it = held(request.session_id); it != held_.end()) held_.erase(it);
  start_listing();
}

// Replaces any listing under way. The candidates in the status stay as they were until the first
// step of the new listing publishes its own.
void Worker::start_listing() {
  listing_.reset();
  auto listing = recovery_store::list_sessions(root_, own_ ? own_->identity : std::string());
  if (!listing) {
    shared_->post_notice(listing.error());
    // No listing is left to finish, so the first scan (if still shown) is over.
    std::lock_guard lock(shared_->status_mutex);
    shared_->status.scanning = false;
    return;
  }
  listing_ = std::move(*listing);
}

// Needs listing_ to be set. One step is done per pass, so requests and due writes get their turn
// between steps, and the candidates found so far are published each time.
void Worker::listing_step() {
  RecoveryShared& s = *shared_;
  NoticeList notes = recovery_store::listing_step(*listing_);
  {
    std::lock_guard lock(s.status_mutex);
    s.status.candidates = listing_->candidates;
  }
  for (const auto& note : notes.entries()) s.post_notice(note);
  if (listing_->finished) {
    listing_.reset();
    std::lock_guard lock(s.status_mutex);
    s.status.scanning = false;
  }
}

// The status says stopped before the claims are dropped, so a reader may see it while they are
// still held. Joining the thread, as shutdown() does, waits for both.
void Worker::stop() {
  RecoveryShared& s = *shared_;
  mark_stopped(s);
  stopped_ = true;
  s.call_wake();
  held_.clear();
  listing_.reset();
  own_.reset();
}

// Thread body. An exception ends the loop and sets worker_failed, which shutdown() reports as
// kWorkerFailed after joining.
void run(std::shared_ptr<RecoveryShared> shared, const std::filesystem::path& root, RecoveryTiming timing) {
  try {
    Worker worker(shared, root, timing);
    if (!worker.start()) return;
    while (worker.pass(true) != Pass::Stopped) {
    }
  } catch (const base::InvariantFailure&) {
    shared->worker_failed = true;
  } catch (const std::exception&) {
    shared->worker_failed = true;
  }
  if (shared->worker_failed) {
    // Later calls are refused instead of queuing for a worker that is gone.
    try {
      {
        std::lock_guard lock(shared->inbox_mutex);
        shared->inbox.stop = true;
      }
      mark_stopped(*shared);
      shared->call_wake();
    } catch (...) {
    }
  }
}

} // namespace engine::recovery::recovery_actor
