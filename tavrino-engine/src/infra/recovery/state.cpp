#include "engine/infra/recovery/state.hpp"

#include <limits>

namespace engine::recovery {

namespace {

RecoveryTiming application_timing() {
  return RecoveryTiming{std::chrono::milliseconds(600), std::chrono::seconds(3)};
}

} // namespace

void RecoveryState::start(const std::expected<std::filesystem::path, std::string>& root, UiWaker wake) {
  wake_ = std::move(wake);
  if (!root) {
    root_.reset();
    service_.reset();
    start_message_ = root.error();
    return;
  }
  root_ = *root;
  launch(false);
}

void RecoveryState::restart() {
  if (!root_) return;
  launch(true);
}

void RecoveryState::launch(bool again) {
  service_.reset();
  auto started = again ? restart_writer(*root_, application_timing(), wake_)
                       : start_writer(*root_, application_timing(), wake_);
  if (!started) {
    start_message_ = std::move(started.error());
    return;
  }
  start_message_.reset();
  service_.emplace(std::move(*started));
  // A new service knows nothing yet: the current revision is handed over again.
  published_.reset();
  settled_.reset();
}

std::expected<void, std::string> RecoveryState::note_document(const Document& document,
                                                             const std::optional<std::filesystem::path>& project_path,
                                                             bool dirty) {
  const bool changed = !last_document_ || !(*last_document_ == document) || last_path_ != project_path;
  if (changed) {
    if (revision_ == std::numeric_limits<std::uint64_t>::max()) {
      return std::unexpected(std::string(kRevisionsExhausted));
    }
    ++revision_;
    last_document_ = document;
    last_path_ = project_path;
  }
  if (!service_) return {};
  if (dirty) {
    if (published_ == revision_) return {};
    auto done = service_->publish_revision(revision_, document, project_path);
    if (done) published_ = revision_;
    return done;
  }
  // Clean: once anything was handed over, the work through this revision is saved.
  if (!published_ || (settled_ && *settled_ >= revision_)) return {};
  auto done = service_->send(SettleRequest{revision_, Disposition::Saved});
  if (done) settled_ = revision_;
  return done;
}

std::expected<void, std::string> RecoveryState::note_document(const domain::Model& model,
                                                             const std::optional<std::filesystem::path>& project_path) {
  return note_document(model.document(), project_path, model.is_dirty());
}

} // namespace engine::recovery
