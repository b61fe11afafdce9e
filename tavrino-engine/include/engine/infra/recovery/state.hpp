#pragma once
// What the application keeps of recovery: the running service (or why it did
// not start), the revision numbering of the documents it hands over, the
// markers and session releases still owed to the service, the adoption of a
// restored session and the outcome of shutting the writer down.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "engine/domain/model/history.hpp"
#include "engine/infra/recovery/service.hpp"

namespace engine::recovery {

inline constexpr std::string_view kRevisionsExhausted = "Recovery revision identities are exhausted";

// The writer's timing of the application: 0.6 s of quiet, at most 3 s between writes.
RecoveryTiming application_timing();

enum class PendingMarker : std::uint8_t { None, Saved, Discarded };

// Not known until the writer was shut down while closing; `Finished` is also
// what acknowledging a shutdown error sets.
struct ShutdownOutcome {
  enum class Kind : std::uint8_t { NotKnown, Finished, Error } kind = Kind::NotKnown;
  std::string error;
};

class RecoveryState {
public:
  // Starts the service on `root`; a root that could not be determined, or a
  // failed start, is kept as the start message (recovery is unavailable).
  void start(const std::expected<std::filesystem::path, std::string>& root, UiWaker wake);
  // As `start` with a service already started (or its failure).
  void start_with(const std::filesystem::path& root, std::expected<RecoveryService, std::string> started,
                  UiWaker wake);
  // Starts a new writer in place of the current one: hand-overs are taken
  // again, the close-time outcome and any pending marker are forgotten and
  // the next hand-over is forced. The failure's text when it cannot start.
  std::expected<void, std::string> restart();

  // The hand-over: numbers the document (a new revision whenever it or its
  // path differs from the last one), publishes it while it has unsaved
  // changes, and queues a Saved marker once it has just become clean.
  std::expected<void, std::string> note_document(const Document& document,
                                                 const std::optional<std::filesystem::path>& project_path, bool dirty);
  std::expected<void, std::string> note_document(const domain::Model& model,
                                                 const std::optional<std::filesystem::path>& project_path);

  // Sends what is owed: the pending marker, the declined sessions' releases
  // and the retirement of a restored session once its adoption is durable.
  void poll();
  // Marks the adoption durable once the service has written its revision, then polls.
  void refresh_adoption();
  // The user discarded the unsaved work through the latest revision.
  void note_discarded();
  // A recovered session's document became the current one.
  void begin_adoption(std::string session_id);
  // A restore offer that was not taken; released on the next polls.
  void decline(std::string session_id);
  // No marker waiting and no declined session waiting to be released.
  bool settled() const noexcept { return marker_ == PendingMarker::None && declined_.empty(); }

  // Closing: no further hand-overs; the writer is asked to stop.
  void request_stop();
  bool stop_requested() const noexcept { return stopped_; }
  // Shuts the writer down once and keeps the outcome.
  void finish_shutdown();
  const ShutdownOutcome& shutdown_outcome() const noexcept { return outcome_; }
  void acknowledge_shutdown_error() { outcome_ = ShutdownOutcome{ShutdownOutcome::Kind::Finished, {}}; }

  // This run's session folder, once the writer has made it: where a save
  // records what it is about to write.
  std::optional<SessionFolder> session_folder() const;

  RecoveryService* service() noexcept { return service_ ? &*service_ : nullptr; }
  const RecoveryService* service() const noexcept { return service_ ? &*service_ : nullptr; }
  bool active() const noexcept { return root_.has_value() && !start_message_; }
  const std::optional<std::string>& start_message() const noexcept { return start_message_; }
  const std::optional<std::string>& last_error() const noexcept { return last_error_; }
  void set_last_error(std::string text) { last_error_ = std::move(text); }
  std::uint64_t revision() const noexcept { return revision_; }
  int adoption_state() const noexcept { return adoption_state_; }
  bool adoption_durable() const noexcept { return adoption_durable_; }
  const std::optional<std::string>& restored_session() const noexcept { return restored_session_; }
  const std::vector<std::string>& declined_sessions() const noexcept { return declined_; }
  PendingMarker pending_marker() const noexcept { return marker_; }
  std::uint64_t marker_revision() const noexcept { return marker_revision_; }
  bool force_hand_over() const noexcept { return force_; }

  // The counter's starting point (tests reach its end this way).
  void set_revision_for_testing(std::uint64_t revision) noexcept { revision_ = revision; }

private:
  void queue_marker(PendingMarker marker);

  std::optional<std::filesystem::path> root_;
  UiWaker wake_;
  std::optional<RecoveryService> service_;
  std::optional<std::string> start_message_;

  std::optional<Document> last_document_;
  std::optional<std::filesystem::path> last_path_;
  int adoption_state_ = 2;
  std::uint64_t adoption_revision_ = 0;
  std::optional<std::string> restored_session_;
  bool adoption_durable_ = false;
  std::vector<std::string> declined_;
  std::optional<std::string> last_error_;
  ShutdownOutcome outcome_;
  std::uint64_t marker_revision_ = 0;
  PendingMarker marker_ = PendingMarker::None;
  std::uint64_t revision_ = 0;
  bool was_dirty_ = false;
  bool publish_pending_ = false;
  bool force_ = false;
  bool stopped_ = false;
};

} // namespace engine::recovery
