#pragma once
// What the application keeps of recovery: the running service (or why it did
// not start) and the revision numbering of the documents it hands over.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "engine/domain/model/history.hpp"
#include "engine/infra/recovery/service.hpp"

namespace engine::recovery {

inline constexpr std::string_view kRevisionsExhausted = "Recovery revision identities are exhausted";

class RecoveryState {
public:
  // Starts the service on `root` with 0.6 s of quiet and at most 3 s between
  // writes; a root that could not be determined, or a failed start, is kept
  // as the start message.
  void start(const std::expected<std::filesystem::path, std::string>& root, UiWaker wake);
  // Starts a new service in place of the current one (the user's request).
  void restart();

  // Numbers the document (a new revision whenever it or its path differs from
  // the last one noted), publishes it while it has unsaved changes, and
  // settles the session as saved once it is clean again.
  std::expected<void, std::string> note_document(const Document& document,
                                                 const std::optional<std::filesystem::path>& project_path, bool dirty);
  // The model's current document, unsaved while `Model::is_dirty`.
  std::expected<void, std::string> note_document(const domain::Model& model,
                                                 const std::optional<std::filesystem::path>& project_path);

  RecoveryService* service() noexcept { return service_ ? &*service_ : nullptr; }
  const std::optional<std::string>& start_message() const noexcept { return start_message_; }
  std::uint64_t revision() const noexcept { return revision_; }

  // The counter's starting point (tests reach its end this way).
  void set_revision_for_testing(std::uint64_t revision) noexcept { revision_ = revision; }

private:
  void launch(bool again);

  std::optional<std::filesystem::path> root_;
  UiWaker wake_;
  std::optional<RecoveryService> service_;
  std::optional<std::string> start_message_;
  std::uint64_t revision_ = 0;
  std::optional<Document> last_document_;
  std::optional<std::filesystem::path> last_path_;
  std::optional<std::uint64_t> published_;
  std::optional<std::uint64_t> settled_;
};

} // namespace engine::recovery
