#pragma once
// The file layer shared by the services that keep per-user files: the XDG
// folder rule, exclusive temporary siblings, atomic replacement of a regular
// file and bounded reading of a regular file that cannot be swapped for a
// link, a FIFO or a device between the check and the read. A symbolic link
// that leads to a regular file (as dotfile managers set them up) is read
// through, and replacing it replaces its target, the link kept; links to
// anything else are refused like what they lead to.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace base::fs {

inline constexpr std::string_view kDestinationNotRegular = "The destination is not a regular file; it was preserved";

// The XDG base folder: `xdg` when it is an absolute path, else `home` joined
// with `fallback` when `home` is absolute, else nothing (relative or empty
// values are ignored, as the XDG rules ask).
std::optional<std::filesystem::path> xdg_folder(std::optional<std::string_view> xdg, std::optional<std::string_view> home,
                                                std::string_view fallback);
// The same from the environment variables `xdg_variable` and HOME.
std::optional<std::filesystem::path> xdg_folder_from_env(const char* xdg_variable, std::string_view fallback);

// Owns a file descriptor and closes it when it goes; a negative one is none.
class UniqueFd {
public:
  explicit UniqueFd(int fd) noexcept : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  UniqueFd& operator=(UniqueFd&&) = delete;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd();
  int get() const noexcept { return fd_; }

private:
  int fd_;
};

class TemporaryLedger;

// The one kind of temporary file the program writes: a new file beside the
// file it will become or replace, created exclusively (never through a link),
// open for writing and held under an exclusive flock for as long as the
// object lives, so that a clean-up of orphaned temporaries can tell it from
// the leftover of a writer that died. It is removed when the object goes
// unless `persist` moved it into place.
class TempFile {
public:
  // Named after the file it will become: "." and `destination`'s file name
  // (cut to fit the system's name limit), ".tmp" and six random letters or
  // digits, in `destination`'s folder ("." for a bare name). Before it is
  // made, the temporaries of `destination` that no writer holds are removed
  // (remove_orphaned_temporaries). Failure texts name `reported`: the file
  // the user chose, never the hidden temporary.
  //
  // With a `ledger` (a temporary for one of the user's files), the ledger's
  // unheld temporaries are deleted first, and the new one is recorded there
  // before it is made and dropped from the record once it is moved into place
  // or removed; the ledger must outlive the file.
  static std::expected<TempFile, std::string> create_beside(const std::filesystem::path& destination,
                                                            const std::filesystem::path& reported,
                                                            const TemporaryLedger* ledger = nullptr);
  static std::expected<TempFile, std::string> create_beside(const std::filesystem::path& destination) {
    return create_beside(destination, destination);
  }
  TempFile(TempFile&& other) noexcept;
  TempFile& operator=(TempFile&&) = delete;
  TempFile(const TempFile&) = delete;
  ~TempFile();

