/*
 * Stores recovery sessions as folders under one root, each holding a lock file, a snapshot and
 * small records about what was saved or dismissed. A session is owned by holding an flock on its
 * lock file: create_session takes it for a new folder, claim_ownership for an existing one, and
 * the LockHandle in the claim releases it on destruction. Listing opens the root once and then
 * examines a bounded number of entries per listing_step. Each entry is claimed, its snapshot
 * decoded and its records compared with the snapshot's revision, and only unsettled work becomes a
 * candidate. Damaged entries produce notices and are left on disk.
 */
#include "engine/infra/recovery/store.hpp"

#include <algorithm>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <limits>
#include <random>
#include <sys/file.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

#include "base/sha256.hpp"
#include "base/utf8.hpp"
#include "engine/fs.hpp"
#include "engine/project_file/errors.hpp"
#include "engine/project_file/project_file.hpp"
#include "infra/recovery/quoted.hpp"

namespace engine::recovery {

std::string clamp_message(std::string_view text) { return errors::truncate_message(std::string(text)); }

// A full list loses its oldest entry, so the latest kMaxNotices messages survive.
void NoticeList::push(std::string_view text) {
  if (entries_.size() >= kMaxNotices) entries_.pop_front();
  entries_.push_back(clamp_message(text));
}

// Closing the descriptor held so far gives up its lock before the other one is taken over. The
// source is left at -1 so that its destructor does not close the same descriptor.
LockHandle& LockHandle::operator=(LockHandle&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

LockHandle::~LockHandle() {
  if (fd_ >= 0) ::close(fd_);
}

// Owns a DIR and closes it exactly once; copying is deleted because two owners would both call
// closedir.
class DirectoryStream {
public:
  explicit DirectoryStream(DIR* dir) : dir_(dir) {}
  DirectoryStream(const DirectoryStream&) = delete;
  DirectoryStream& operator=(const DirectoryStream&) = delete;
  ~DirectoryStream() {
    if (dir_ != nullptr) ::closedir(dir_);
  }
  DIR* get() const { return dir_; }

private:
  DIR* dir_;
};

// Defaulted here, after DirectoryStream is complete, because destroying the unique_ptr that holds
// it needs the full type.
SessionListing::SessionListing() = default;
SessionListing::SessionListing(SessionListing&&) noexcept = default;
SessionListing& SessionListing::operator=(SessionListing&&) noexcept = default;
SessionListing::~SessionListing() = default;

namespace {

std::string error_at(int error_number, const std::filesystem::path& path) {
  return fs::system_error_text(error_number) + " at path \"" + path.string() + "\"";
}

// Gives "session-" plus six characters out of 62, 14 in all. The result may already be taken;
// create_session finds that out from mkdir.
std::string random_name() {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  thread_local std::mt19937_64 rng{[] {
    std::random_device device;
    return (static_cast<std::uint64_t>(device()) << 32) ^ device();
  }()};
  std::string name = "session-";
  // sizeof counts the terminating null, so 1 is subtracted to keep it out of the names.
  for (int i = 0; i < 6; ++i) name += kAlphabet[rng() % (sizeof kAlphabet - 1)];
  return name;
}

// A dangling symbolic link counts as existing, since lstat looks at the link itself. Any lstat
// failure, not just a missing file, counts as absent.
bool exists_no_follow(const std::filesystem::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// Later save time first, then higher revision. The session id breaks remaining ties so that the
// order does not depend on how the directory is read.
bool newer_first(const RecoveryCandidate& a, const RecoveryCandidate& b) {
  if (a.saved_at_unix_ms != b.saved_at_unix_ms) return a.saved_at_unix_ms > b.saved_at_unix_ms;
  if (a.revision != b.revision) return a.revision > b.revision;
  return a.session_id < b.session_id;
}

// Whether the project file the snapshot came from holds exactly its
// document; a file that cannot be read or decoded does not.
bool saved_in_source(const RecoveredSnapshot& snapshot) {
  // candidate.source must be set; examine checks it before calling.
  auto saved = project_file::load(*snapshot.candidate.source);
  return saved && *saved == snapshot.document;
}

// The revision of the last save the session recorded, when the project file
// it names holds exactly what that save wrote and the save is no older than
// the snapshot: the snapshot's work is then in that file. A file that cannot
// be read, or holds anything else, proves nothing.
std::optional<std::uint64_t> saved_after_snapshot(const std::filesystem::path& folder, std::string_view name,
                                                  std::uint64_t snapshot_revision, NoticeList& notes) {
  const auto path = folder / kSaveFile;
  if (!exists_no_follow(path)) return std::nullopt;
  auto record = recovery_store::read_save_record(path, name);
  if (!record) {
    notes.push(record.error());
    return std::nullopt;
  }
  // With a snapshot at revision 7, a save at 5 says nothing about the later work, while a save at
  // 7 or 9 covers it.
  if (record->revision < snapshot_revision) return std::nullopt;
  const auto project = platform_path(record->path);
  if (!project) return std::nullopt;
  auto bytes = fs::read_bounded_regular(*project, project_file::kProjectLimit);
  // The size is compared first, which avoids hashing a file that cannot match.
  if (!bytes || bytes->size() != record->bytes || base::sha256_hex(*bytes) != record->sha256) return std::nullopt;
  return record->revision;
}

// What killed writers of a session's records left goes with the next marker
// written into its folder, whichever record that is: the folder of a session
// that ended may never see the same record written again.
void remove_record_orphans(const std::filesystem::path& folder) {
  for (const std::string_view file : {kStateFile, kDismissedFile, kSnapshotFile, kSaveFile}) {
    fs::remove_orphaned_temporaries(folder / file);
  }
}

// One directory entry of the root, judged as a candidate; nullopt when it is
// not offered.
std::optional<RecoveryCandidate> examine(const SessionListing& listing, std::string_view name, NoticeList& notes) {
  // The claim lives until this function returns, so the session stays locked while its files are
  // read and a marker may be written. A session locked elsewhere is still in use and is skipped
  // without a notice.
  auto claim = recovery_store::claim_ownership(listing.root, name);
  if (std::holds_alternative<ClaimLocked>(claim)) return std::nullopt;
  if (auto* refused = std::get_if<ClaimRefused>(&claim)) {
    notes.push(refused->message);
    return std::nullopt;
  }
  const SessionClaim& held = std::get<SessionClaim>(claim);
  // A session that never wrote a snapshot has nothing to restore, so it is passed over without a
  // notice.
  if (!exists_no_follow(held.folder / kSnapshotFile)) return std::nullopt;
  auto snapshot = recovery_store::read_envelope(held.folder, name);
  if (!snapshot) {
    notes.push(snapshot.error());
    return std::nullopt;
  }
  const std::uint64_t revision = snapshot->candidate.revision;
  bool unreadable = false;
  bool state_settles = false;
  bool dismissed_settles = false;
  for (const std::string_view file : {kStateFile, kDismissedFile}) {
    const auto path = held.folder / file;
    if (!exists_no_follow(path)) continue;
    auto marker = recovery_store::read_marker(path, name);
    if (!marker) {
      notes.push(marker.error());
      unreadable = true;
      continue;
    }
    // A marker settles the snapshot only if it covers its revision; work snapshotted after the
    // marker is still offered.
    if (marker->settles(revision)) (file == kStateFile ? state_settles : dismissed_settles) = true;
  }
  // A dismissal that covers the snapshot hides it even when the state file is unreadable. A
  // settling state file hides it only when no marker was unreadable.
  if (dismissed_settles) return std::nullopt;
  if (state_settles && !unreadable) return std::nullopt;
  // The program may end after a save has replaced the project file and
  // before the marker that says so was written. When the project file holds
  // this session's work, nothing is lost: the session is settled as saved
  // and not offered. (An unreadable marker never hides a snapshot, so then
  // it is offered as it is.)
  if (!unreadable) {
    // The save record is tried first because it can prove a revision later than the snapshot's.
    // Comparing the source document is the fallback and proves just the snapshot's own revision.
    std::optional<std::uint64_t> saved = saved_after_snapshot(held.folder, name, revision, notes);
    if (!saved && snapshot->candidate.source && saved_in_source(*snapshot)) saved = revision;
    if (saved) {
      auto settled = recovery_store::write_marker(held.folder, name, kStateFile, *saved, Disposition::Saved);
      if (settled) return std::nullopt;
      // If the marker cannot be written, the session is still offered, with a notice saying why.
      notes.push(settled.error());
    }
  }
  return std::move(snapshot->candidate);
}

} // namespace

namespace recovery_store {

// Failures that concern the entry itself are reported as preserved, because nothing here deletes
// or alters it. TooLarge leaves the switch and shares the last return with a successful read that
// is over the limit.
std::expected<std::string, std::string> read_bounded(const std::filesystem::path& path, std::size_t limit) {
  auto bytes = fs::read_bounded_regular(path, limit);
  if (!bytes) {
    switch (bytes.error().failure) {
    case fs::ReadFailure::NotRegular:
    case fs::ReadFailure::BrokenLink:
      return std::unexpected("Recovery entry " + quoted(path) + " is not a regular file; it was preserved");
    case fs::ReadFailure::TooLarge: break;
    case fs::ReadFailure::ChangedType: return std::unexpected(std::string(kChangedType));
    case fs::ReadFailure::Missing:
    case fs::ReadFailure::System: return std::unexpected(std::move(bytes.error().text));
    }
  } else if (bytes->size() <= limit) {
    return std::move(*bytes);
  }
  return std::unexpected("Recovery entry " + quoted(path) + " exceeds its size limit; it was preserved");
}

std::expected<Marker, std::string> read_marker(const std::filesystem::path& path, std::string_view expected_identity) {
  auto bytes = read_bounded(path, kMarkerLimit);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  return decode_marker(*bytes, path, expected_identity);
}

// Never lowers the recorded revision. With 9 on disk, a request for 7 succeeds without writing,
// while another request for 9 replaces the file and may change its disposition. An existing marker
// that cannot be read is an error and is not overwritten.
std::expected<void, std::string> write_marker(const std::filesystem::path& folder, std::string_view identity,
                                              std::string_view file_name, std::uint64_t through_revision,
                                              Disposition disposition) {
  const auto path = folder / file_name;
  if (exists_no_follow(path)) {
    auto existing = read_marker(path, identity);
    if (!existing) return std::unexpected(std::move(existing.error()));
    if (existing->through_revision > through_revision) return {};
  }
  auto text = encode_marker(Marker{1, std::string(identity), through_revision, disposition});
  if (!text) return std::unexpected(std::move(text.error()));
  remove_record_orphans(folder);
  return fs::write_atomic(path, *text);
}

// bytes must be exactly what was written to the project file: their size and hash are what
// saved_after_snapshot later compares with that file.
std::expected<void, std::string> write_save_record(const SessionFolder& session, std::uint64_t revision,
                                                   const std::filesystem::path& project, std::string_view bytes) {
  std::error_code ec;
  // A relative path would be useless to a later run started in another working directory.
  const auto absolute = std::filesystem::absolute(project, ec);
  if (ec) return std::unexpected(error_at(ec.value(), project));
  SaveRecord record;
  record.session_id = session.identity;
  record.revision = revision;
  record.path = stored_path(absolute);
  record.bytes = bytes.size();
  record.sha256 = base::sha256_hex(bytes);
  auto text = encode_save_record(record);
  if (!text) return std::unexpected(std::move(text.error()));
  return fs::write_atomic(session.folder / kSaveFile, *text);
}

std::expected<SaveRecord, std::string> read_save_record(const std::filesystem::path& path,
                                                        std::string_view expected_identity) {
  auto bytes = read_bounded(path, kSaveRecordLimit);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  return decode_save_record(*bytes, path, expected_identity);
}

std::expected<void, std::string> write_snapshot(const std::filesystem::path& folder, const Envelope& envelope) {
  auto bytes = encode_envelope(envelope);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  return fs::write_atomic(folder / kSnapshotFile, *bytes);
}

// Checks the envelope first and then decodes the document inside it, so a candidate is returned
// only when its document can be restored. The source stays empty if none was stored or if
// platform_path cannot convert it.
std::expected<RecoveredSnapshot, std::string> read_envelope(const std::filesystem::path& folder,
                                                            std::string_view expected_identity) {
  const auto path = folder / kSnapshotFile;
  auto bytes = read_bounded(path, kSnapshotLimit);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  auto checked = decode_envelope(*bytes, path, expected_identity);
  if (!checked) return std::unexpected(std::move(checked.error()));
  auto document = project_file::decode_value(checked->envelope.document);
  if (!document) {
    return std::unexpected("Recovery snapshot " + quoted(path) + ": " + document.error() + "; file preserved");
  }
  RecoveredSnapshot snapshot;
  snapshot.candidate.session_id = std::string(expected_identity);
  snapshot.candidate.snapshot_path = path;
  if (checked->envelope.source) snapshot.candidate.source = platform_path(*checked->envelope.source);
  snapshot.candidate.saved_at_unix_ms = checked->envelope.saved_at_unix_ms;
  snapshot.candidate.revision = checked->envelope.revision;
  snapshot.candidate.document_schema = checked->document_schema;
  snapshot.document = std::move(*document);
  return snapshot;
}

// Separates a session that is in use (ClaimLocked) from one that cannot be claimed (ClaimRefused),
// since examine reports only the second. On success the lock lasts as long as the returned claim.
ClaimResult claim_ownership(const std::filesystem::path& root, std::string_view name) {
  if (!is_valid_identity(name)) return ClaimRefused{std::string(kInvalidIdentity)};
  const auto folder = root / name;
  struct stat st {};
  // lstat does not follow links, so a symbolic link to a directory is refused below.
  if (::lstat(folder.c_str(), &st) != 0) return ClaimRefused{error_at(errno, folder)};
  if (!S_ISDIR(st.st_mode)) return ClaimRefused{std::string(kSessionNotDirectory)};
  const auto lock_path = folder / kLockFile;
  if (::lstat(lock_path.c_str(), &st) != 0) return ClaimRefused{error_at(errno, lock_path)};
  // Only a regular file is opened: a FIFO or a device could block or act on open.
  if (!S_ISREG(st.st_mode)) return ClaimRefused{std::string(kOwnershipNotRegular)};
  // The entry may change after lstat: O_NOFOLLOW rejects a link and O_NONBLOCK keeps a FIFO from
  // blocking. O_CLOEXEC keeps the descriptor out of programs this process executes, where it would
  // prolong the lock.
  const int fd = ::open(lock_path.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return ClaimRefused{error_at(errno, lock_path)};
  LockHandle handle(fd);
  struct stat opened {};
  if (::fstat(fd, &opened) != 0) return ClaimRefused{error_at(errno, lock_path)};
  // Matching device and inode numbers show that the opened file is the one lstat examined.
  if (!S_ISREG(opened.st_mode) || opened.st_dev != st.st_dev || opened.st_ino != st.st_ino) {
    return ClaimRefused{std::string(kOwnershipNotRegular)};
  }
  // flock belongs to the open file description, so a second descriptor in this
  // very process is refused just as another process would be.
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return ClaimLocked{};
    return ClaimRefused{"Could not claim recovery ownership: " + fs::system_error_text(errno)};
  }
  return SessionClaim{std::string(name), folder, std::move(handle)};
}

// The steps run in the order folder, lock file, lock, first marker. If the program ends in
// between, the leftover folder has no snapshot and so is never offered.
std::expected<SessionClaim, std::string> create_session(const std::filesystem::path& root) {
  std::error_code ec;
  std::filesystem::create_directories(root, ec);
  if (ec) return std::unexpected("Could not create the recovery directory: " + fs::system_error_text(ec.value()));
  struct stat st {};
  if (::lstat(root.c_str(), &st) != 0) return std::unexpected(error_at(errno, root));
  if (!S_ISDIR(st.st_mode)) return std::unexpected(std::string(kRootNotDirectory));

  std::string name;
  std::filesystem::path folder;
  int made = -1;
  // Only a name collision is retried, with a fresh name each time and at most 64 attempts; any
  // other mkdir error ends the loop at once.
  for (int attempt = 0; attempt < 64; ++attempt) {
    name = random_name();
    folder = root / name;
    made = ::mkdir(folder.c_str(), 0777);
    if (made == 0 || errno != EEXIST) break;
  }
  if (made != 0) return std::unexpected("Could not create a recovery session: " + error_at(errno, folder));
  if (!base::utf8::is_valid(name)) return std::unexpected(std::string(kInvalidSessionName));

  const auto lock_path = folder / kLockFile;
  // O_EXCL makes the open fail if a lock file is already there, so the session never starts with
  // someone else's file.
  const int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(error_at(errno, lock_path));
  LockHandle handle(fd);
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    return std::unexpected("Could not own the new recovery session: " + fs::system_error_text(errno));
  }
  // Revision 0 with Unsaved records that nothing has been saved yet. The lock is already held when
  // this is written.
  if (auto marker = write_marker(folder, name, kStateFile, 0, Disposition::Unsaved); !marker) {
    return std::unexpected(std::move(marker.error()));
  }
  return SessionClaim{name, folder, std::move(handle)};
}

// Only opens the directory; entries are read by listing_step. own_identity keeps the running
// session out of its own list.
std::expected<SessionListing, std::string> list_sessions(const std::filesystem::path& root,
                                                         std::string_view own_identity) {
  DIR* dir = ::opendir(root.c_str());
  if (dir == nullptr) return std::unexpected("Could not inspect recovery sessions: " + error_at(errno, root));
  SessionListing listing;
  listing.iterator = std::make_unique<DirectoryStream>(dir);
  listing.root = root;
  listing.own_identity = std::string(own_identity);
  return listing;
}

// Call it repeatedly until listing.finished is set. Each call returns just the notices of its own
// step, while candidates accumulate in the listing.
NoticeList listing_step(SessionListing& listing) {
  NoticeList notes;
  if (listing.finished || !listing.iterator) {
    listing.finished = true;
    return notes;
  }
  for (std::size_t examined = 0; examined < kListingStepEntries;) {
    // readdir returns null both at the end and on failure, and only errno tells them apart, so it
    // must be cleared before each call.
    errno = 0;
    const dirent* entry = ::readdir(listing.iterator->get());
    if (entry == nullptr) {
      // A failing directory read ends the listing, so that it cannot repeat forever.
      if (errno != 0) notes.push("Could not inspect a recovery entry: " + fs::system_error_text(errno));
      listing.finished = true;
      break;
    }
    // The view points into the dirent, which the next readdir may overwrite, so examine copies
    // what it keeps.
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    // Counted before the name filter, so a directory full of unrelated entries cannot make one
    // step run long.
    ++examined;
    if (!base::utf8::is_valid(name) || name.size() < 8 || !name.starts_with("session-") ||
        name == listing.own_identity) {
      continue;
    }
    auto candidate = examine(listing, name, notes);
    if (!candidate) continue;
    // Counts every candidate found, including those trimmed from the list below, so the end of the
    // listing can tell whether some were left out.
    if (listing.count != std::numeric_limits<std::uint64_t>::max()) ++listing.count;
    auto& list = listing.candidates;
    // Insertion keeps the list sorted newest first. When it is full, a newer candidate pushes out
    // the last one, and a candidate older than all the others lands at the end and is cut off.
    list.insert(std::upper_bound(list.begin(), list.end(), *candidate, newer_first), std::move(*candidate));
    if (list.size() > kMaxCandidates) list.resize(kMaxCandidates);
  }
  if (listing.finished) {
    listing.iterator.reset();
    if (listing.count > kMaxCandidates) notes.push(kOnlyNewestListed);
  }
  return notes;
}

} // namespace recovery_store

} // namespace engine::recovery
