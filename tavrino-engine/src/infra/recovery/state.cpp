/*
 * Tracks the open document for crash recovery and turns its changes, saves and discards into
 * requests to a RecoveryService. note_document gives each changed document a new revision and
 * publishes it while it is dirty; a change from dirty to clean queues a Saved marker instead.
 * Markers, releases and dismissals wait in fields until poll gets them accepted, so a refused
 * request is tried again on the next poll. Adoption of a restored session runs alongside:
 * begin_adoption, a first published revision, refresh_adoption seeing it written, then dismissal
 * of the old session.
 */
#include "engine/infra/recovery/state.hpp"

#include <algorithm>
#include <limits>

namespace engine::recovery {

RecoveryTiming application_timing() {
  return RecoveryTiming{std::chrono::milliseconds(600), std::chrono::seconds(3)};
}

// Without a root no writer is started. The reason stays in start_message_, and restart returns it
// for as long as root_ is empty.
void RecoveryState::start(const std::expected<std::filesystem::path, std::string>& root, UiWaker wake) {
  if (!root) {
    root_.reset();
    service_.reset();
    wake_ = std::move(wake);
    start_message_ = root.error();
    return;
  }
  start_with(*root, start_writer(*root, application_timing(), wake), wake);
}

void RecoveryState::start_with(const std::filesystem::path& root, std::expected<RecoveryService, std::string> started,
                               UiWaker wake) {
  *this = RecoveryState{};
  // The root is kept even when the writer failed to start, because restart needs it to try again.
  root_ = root;
  wake_ = std::move(wake);
  if (!started) {
    start_message_ = std::move(started.error());
    return;
  }
  service_.emplace(std::move(*started));
}

std::expected<void, std::string> RecoveryState::restart() {
  if (!root_) return std::unexpected(start_message_.value_or(std::string(kStopped)));
  auto started = restart_writer(*root_, application_timing(), wake_);
  if (!started) {
    last_error_ = started.error();
    return std::unexpected(std::move(started.error()));
  }
  // The old service is dropped only once the new writer has started, so a failed restart leaves
  // the existing state in place apart from last_error_.
  service_.reset();
  service_.emplace(std::move(*started));
  start_message_.reset();
  stopped_ = false;
  outcome_ = ShutdownOutcome{};
  marker_ = PendingMarker::None;
  // revision_ is not reset, so numbering continues across a restart. Forcing makes the next
  // note_document take a new revision even for an unchanged document, which gets dirty work to the
  // new writer.
  force_ = true;
  return {};
}

// Say revision_ is 4. A changed dirty document becomes revision 5 and is published; noting the
// same document again sends nothing more. When it is then noted clean, the revision stays 5 and a
// Saved marker through 5 is queued.
std::expected<void, std::string> RecoveryState::note_document(const Document& document,
                                                             const std::optional<std::filesystem::path>& project_path,
                                                             bool dirty) {
  if (stopped_) return {};
  const bool unchanged = last_document_ && *last_document_ == document && last_path_ == project_path;
  if (!unchanged || force_) {
    // Refused before anything is recorded: wrapping to 0 would break the comparisons that treat a
    // higher revision as newer.
    if (revision_ == std::numeric_limits<std::uint64_t>::max()) {
      last_error_ = std::string(kRevisionsExhausted);
      return std::unexpected(std::string(kRevisionsExhausted));
    }
    ++revision_;
    last_document_ = document;
    last_path_ = project_path;
    force_ = false;
    publish_pending_ = dirty;
  }
  std::optional<std::string> refused;
  if (dirty) {
    // publish_pending_ is cleared only on success, so after a refusal the next call with the same
    // dirty document retries under the same revision.
    if (publish_pending_ && service_) {
      if (auto done = service_->publish_revision(revision_, document, project_path); done) {
        publish_pending_ = false;
        // The first revision published after begin_adoption is the one that must reach the disk
        // before the restored session may be retired.
        if (adoption_state_ == 0) {
          adoption_state_ = 1;
          adoption_revision_ = revision_;
        }
      } else {
        refused = done.error();
        last_error_ = std::move(done.error());
      }
    }
  } else if (was_dirty_) {
    publish_pending_ = false;
    queue_marker(PendingMarker::Saved);
    poll();
  }
  was_dirty_ = dirty;
  poll();
  if (refused) return std::unexpected(std::move(*refused));
  return {};
}

std::expected<void, std::string> RecoveryState::note_document(const domain::Model& model,
                                                             const std::optional<std::filesystem::path>& project_path) {
  return note_document(model.document(), project_path, model.is_dirty());
}

// One marker slot is enough, since a marker covers everything up to its revision: a later one
// replaces an earlier one that is still unsent.
void RecoveryState::queue_marker(PendingMarker marker) {
  if (marker_ == PendingMarker::None || revision_ >= marker_revision_) {
    marker_revision_ = revision_;
    marker_ = marker;
  }
}

// Each item is cleared only when the service accepts it. Without a service everything stays
// queued.
void RecoveryState::poll() {
  if (!service_) return;
  if (marker_ != PendingMarker::None) {
    const Disposition disposition = marker_ == PendingMarker::Saved ? Disposition::Saved : Disposition::Discarded;
    if (auto done = service_->send(SettleRequest{marker_revision_, disposition}); done) marker_ = PendingMarker::None;
    else last_error_ = std::move(done.error());
  }
  for (auto it = declined_.begin(); it != declined_.end();) {
    if (auto done = service_->send(ReleaseRequest{*it}); done) {
      it = declined_.erase(it);
    } else {
      last_error_ = std::move(done.error());
      ++it;
    }
  }
  // State 0 means adoption has begun, 1 that a revision was published, and 2 that the old session
  // was dismissed. Dismissing before adoption_durable_ is set could retire the only copy of the
  // restored work.
  if ((adoption_state_ == 0 || adoption_state_ == 1) && adoption_durable_ && restored_session_) {
    // The restored work is safely in this session now: the old session is retired.
    if (auto done = service_->send(DismissRequest{*restored_session_}); done) {
      adoption_state_ = 2;
      restored_session_.reset();
    } else {
      last_error_ = std::move(done.error());
    }
  }
}

void RecoveryState::refresh_adoption() {
  if (service_ && adoption_state_ == 1) {
    const RecoveryStatus status = service_->status();
    // With adoption_revision_ 5, a written_through of 4 is not enough, while 5 or 6 is.
    if (status.written_through && *status.written_through >= adoption_revision_) adoption_durable_ = true;
  }
  poll();
}

void RecoveryState::note_discarded() {
  publish_pending_ = false;
  queue_marker(PendingMarker::Discarded);
  poll();
  // Discarded work needs no durable copy, so the restored session can be retired at once. The flag
  // is set after the first poll, so the Discarded marker is offered to the service before the
  // dismissal.
  if (adoption_state_ == 0 || adoption_state_ == 1) adoption_durable_ = true;
  poll();
}

void RecoveryState::begin_adoption(std::string session_id) {
  // An earlier restored session that was not yet dismissed is released rather than dismissed,
  // because its work was never confirmed as written here.
  if ((adoption_state_ == 0 || adoption_state_ == 1) && restored_session_ && *restored_session_ != session_id) {
    decline(std::move(*restored_session_));
  }
  adoption_state_ = 0;
  restored_session_ = std::move(session_id);
  adoption_durable_ = false;
  force_ = true;
}

void RecoveryState::decline(std::string session_id) {
  if (std::find(declined_.begin(), declined_.end(), session_id) == declined_.end()) {
    declined_.push_back(std::move(session_id));
  }
}

std::optional<SessionFolder> RecoveryState::session_folder() const {
  if (!service_ || !root_) return std::nullopt;
  auto identity = service_->status().session_id;
  if (!identity) return std::nullopt;
  // Braced initializers are evaluated left to right, so the path is built before identity is moved
  // from.
  return SessionFolder{*root_ / *identity, std::move(*identity)};
}

void RecoveryState::request_stop() {
  stopped_ = true;
  if (service_) service_->request_stop();
}

// The first outcome is kept, so repeated calls do not shut the service down again; restart clears
// it. Having no service counts as finished.
void RecoveryState::finish_shutdown() {
  if (outcome_.kind != ShutdownOutcome::Kind::NotKnown) return;
  if (!service_) {
    outcome_ = ShutdownOutcome{ShutdownOutcome::Kind::Finished, {}};
    return;
  }
  auto done = service_->shutdown();
  if (done) outcome_ = ShutdownOutcome{ShutdownOutcome::Kind::Finished, {}};
  else outcome_ = ShutdownOutcome{ShutdownOutcome::Kind::Error, std::move(done.error())};
}

} // namespace engine::recovery
