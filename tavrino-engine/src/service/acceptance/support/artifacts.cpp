/*
 * Writes and reads acceptance artifacts and holds an output folder to limits on files, bytes and
 * depth. JSON values are turned into text completely before their file is opened, so a value that
 * cannot be written leaves an existing file untouched. The budget walks the folder recursively
 * with one running tally, then tests whether a further reservation still fits.
 */
#include "engine/service/acceptance/artifacts.hpp"

#include <cerrno>
#include <cmath>
#include <fcntl.h>
#include <limits>
#include <sys/stat.h>
#include <unistd.h>

#include "base/fs.hpp"

namespace engine::acceptance {

namespace stdfs = std::filesystem;

// JSON has no notation for NaN or infinity, so those become null.
json::Value receipt_number(double value) {
  if (!std::isfinite(value)) return json::Value();
  return json::Value(value);
}

std::expected<std::string, std::string> receipt_text(const json::Value& value) {
  std::string out;
  out.reserve(128);
  json::Writer writer(out, json::Style::Pretty);
  json::write(writer, value);
  // The writer keeps its error until asked, so it is tested after the whole value has been
  // written, and the partial text is dropped.
  if (writer.error()) return std::unexpected(*writer.error());
  return out;
}

namespace artifacts {

std::expected<void, std::string> write_bytes(const stdfs::path& path, std::string_view bytes) {
  base::fs::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666));
  if (fd.get() < 0) return std::unexpected(base::fs::system_error_text(errno));
  std::size_t written = 0;
  // A write may take fewer bytes than offered, so the loop goes on from where it stopped. If 4096
  // of 10000 bytes are taken, the next call offers the remaining 5904. An interrupted call is
  // repeated with the same range, and empty input leaves an empty file.
  while (written < bytes.size()) {
    const ssize_t n = ::write(fd.get(), bytes.data() + written, bytes.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(base::fs::system_error_text(errno));
    }
    written += static_cast<std::size_t>(n);
  }
  return {};
}

std::expected<void, std::string> write_json_artifact(const stdfs::path& path, const json::Value& value) {
  auto text = receipt_text(value);
  if (!text) return std::unexpected(std::move(text.error()));
  return write_bytes(path, *text);
}

// An existing folder is an error, as mkdir refuses it, and so is a missing parent.
std::expected<void, std::string> create_new_folder(const stdfs::path& folder) {
  if (::mkdir(folder.c_str(), 0777) != 0) return std::unexpected(base::fs::system_error_text(errno));
  return {};
}

std::expected<std::vector<std::uint8_t>, std::string> read_bytes(const stdfs::path& path, std::size_t limit) {
  auto read = base::fs::read_bounded_regular(path, limit);
  if (!read) return std::unexpected(std::move(read.error().text));
  return std::vector<std::uint8_t>(read->begin(), read->end());
}

} // namespace artifacts

// The tally is shared by all levels of the recursion, so the limits apply to the whole tree and
// the walk stops at the first file that passes them. Folders add nothing to the file count.
std::expected<void, std::string> ArtifactBudget::scan(const stdfs::path& folder, std::uint32_t level,
                                                      ArtifactTally& tally) {
  if (level >= kRefusedArtifactLevel) return std::unexpected(std::string(kDepthExceededText));
  std::error_code ec;
  stdfs::directory_iterator it(folder, ec);
  if (ec) return std::unexpected(base::fs::system_error_text(ec.value()));
  for (; it != stdfs::directory_iterator(); it.increment(ec)) {
    if (ec) return std::unexpected(base::fs::system_error_text(ec.value()));
    const stdfs::path entry = it->path();
    struct stat info {};
    // lstat describes a link itself, which the next test depends on; stat would follow it and
    // report the target.
    if (::lstat(entry.c_str(), &info) != 0) return std::unexpected(base::fs::system_error_text(errno));
    if (S_ISLNK(info.st_mode)) return std::unexpected(std::string(kSymlinkRefusedText));
    if (S_ISDIR(info.st_mode)) {
      if (auto walked = scan(entry, level + 1, tally); !walked) return walked;
      continue;
    }
    if (tally.files == std::numeric_limits<std::uint64_t>::max()) {
      return std::unexpected(std::string(kFileCountOverflowText));
    }
    ++tally.files;
    const auto size = static_cast<std::uint64_t>(info.st_size < 0 ? 0 : info.st_size);
    // Comparing with the room left avoids forming a sum that could wrap past the 64 bit maximum
    // and look small.
    if (size > std::numeric_limits<std::uint64_t>::max() - tally.bytes) {
      return std::unexpected(std::string(kByteCountOverflowText));
    }
    tally.bytes += size;
    if (tally.files > kMaxArtifactFiles || tally.bytes > kMaxArtifactBytes) {
      return std::unexpected(std::string(kBudgetExceededText));
    }
  }
  // A failed increment can leave the iterator at the end, which closes the loop as if the folder
  // were complete. This test tells the two apart.
  if (ec) return std::unexpected(base::fs::system_error_text(ec.value()));
  return {};
}

std::expected<json::Value, std::string> ArtifactBudget::reserve_final_report(const stdfs::path& output,
                                                                             std::uint64_t reserved_files,
                                                                             std::uint64_t reserved_bytes) {
  ArtifactTally tally;
  if (auto walked = scan(output, 0, tally); !walked) return std::unexpected(std::move(walked.error()));
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  // The first half guards the addition in the second from wrapping. Landing exactly on the limit
  // is allowed: with a limit of 100 files, 99 found and 1 reserved fit, while 100 and 1 do not.
  const bool files_fit = reserved_files <= kMax - tally.files && tally.files + reserved_files <= kMaxArtifactFiles;
  const bool bytes_fit = reserved_bytes <= kMax - tally.bytes && tally.bytes + reserved_bytes <= kMaxArtifactBytes;
  if (!files_fit || !bytes_fit) return std::unexpected(std::string(kNoRoomForReportText));
  json::Value record = json::Value::object();
  record["bytesBeforeFinalReport"] = json::Value(tally.bytes);
  record["filesBeforeFinalReport"] = json::Value(tally.files);
  record["maxBytes"] = json::Value(kMaxArtifactBytes);
  record["maxFiles"] = json::Value(kMaxArtifactFiles);
  record["reservedBytes"] = json::Value(reserved_bytes);
  record["reservedFiles"] = json::Value(reserved_files);
  return record;
}

} // namespace engine::acceptance
