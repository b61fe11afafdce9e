#include "base/fs.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <random>
#include <sys/stat.h>
#include <unistd.h>

namespace base::fs {

std::string system_error_text(int error_number) {
  std::string text = std::strerror(error_number);
  text += " (os error ";
  text += std::to_string(error_number);
  text += ')';
  return text;
}

std::string error_at(int error_number, const std::filesystem::path& path) {
  std::string text = system_error_text(error_number);
  text += " at path \"";
  text += path.string();
  text += '"';
  return text;
}

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) ::close(fd_);
}

std::optional<std::filesystem::path> xdg_folder(std::optional<std::string_view> xdg, std::optional<std::string_view> home,
                                                std::string_view fallback) {
  if (xdg && !xdg->empty() && xdg->front() == '/') return std::filesystem::path(*xdg);
  if (home && !home->empty() && home->front() == '/') return std::filesystem::path(*home) / fallback;
  return std::nullopt;
}

std::optional<std::filesystem::path> xdg_folder_from_env(const char* xdg_variable, std::string_view fallback) {
  auto env = [](const char* name) -> std::optional<std::string_view> {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string_view(value);
  };
  return xdg_folder(env(xdg_variable), env("HOME"), fallback);
}

namespace {

std::string random_suffix() {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  thread_local std::mt19937_64 rng{[] {
    std::random_device device;
    return (static_cast<std::uint64_t>(device()) << 32) ^ device();
  }()};
  std::string s(6, 'x');
  for (char& c : s) c = kAlphabet[rng() % (sizeof kAlphabet - 1)];
  return s;
}

// Renaming over a file needs only the folder's permission, so a file the user
// made read-only would be replaced silently. An existing regular file that we
// may not write is refused instead; root may write anything, so for root a
// file with no write bit at all counts as read-only.
bool write_protected(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  if (::geteuid() == 0) return (st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0;
  return ::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) != 0 && errno == EACCES;
}

const std::string kPersistFailed = "failed to persist temporary file: ";

} // namespace

std::expected<TempFile, std::string> TempFile::create(const std::filesystem::path& folder,
                                                      std::optional<std::filesystem::path> reported) {
  const std::filesystem::path base = folder.empty() ? std::filesystem::path(".") : folder;
  std::filesystem::path path;
  int fd = -1;
  for (int attempt = 0; attempt < 100; ++attempt) {
    path = base / (".tmp" + random_suffix());
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd >= 0 || errno != EEXIST) break;
  }
  if (fd < 0) return std::unexpected(error_at(errno, reported ? *reported : path));
  TempFile file(fd, std::move(path));
  if (reported) file.reported_ = std::move(*reported);
  return file;
}

TempFile::TempFile(TempFile&& other) noexcept
    : fd_(other.fd_), path_(std::move(other.path_)), reported_(std::move(other.reported_)), persisted_(other.persisted_) {
  other.fd_ = -1;
  other.persisted_ = true;
}

TempFile::~TempFile() {
  if (fd_ >= 0) ::close(fd_);
  if (!persisted_ && !path_.empty()) ::unlink(path_.c_str());
}

std::expected<void, std::string> TempFile::write(std::span<const char> bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(error_at(errno, reported_path()));
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

std::expected<void, std::string> TempFile::sync() {
  if (::fsync(fd_) != 0) return std::unexpected(error_at(errno, reported_path()));
  return {};
}

std::expected<void, std::string> TempFile::persist(const std::filesystem::path& destination) {
  if (::rename(path_.c_str(), destination.c_str()) != 0) {
    return std::unexpected(kPersistFailed + error_at(errno, reported_path()));
  }
  persisted_ = true;
  // The data reached the device through sync; a failing close changes nothing on disk.
  ::close(fd_);
  fd_ = -1;
  return {};
}

std::expected<void, std::string> write_atomic(const std::filesystem::path& destination, std::string_view bytes) {
  struct stat existing {};
  bool replaces = false;
  if (::lstat(destination.c_str(), &existing) == 0) {
    if (!S_ISREG(existing.st_mode)) return std::unexpected(std::string(kDestinationNotRegular));
    replaces = true;
  } else if (errno != ENOENT) {
    return std::unexpected(error_at(errno, destination));
  }

  std::filesystem::path folder = destination.parent_path();
  if (folder.empty()) folder = ".";

  // Failures name the destination: the temporary sibling is hidden and never
  // seen by the user.
  auto file = TempFile::create(folder, destination);
  if (!file) return std::unexpected(std::move(file.error()));
  if (replaces && ::fchmod(file->fd(), existing.st_mode & 07777) != 0) {
    return std::unexpected(error_at(errno, destination));
  }
  if (auto r = file->write(bytes); !r) return r;
  if (auto r = file->sync(); !r) return r;
  if (write_protected(destination)) return std::unexpected(kPersistFailed + error_at(EACCES, destination));
  if (auto r = file->persist(destination); !r) return r;
  const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return {};
}

std::expected<std::string, ReadError> read_bounded_regular(const std::filesystem::path& path, std::size_t limit,
                                                           Links links) {
  struct stat checked {};
  const int rc = links == Links::Follow ? ::stat(path.c_str(), &checked) : ::lstat(path.c_str(), &checked);
  if (rc != 0) {
    const int e = errno;
    return std::unexpected(ReadError{e == ENOENT ? ReadFailure::Missing : ReadFailure::System, error_at(e, path)});
  }
  if (!S_ISREG(checked.st_mode)) return std::unexpected(ReadError{ReadFailure::NotRegular, {}});
  if (static_cast<std::uintmax_t>(checked.st_size) > limit) return std::unexpected(ReadError{ReadFailure::TooLarge, {}});

  const int flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | (links == Links::Follow ? 0 : O_NOFOLLOW);
  const UniqueFd file(::open(path.c_str(), flags));
  const int fd = file.get();
  if (fd < 0) {
    const int e = errno;
    // A link put in place of the checked file.
    if (e == ELOOP) return std::unexpected(ReadError{ReadFailure::ChangedType, {}});
    if (e == ENOENT) return std::unexpected(ReadError{ReadFailure::Missing, error_at(e, path)});
    return std::unexpected(ReadError{ReadFailure::System, error_at(e, path)});
  }
  struct stat opened {};
  if (::fstat(fd, &opened) != 0) return std::unexpected(ReadError{ReadFailure::System, error_at(errno, path)});
  if (!S_ISREG(opened.st_mode) || opened.st_dev != checked.st_dev || opened.st_ino != checked.st_ino) {
    return std::unexpected(ReadError{ReadFailure::ChangedType, {}});
  }

  std::string data;
  data.resize(limit + 1);
  std::size_t got = 0;
  while (got < data.size()) {
    const ssize_t n = ::read(fd, data.data() + got, data.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(ReadError{ReadFailure::System, error_at(errno, path)});
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  data.resize(got);
  return data;
}

} // namespace base::fs
