#pragma once
// The file layer shared by the persistence services: atomic replacement of a
// regular file and bounded reading of a regular file that cannot be swapped
// for a link, a FIFO or a device between the check and the read.
#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace engine::fs {

inline constexpr std::string_view kDestinationNotRegular = "The destination is not a regular file; it was preserved";

// Replaces or creates `destination` with exactly `bytes`. An existing
// destination must be a regular file (a directory, a symbolic link or any
// other kind is refused and left alone). The bytes go to a new file named
// ".tmp" and six random letters or digits in the destination's folder
// (created exclusively, never through a link), are flushed to the device and
// renamed over the destination; the folder is then flushed as well, best
// effort. The result keeps an existing destination's permission bits; a new
// file gets 0666 less the umask. Creates no folders. An existing destination
// we may not write (for root: one with no write bit at all) is read-only and
// is not replaced: "failed to persist temporary file: Permission denied (os
// error 13) at path "<destination>"". Every failure text names the
// destination, never the temporary file. On failure the destination is
// unchanged and no temporary file remains.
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

} // namespace engine::fs
