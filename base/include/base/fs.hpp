#pragma once
// The file layer shared by the services that keep per-user files: the XDG
// folder rule, exclusive temporary siblings, atomic replacement of a regular
// file and bounded reading of a regular file that cannot be swapped for a
// link, a FIFO or a device between the check and the read.
#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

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
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd();
  int get() const noexcept { return fd_; }

private:
  int fd_;
};

// A new file named ".tmp" and six random letters or digits in `folder`,
// created exclusively (never through a link) and open for writing. It is
// removed when the object goes unless `persist` moved it into place.
class TempFile {
public:
  // Failure texts name `reported` when given (the file the user chose), else
  // the temporary file itself.
  static std::expected<TempFile, std::string> create(const std::filesystem::path& folder,
                                                     std::optional<std::filesystem::path> reported = std::nullopt);
  TempFile(TempFile&& other) noexcept;
  TempFile& operator=(TempFile&&) = delete;
  TempFile(const TempFile&) = delete;
  ~TempFile();

  const std::filesystem::path& path() const noexcept { return path_; }
  int fd() const noexcept { return fd_; }
  // Failures: the system's text, " at path " and the quoted path.
  std::expected<void, std::string> write(std::span<const char> bytes);
  std::expected<void, std::string> sync();
  // Renames over `destination`; failure: "failed to persist temporary file: " and the system's text.
  std::expected<void, std::string> persist(const std::filesystem::path& destination);

private:
  TempFile(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
  const std::filesystem::path& reported_path() const noexcept { return reported_.empty() ? path_ : reported_; }
  int fd_ = -1;
  std::filesystem::path path_;
  std::filesystem::path reported_;
  bool persisted_ = false;
};

// Replaces or creates `destination` with exactly `bytes`. An existing
// destination must be a regular file (a directory, a symbolic link or any
// other kind is refused and left alone). The bytes go to a TempFile in the
// destination's folder, are flushed to the device and renamed over the
// destination; the folder is then flushed as well, best effort. The result
// keeps an existing destination's permission bits; a new file gets 0666 less
// the umask. Creates no folders. An existing destination we may not write
// (for root: one with no write bit at all) is read-only and is not replaced:
// "failed to persist temporary file: Permission denied (os error 13) at path
// "<destination>"". Every failure text names the destination, never the
// temporary file. On failure the destination is unchanged and no temporary
// file remains.
std::expected<void, std::string> write_atomic(const std::filesystem::path& destination, std::string_view bytes);

enum class Links : unsigned char { Refuse, Follow };

enum class ReadFailure : unsigned char {
  Missing,     // the path (or a folder on it) does not exist
  NotRegular,  // a folder, a link (when refused), a FIFO, a device, ...
  TooLarge,    // the file's size is above the limit before reading
  ChangedType, // the opened file is not the checked regular file
  System,      // any other failure; `text` has the system's error text
};

struct ReadError {
  ReadFailure failure;
  std::string text; // the system's error text (for Missing and System)
};

// Reads a regular file: its metadata (without following a final link unless
// `links` says so), then an open that never follows a link or blocks
// (O_NOFOLLOW|O_NONBLOCK|O_CLOEXEC), then fstat and a device and inode
// comparison with the checked file, then at most `limit` + 1 bytes, so a file
// that grew after the check comes back longer than `limit`.
std::expected<std::string, ReadError> read_bounded_regular(const std::filesystem::path& path, std::size_t limit,
                                                           Links links = Links::Refuse);

// The system's text for an error number, e.g. "No such file or directory (os error 2)".
std::string system_error_text(int error_number);
// The system's text, " at path " and the path in double quotes.
std::string error_at(int error_number, const std::filesystem::path& path);

} // namespace base::fs
