#pragma once
// The file-system side of recovery: session folders under the recovery root,
// bounded reading of regular files, markers that never move backwards, the
// ownership lock, and the incremental listing of abandoned sessions. Nothing
// here deletes a file except the hidden temporaries that killed writes of a
// session's records left, and no lock attempt waits.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "engine/infra/recovery/document.hpp"
#include "engine/infra/recovery/records.hpp"

namespace engine::recovery {

inline constexpr std::size_t kListingStepEntries = 32;
inline constexpr std::size_t kMaxCandidates = 32;
inline constexpr std::size_t kMaxNotices = 16;
inline constexpr std::size_t kMessageLimit = 4096;

inline constexpr std::string_view kChangedType = "Recovery entry changed type while opening; it was preserved";
inline constexpr std::string_view kSessionNotDirectory = "Recovery session is not a regular directory; it was preserved";
inline constexpr std::string_view kOwnershipNotRegular =
    "Recovery ownership is not a regular file; existing entries were preserved";
inline constexpr std::string_view kRootNotDirectory =
    "The recovery root is not a regular directory; existing files were preserved";
inline constexpr std::string_view kInvalidSessionName = "Invalid recovery session name";
inline constexpr std::string_view kOnlyNewestListed =
    "Only the newest recovery candidates are listed; older snapshots were preserved";

// Message texts clamped to 4096 bytes; at most 16, the oldest dropped first.
class NoticeList {
public:
  void push(std::string_view text);
  const std::deque<std::string>& entries() const noexcept { return entries_; }

private:
  std::deque<std::string> entries_;
};

std::string clamp_message(std::string_view text);

struct RecoveryCandidate {
  std::string session_id;
  std::filesystem::path snapshot_path;
  std::optional<std::filesystem::path> source;
  std::uint64_t saved_at_unix_ms = 0;
  std::uint64_t revision = 0;
  std::uint32_t document_schema = 0;
  friend bool operator==(const RecoveryCandidate&, const RecoveryCandidate&) = default;
};

struct RecoveredSnapshot {
  RecoveryCandidate candidate;
  Document document;
};

// An open descriptor of `ownership.lock` on which this instance holds the
// exclusive lock; closing it releases the lock.
class LockHandle {
public:
  LockHandle() = default;
  explicit LockHandle(int fd) noexcept : fd_(fd) {}
  LockHandle(LockHandle&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  LockHandle& operator=(LockHandle&& other) noexcept;
  LockHandle(const LockHandle&) = delete;
  LockHandle& operator=(const LockHandle&) = delete;
  ~LockHandle();
  int fd() const noexcept { return fd_; }

private:
  int fd_ = -1;
};

struct SessionClaim {
  std::string identity;
  std::filesystem::path folder;
  LockHandle lock;
};

struct ClaimLocked {};
struct ClaimRefused {
  std::string message;
};
using ClaimResult = std::variant<SessionClaim, ClaimLocked, ClaimRefused>;

class DirectoryStream;

struct SessionListing {
  SessionListing();
  SessionListing(SessionListing&&) noexcept;
  SessionListing& operator=(SessionListing&&) noexcept;
  ~SessionListing();

  std::unique_ptr<DirectoryStream> iterator;
  std::filesystem::path root;
  std::string own_identity;
  std::vector<RecoveryCandidate> candidates; // newest first, at most 32
  std::uint64_t count = 0;                   // every candidate found, saturating
  bool finished = false;
};

namespace recovery_store {

// The whole content of a regular file of at most `limit` bytes.
std::expected<std::string, std::string> read_bounded(const std::filesystem::path& path, std::size_t limit);
std::expected<Marker, std::string> read_marker(const std::filesystem::path& path, std::string_view expected_identity);
// Never lowers an existing marker and never overwrites a foreign or damaged
// one. Before writing, the orphaned temporaries of the folder's three records
// (state, dismissal, snapshot) are removed.
std::expected<void, std::string> write_marker(const std::filesystem::path& folder, std::string_view identity,
                                              std::string_view file_name, std::uint64_t through_revision,
                                              Disposition disposition);
// Records in the session's `saving.json`, before a save replaces `project`
// with `bytes`, what it writes and at which document revision; written
// durably (flushed, renamed, the folder flushed) before it returns.
std::expected<void, std::string> write_save_record(const SessionFolder& session, std::uint64_t revision,
                                                   const std::filesystem::path& project, std::string_view bytes);
std::expected<SaveRecord, std::string> read_save_record(const std::filesystem::path& path,
                                                        std::string_view expected_identity);
// The envelope's pretty text over `snapshot.recovery.json`; a text past the
// record bound is refused and the previous snapshot stays.
std::expected<void, std::string> write_snapshot(const std::filesystem::path& folder, const Envelope& envelope);
std::expected<RecoveredSnapshot, std::string> read_envelope(const std::filesystem::path& folder,
                                                            std::string_view expected_identity);
ClaimResult claim_ownership(const std::filesystem::path& root, std::string_view name);
std::expected<SessionClaim, std::string> create_session(const std::filesystem::path& root);
// A new listing, or the notice that says why there is none.
std::expected<SessionListing, std::string> list_sessions(const std::filesystem::path& root,
                                                         std::string_view own_identity);
// Examines at most 32 entries; gives the step's notes. A session that would
// be offered is settled as saved (its `state.json`) instead when its work is
// in a project file: the file its last save recorded holds exactly what that
// save wrote, at a revision no older than the snapshot's; or the snapshot's
// own project file holds exactly the snapshot's document.
NoticeList listing_step(SessionListing& listing);

} // namespace recovery_store

} // namespace engine::recovery