  const std::filesystem::path& path() const noexcept { return path_; }
  // The file that failure texts name.
  const std::filesystem::path& reported_path() const noexcept { return reported_; }
  int fd() const noexcept { return fd_; }
  // Failures: the system's text, " at path " and the quoted path.
  std::expected<void, std::string> write(std::span<const char> bytes);
  std::expected<void, std::string> sync();
  // The file's length as the system reports it (fstat); failure: the system's text and the path.
  std::expected<std::uint64_t, std::string> size() const;
  // Renames over `destination`; failure: "failed to persist temporary file: ",
  // the system's text, " at path " and the reported path.
  std::expected<void, std::string> persist(const std::filesystem::path& destination);
  // Moves onto `destination` only while nothing is there, in one step
  // (renameat2 with RENAME_NOREPLACE; where the file system refuses that flag,
  // a hard link then the removal of the temporary name). Where neither works
  // the move fails rather than replace. Failure: "failed to persist temporary
  // file: ", the system's text, e.g. "File exists (os error 17)", " at path "
  // and the reported path.
  std::expected<void, std::string> persist_noreplace(const std::filesystem::path& destination);

private:
  TempFile(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
  void moved_into_place();
  int fd_ = -1;
  std::filesystem::path path_;
  std::filesystem::path reported_;
  bool persisted_ = false;
  const TemporaryLedger* ledger_ = nullptr;
  std::filesystem::path recorded_; // the absolute path in the ledger
};

// The program's own record of the temporaries it makes for the user's files
// (exports, project saves), so that what a writer that died left behind is
// found whatever file is written next, not only when the same file is
// written again. Instances of the program may share one record: it is read
// and changed only under an flock of its own lock file, `<record>.lock`. The
// record is a small text file written atomically: the line "tavrino
// temporaries 1", then one absolute path a line (bytes below 0x20, 0x7F and
// '%' written as "%" and two hexadecimal digits). A line that does not read
// as the path of a temporary is ignored and a record of another form counts
// as empty; it keeps at most 256 paths in at most 256 KiB, the oldest going
// first. Every use is best effort: a record that cannot be read, written or
// locked within two seconds never stops a save or an export.
class TemporaryLedger {
public:
  explicit TemporaryLedger(std::filesystem::path record);
  // Deletes every recorded temporary that no writer holds and drops its
  // record. Only a regular file of this user is deleted, at the recorded path
  // and never through a final symbolic link, whose name still names the
  // file that was locked once its flock was taken. A recorded temporary that
  // is gone or is not such a file is dropped from the record and left alone;
  // one that a live writer holds, or that cannot be looked at now, stays recorded.
  void sweep() const;
  // The recorded paths, oldest first.
  std::vector<std::filesystem::path> recorded() const;

private:
  friend class TempFile;
  class Hold;
  void forget(const std::filesystem::path& temporary) const;
  std::filesystem::path record_;
  std::filesystem::path lock_;
};

// Removes what writers of `destination` left when they died: regular files
// of this user beside it, named as TempFile::create_beside names its
// temporaries, that no writer holds under flock and whose name still names
// the file that was locked. Nothing of another name is touched: not the
// temporaries of other files, not folders, links, FIFOs or devices. Best
// effort: failures are ignored.
void remove_orphaned_temporaries(const std::filesystem::path& destination);
// The same for every destination in `folder` whose file name begins with
// `destination_prefix` (for a folder that holds only this program's files,
// such as a download cache, where a temporary's destination may change).
void remove_orphaned_temporaries_in(const std::filesystem::path& folder, std::string_view destination_prefix);

// Replaces or creates `destination` with exactly `bytes`. An existing
// destination must be a regular file or a symbolic link (or a chain of them)
// that leads to one; a directory, a dangling link, a link to anything else or
// any other kind is refused and left alone. The file replaced is the link's
// target, so the link stays. The bytes go to a TempFile made by
// `create_beside` for the replaced file (which first removes that file's
// orphaned temporaries), are flushed to the device and renamed over it; the
// folder is then flushed as well, best effort. The result
// keeps an existing destination's permission bits; a new file gets 0666 less
// the umask. Creates no folders. An existing destination we may not write
// (for root: one with no write bit at all) is read-only and is not replaced:
// "failed to persist temporary file: Permission denied (os error 13) at path
// "<destination>"". Every failure text names the destination, never the
// temporary file. On failure the destination is unchanged and no temporary
// file remains. With a `ledger`, the temporary is recorded there (TempFile).
std::expected<void, std::string> write_atomic(const std::filesystem::path& destination, std::string_view bytes,
                                              const TemporaryLedger* ledger = nullptr);

enum class ReadFailure : unsigned char {
  Missing,     // the path (or a folder on it) does not exist
  NotRegular,  // a folder, a FIFO, a device, ..., or a link to one of them
  BrokenLink,  // a symbolic link that leads nowhere (dangling or a loop); `text` has the system's text
  TooLarge,    // the file's size is above the limit before reading
  ChangedType, // the opened file is not the checked regular file
  System,      // any other failure; `text` has the system's error text
};

struct ReadError {
  ReadFailure failure;
  std::string text; // the system's error text (for Missing, BrokenLink and System)
};

// A regular file open for reading, and its size when it was opened.
struct OpenedRegular {
  UniqueFd file;
  std::uintmax_t size = 0;
};

// Opens a regular file for reading without ever blocking on it: its metadata
// without following a final link (a link is resolved to the file it leads
// to, which is then checked; a file above `limit` bytes is refused here),
// then an open of the checked file that never follows a link or blocks
// (O_NOFOLLOW|O_NONBLOCK|O_CLOEXEC), then fstat and a device and inode
// comparison with the checked file. A FIFO, a device or a folder is refused
// before anything is opened.
std::expected<OpenedRegular, ReadError> open_regular(const std::filesystem::path& path,
                                                     std::uintmax_t limit = UINTMAX_MAX);

// Reads a regular file opened by open_regular (so a file above `limit` bytes
// at the check is refused): at most `limit` + 1 bytes into a buffer sized
// from the file's size, grown only when the file grew, so a file that grew
// after the check comes back longer than `limit`.
std::expected<std::string, ReadError> read_bounded_regular(const std::filesystem::path& path, std::size_t limit);

// The system's text for an error number, e.g. "No such file or directory (os error 2)".
std::string system_error_text(int error_number);
// The system's text, " at path " and the path in double quotes.
std::string error_at(int error_number, const std::filesystem::path& path);

} // namespace base::fs
