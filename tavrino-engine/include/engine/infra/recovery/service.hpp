/*
 * Passes document revisions and requests about recovery sessions to a background thread and brings
 * its results back. Input goes into the inbox, whose condition variable signals a change; progress
 * returns through the status and a loaded snapshot through the outcome slot. All three sit in one
 * RecoveryShared held by shared_ptr, so the state stays alive while either side still holds it. A
 * service comes from the start functions, since its default constructor is private.
 */
#pragma once
// The user interface thread's handle on crash recovery. Every call returns at
// once; the work happens on the worker thread `tavrino-recovery`, which shares
// the inbox, the status and the outcome slot with this handle under three
// locks, always taken in the order inbox, then status or outcome.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/clock.hpp"
#include "base/thread.hpp"
#include "engine/infra/recovery/store.hpp"
#include "engine/paths.hpp"

namespace engine::recovery {

inline constexpr std::size_t kQueueLimit = 8;

inline constexpr std::string_view kInvalidTiming = "Invalid recovery quiet-period or maximum-write interval";
inline constexpr std::string_view kStopped = "The recovery service has stopped";
inline constexpr std::string_view kObsoleteRevision = "An obsolete recovery revision was refused";
inline constexpr std::string_view kBusy = "Recovery is busy; try this operation again";
inline constexpr std::string_view kAlreadyAwaiting = "A recovery request is already waiting for review";
inline constexpr std::string_view kRequestsExhausted = "Recovery request identities are exhausted";
inline constexpr std::string_view kWorkerFailed = "The recovery worker stopped unexpectedly";
inline constexpr std::string_view kNotDurable =
    "Durability of the latest recovery revision could not be confirmed; recovery files were left in place";

// Counts are nanoseconds: 600 ms and 3 s. With edits arriving every 500 ms, a 600 ms quiet period
// counted from the latest one would not run out; the longer interval, counted from the first,
// bounds the wait.
struct RecoveryTiming {
  std::chrono::nanoseconds quiet_period{600'000'000};
  std::chrono::nanoseconds max_interval{3'000'000'000};
  // Both counts are signed and public, so zero or negative intervals can be built; the type does
  // not prevent them.
  bool valid() const noexcept;
};

// Settling covers earlier revisions too: by Marker::settles, 7 with Saved settles revisions 5 and
// 7 but not 8, and Unsaved settles none.
struct SettleRequest {
  std::uint64_t through_revision = 0;
  Disposition disposition = Disposition::Saved;
};
struct LoadRequest {
  std::string session_id;
  std::uint64_t request_id = 0; // given by RecoveryService::send
};
struct DismissRequest {
  std::string session_id;
};
struct ReleaseRequest {
  std::string session_id;
};
struct RescanRequest {};
using RecoveryRequest = std::variant<SettleRequest, LoadRequest, DismissRequest, ReleaseRequest, RescanRequest>;

// Holds the document by value, so a waiting write does not depend on the lifetime of the reference
// given to publish_revision.
struct PendingRevision {
  Document document;
  std::optional<std::filesystem::path> source;
  base::Clock::TimePoint first_published;
  base::Clock::TimePoint latest_published;
  std::uint64_t revision = 0;
};

struct AwaitedReview {
  std::string session_id;
  std::uint64_t request_id = 0;
  friend bool operator==(const AwaitedReview&, const AwaitedReview&) = default;
};

struct RecoveryInbox {
  // Empty differs from 0, which leaves revision 0 usable as a real revision.
  std::optional<std::uint64_t> latest_published;
  std::optional<std::uint64_t> settled_through;
  // A single slot, not a queue: at most one revision waits here, so slow writes cannot pile up
  // document copies.
  std::optional<PendingRevision> pending;
  std::deque<RecoveryRequest> queue;
  std::optional<AwaitedReview> awaiting_review;
  // Unsigned arithmetic would wrap to 0 past the largest value and repeat identities;
  // kRequestsExhausted is the text for that end.
  std::uint64_t request_counter = 0;
  // A flag rather than a RecoveryRequest, so stopping needs no room in the queue.
  bool stop = false;
};

struct RecoveryStatus {
  std::optional<std::uint64_t> pending_revision;
  std::optional<std::uint64_t> written_through;
  std::optional<std::uint64_t> settled_through;
  std::vector<RecoveryCandidate> candidates;
  std::vector<std::string> notices;
  std::optional<std::string> session_id;
  // Starts true, as does busy, so that a status read before the worker has run does not look like
  // a finished listing without candidates.
  bool scanning = true;
  bool busy = true;
  bool stopped = false;
};

struct RecoveryOutcome {
  std::uint64_t request_id = 0;
  RecoveredSnapshot snapshot;
};

// The mutexes and the atomic make this neither copyable nor movable; moving a service can only
// hand over the pointer to it.
struct RecoveryShared {
  RecoveryShared(UiWaker wake, std::shared_ptr<const base::Clock> clock);

