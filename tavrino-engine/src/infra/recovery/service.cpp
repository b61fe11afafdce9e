/*
 * The caller's side of recovery. Publishing and requests change the shared inbox under inbox_mutex
 * and notify the worker, which does the file work, so these calls do not wait for the disk. Status
 * and outcome come back through the same shared state. Shutting down, which destruction and move
 * assignment also do, is the step that waits: it joins the thread after the worker has finished
 * what it accepted.
 */
#include "engine/infra/recovery/service.hpp"

#include <limits>
#include <system_error>

#include "base/invariant.hpp"
#include "engine/infra/recovery/actor.hpp"

namespace engine::recovery {

// A quiet period of 0 is allowed, a maximum of 0 is not. The quiet period may not exceed the
// maximum: 2 s with 10 s is valid, 11 s with 10 s is not.
bool RecoveryTiming::valid() const noexcept {
  return quiet_period.count() >= 0 && quiet_period <= max_interval && max_interval.count() > 0 &&
         max_interval <= std::chrono::seconds(30);
}

RecoveryShared::RecoveryShared(UiWaker wake_callback, std::shared_ptr<const base::Clock> monotonic)
    : wake(std::move(wake_callback)), clock(std::move(monotonic)) {}

// Clamps first, because the stored notices are clamped and the comparison would otherwise miss a
// long repeat. Only a repeat of the newest notice is dropped. At the limit the oldest one makes
// room. It locks status_mutex, so a caller must not hold that.
void RecoveryShared::post_notice(std::string_view text) {
  std::string clamped = clamp_message(text);
  std::lock_guard lock(status_mutex);
  auto& notices = status.notices;
  if (!notices.empty() && notices.back() == clamped) return;
  if (notices.size() >= kMaxNotices) notices.erase(notices.begin());
  notices.push_back(std::move(clamped));
}

// Holds both locks for the whole update. Otherwise a publish between reading the inbox and writing
// the status could have its busy flag overwritten with false.
void RecoveryShared::refresh_activity(bool working) {
  std::lock_guard inbox_lock(inbox_mutex);
  std::lock_guard status_lock(status_mutex);
  status.pending_revision = inbox.pending ? std::optional(inbox.pending->revision) : std::nullopt;
  status.busy = working || !inbox.queue.empty() || inbox.pending.has_value();
}

// The worker calls this with no lock held, so the callback can read the status without blocking
// itself.
void RecoveryShared::call_wake() const {
  if (wake) wake();
}

// Leaves the source with a null shared_, which the other methods check for before use.
RecoveryService::RecoveryService(RecoveryService&&) noexcept = default;

RecoveryService& RecoveryService::operator=(RecoveryService&& other) noexcept {
  if (this != &other) {
    (void)shutdown();
    shared_ = std::move(other.shared_);
    thread_ = std::move(other.thread_);
  }
  return *this;
}

RecoveryService::~RecoveryService() { (void)shutdown(); }

// Keeps just the newest revision waiting: a publish replaces one not yet written, so fewer
// revisions may reach the disk than were published.
std::expected<void, std::string> RecoveryService::publish_revision(std::uint64_t revision, const Document& document,
                                                                   const std::optional<std::filesystem::path>& source) {
  if (!shared_) return std::unexpected(std::string(kStopped));
  RecoveryShared& s = *shared_;
  {
    std::lock_guard lock(s.inbox_mutex);
    RecoveryInbox& in = s.inbox;
    if (in.stop) return std::unexpected(std::string(kStopped));
    // Already settled, so there is nothing to save, and this counts as success.
    if (in.settled_through && *in.settled_through >= revision) return {};
    // Only a strictly older revision is refused; publishing the same number again replaces the
    // document.
    if (in.latest_published && *in.latest_published > revision) return std::unexpected(std::string(kObsoleteRevision));
    const auto now = s.clock->now();
    // The first time is carried over from the revision being replaced. Publishes at 0 s and 3 s
    // give first 0 and latest 3, so the maximum interval still counts from 0.
    const auto first = in.pending ? in.pending->first_published : now;
    in.pending = PendingRevision{document, source, first, now, revision};
    in.latest_published = revision;
    // Set here as well as by the worker, so the caller sees the work as pending as soon as this
    // returns.
    std::lock_guard status_lock(s.status_mutex);
    s.status.pending_revision = revision;
    s.status.busy = true;
  }
  s.inbox_changed.notify_one();
  return {};
}

// Refusals come before any change, so a refused request leaves the inbox as it was.
std::expected<void, std::string> RecoveryService::send(RecoveryRequest request) {
  if (!shared_) return std::unexpected(std::string(kStopped));
  RecoveryShared& s = *shared_;
  {
    std::lock_guard lock(s.inbox_mutex);
    RecoveryInbox& in = s.inbox;
    if (in.stop) return std::unexpected(std::string(kStopped));
    if (in.queue.size() >= kQueueLimit) return std::unexpected(std::string(kBusy));
    if (auto* load = std::get_if<LoadRequest>(&request)) {
      if (in.awaiting_review) return std::unexpected(std::string(kAlreadyAwaiting));
      if (in.request_counter == std::numeric_limits<std::uint64_t>::max()) {
        return std::unexpected(std::string(kRequestsExhausted));
      }
      // A fresh number for each load lets a late result for an earlier request be told from the
      // current one, even for the same session.
      load->request_id = ++in.request_counter;
      in.awaiting_review = AwaitedReview{load->session_id, load->request_id};
    } else if (std::holds_alternative<DismissRequest>(request) || std::holds_alternative<ReleaseRequest>(request)) {
      const std::string& id = std::holds_alternative<DismissRequest>(request)
                                  ? std::get<DismissRequest>(request).session_id
                                  : std::get<ReleaseRequest>(request).session_id;
      // Withdraws a load for this session wherever it stands: load() finds it no longer awaited,
      // and a finished outcome not yet taken is discarded below.
      if (in.awaiting_review && in.awaiting_review->session_id == id) in.awaiting_review.reset();
      std::lock_guard outcome_lock(s.outcome_mutex);
      if (s.outcome && s.outcome->snapshot.candidate.session_id == id) s.outcome.reset();
    } else if (auto* settle = std::get_if<SettleRequest>(&request)) {
      const std::uint64_t t = settle->through_revision;
      // Takes effect before the worker writes the marker, so publishing a covered revision queues
      // nothing. Settling through 8 drops a pending 7 but keeps a pending 9.
      in.settled_through = in.settled_through ? std::max(*in.settled_through, t) : t;
      if (in.pending && in.pending->revision <= t) in.pending.reset();
    }
    in.queue.push_back(std::move(request));
    std::lock_guard status_lock(s.status_mutex);
    s.status.busy = true;
  }
  s.inbox_changed.notify_one();
  return {};
}

std::expected<void, std::string> RecoveryService::send_review_request(std::string_view session_id) {
  // The 0 is a placeholder that send() overwrites with the next request number.
  return send(LoadRequest{std::string(session_id), 0});
}

std::expected<void, std::string> RecoveryService::send_session_request(std::string_view session_id) {
  return send(DismissRequest{std::string(session_id)});
}

// Returns a loaded snapshot once. The outcome is removed whether or not it matches the awaited
// session and request; one that does not match is dropped. A match ends the wait and so allows the
// next load.
std::optional<RecoveredSnapshot> RecoveryService::take_outcome() {
  if (!shared_) return std::nullopt;
  RecoveryShared& s = *shared_;
  std::lock_guard lock(s.inbox_mutex);
  std::optional<RecoveryOutcome> taken;
  {
    std::lock_guard outcome_lock(s.outcome_mutex);
    taken.swap(s.outcome);
  }
  if (!taken || !s.inbox.awaiting_review) return std::nullopt;
  const AwaitedReview& awaited = *s.inbox.awaiting_review;
  if (awaited.session_id != taken->snapshot.candidate.session_id || awaited.request_id != taken->request_id) {
    return std::nullopt;
  }
  s.inbox.awaiting_review.reset();
  return std::move(taken->snapshot);
}

RecoveryStatus RecoveryService::status() const {
  // A service that has been moved from reports itself as stopped.
  if (!shared_) {
    RecoveryStatus none;
    none.scanning = false;
    none.busy = false;
    none.stopped = true;
    return none;
  }
  std::lock_guard lock(shared_->status_mutex);
  return shared_->status;
}

// Only raises the flag and returns. The worker still writes a pending revision and works through
// the queue before it ends.
void RecoveryService::request_stop() {
  if (!shared_) return;
  {
    std::lock_guard lock(shared_->inbox_mutex);
    shared_->inbox.stop = true;
  }
  shared_->inbox_changed.notify_one();
}

// Waits for the worker and then tells whether the latest published revision was written or
// settled. With 7 published, written through 6 and nothing settled gives kNotDurable; settled
// through 7 succeeds. A second call skips the join and repeats this check.
std::expected<void, std::string> RecoveryService::shutdown() {
  if (!shared_) return {};
  request_stop();
  if (thread_) {
    thread_->join();
    thread_.reset();
    if (shared_->worker_failed.load()) return std::unexpected(std::string(kWorkerFailed));
  }
  std::optional<std::uint64_t> latest;
  {
    std::lock_guard lock(shared_->inbox_mutex);
    latest = shared_->inbox.latest_published;
  }
  const RecoveryStatus copy = status();
  if (latest) {
    const bool written = copy.written_through && *copy.written_through >= *latest;
    const bool settled = copy.settled_through && *copy.settled_through >= *latest;
    if (!written && !settled) return std::unexpected(std::string(kNotDurable));
  }
  return {};
}

// Without a clock it uses a steady one. With start_thread false nothing takes work from the inbox
// until something else runs a worker on the shared state.
std::expected<RecoveryService, std::string> start_writer_with(const std::filesystem::path& root,
                                                              RecoveryTiming timing, UiWaker wake,
                                                              std::shared_ptr<const base::Clock> clock,
                                                              bool start_thread) {
  if (!timing.valid()) return std::unexpected(std::string(kInvalidTiming));
  if (!clock) clock = std::make_shared<base::SteadyClock>();
  RecoveryService service;
  service.shared_ = std::make_shared<RecoveryShared>(std::move(wake), std::move(clock));
  if (!start_thread) return service;
  try {
    // The thread holds its own reference to the shared state and its own copy of the root, so
    // moving the service object does not disturb it. The stop token goes unused; stopping works
    // through the inbox flag.
    service.thread_.emplace("tavrino-recovery", [shared = service.shared_, root, timing](std::stop_token) {
      recovery_actor::run(shared, root, timing);
    });
  } catch (const std::system_error& e) {
    return std::unexpected("Could not start recovery: " + std::string(e.what()));
  }
  return service;
}

std::expected<RecoveryService, std::string> start_writer(const std::filesystem::path& root, RecoveryTiming timing,
                                                         UiWaker wake) {
  return start_writer_with(root, timing, std::move(wake), nullptr, true);
}

// Builds entirely new shared state, so nothing carries over from an earlier service, its notices
// and revision marks included.
std::expected<RecoveryService, std::string> restart_writer(const std::filesystem::path& root, RecoveryTiming timing,
                                                           UiWaker wake) {
  return start_writer(root, timing, std::move(wake));
}

} // namespace engine::recovery