  UiWaker wake;
  std::shared_ptr<const base::Clock> clock; // monotonic instants of publications and deadlines
  std::mutex inbox_mutex;
  RecoveryInbox inbox;
  std::mutex status_mutex;
  RecoveryStatus status;
  std::mutex outcome_mutex;
  std::optional<RecoveryOutcome> outcome;
  // Pairs with inbox_mutex: changing the inbox without that lock could lose a wake-up between the
  // waiter's check and its wait.
  std::condition_variable inbox_changed;
  std::atomic<bool> worker_failed{false};

  void post_notice(std::string_view text);
  void refresh_activity(bool working);
  // std::mutex is not recursive, so a callback that re-enters the handle would deadlock if the
  // caller still held a lock it needs.
  void call_wake() const;
};

class RecoveryService {
public:
  // Declaring the moves removes the copies, so two handles cannot own the same thread.
  RecoveryService(RecoveryService&&) noexcept;
  RecoveryService& operator=(RecoveryService&&) noexcept;
  ~RecoveryService(); // shutdown, result ignored

  std::expected<void, std::string> publish_revision(std::uint64_t revision, const Document& document,
                                                    const std::optional<std::filesystem::path>& source);
  std::expected<void, std::string> send(RecoveryRequest request);
  std::expected<void, std::string> send_review_request(std::string_view session_id);
  std::expected<void, std::string> send_session_request(std::string_view session_id);
  std::optional<RecoveredSnapshot> take_outcome();
  RecoveryStatus status() const;
  void request_stop();
  std::expected<void, std::string> shutdown();

  // The worker thread's shared state (tests drive a worker on it directly).
  const std::shared_ptr<RecoveryShared>& shared() const noexcept { return shared_; }

private:
  friend std::expected<RecoveryService, std::string> start_writer_with(const std::filesystem::path&, RecoveryTiming,
                                                                       UiWaker, std::shared_ptr<const base::Clock>,
                                                                       bool);
  RecoveryService() = default;
  std::shared_ptr<RecoveryShared> shared_;
  // Empty when the service was started without a thread, so check it before joining.
  std::optional<base::NamedThread> thread_;
};

std::expected<RecoveryService, std::string> start_writer(const std::filesystem::path& root, RecoveryTiming timing,
                                                         UiWaker wake);
std::expected<RecoveryService, std::string> restart_writer(const std::filesystem::path& root, RecoveryTiming timing,
                                                           UiWaker wake);
// With an injected clock; without a thread when `start_thread` is false, so
// that a test can drive a `recovery_actor::Worker` on the shared state.
std::expected<RecoveryService, std::string> start_writer_with(const std::filesystem::path& root,
                                                              RecoveryTiming timing, UiWaker wake,
                                                              std::shared_ptr<const base::Clock> clock,
                                                              bool start_thread);

} // namespace engine::recovery
