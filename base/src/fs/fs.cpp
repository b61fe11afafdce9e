#include "base/fs.hpp"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <optional>
#include <random>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/utf8.hpp"
#include "fs/temporaries.hpp"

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
  // Seeded again in a forked child, which would otherwise draw the very
  // names its parent draws next.
  thread_local std::mt19937_64 rng;
  thread_local pid_t seeded_for = 0;
  if (const pid_t pid = ::getpid(); pid != seeded_for) {
    std::random_device device;
    rng.seed((static_cast<std::uint64_t>(device()) << 32) ^ device());
    seeded_for = pid;
  }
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

constexpr std::size_t kSuffixLength = 6;

bool is_suffix_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

// "." + the file name + ".tmp", the name cut at a character boundary so that
// the whole temporary name fits the system's limit.
std::string temporary_prefix(const std::filesystem::path& target) {
  constexpr std::size_t kFixed = 1 + 4 + kSuffixLength; // ".", ".tmp", the suffix
  const std::string name = target.filename().string();
  std::string prefix = ".";
  prefix += utf8::cut_at_boundary(name, NAME_MAX - kFixed);
  prefix += ".tmp";
  return prefix;
}

// What a path names once a final symbolic link (or a chain of them) is
// followed: the resolved path and its own metadata.
struct Resolved {
  std::filesystem::path path;
  struct stat st {};
};

enum class Resolve : unsigned char { Missing, BrokenLink, System };
struct ResolveError {
  Resolve kind;
  int error_number;
};

std::expected<Resolved, ResolveError> resolve(const std::filesystem::path& path) {
  Resolved r{path, {}};
  if (::lstat(path.c_str(), &r.st) != 0) {
    const int e = errno;
    return std::unexpected(ResolveError{e == ENOENT ? Resolve::Missing : Resolve::System, e});
  }
  if (!S_ISLNK(r.st.st_mode)) return r;
  std::error_code ec;
  r.path = std::filesystem::canonical(path, ec);
  if (ec) return std::unexpected(ResolveError{Resolve::BrokenLink, ec.value()});
  // canonical resolved every link, so the target's own metadata is that of a
  // file, a folder, a FIFO or a device; only a concurrent change makes it fail.
  if (::lstat(r.path.c_str(), &r.st) != 0) return std::unexpected(ResolveError{Resolve::BrokenLink, errno});
  return r;
}

// Which names are temporaries to clean: those of one destination (`text` is
// its temporary prefix), or those of every destination whose name begins
// with `text`.
struct OrphanPattern {
  std::string_view text;
  bool one_destination;

  bool matches(std::string_view name) const {
    constexpr std::size_t kTail = 4 + kSuffixLength; // ".tmp" and the suffix
    if (one_destination) {
      if (name.size() != text.size() + kSuffixLength || !name.starts_with(text)) return false;
    } else {
      // ".", a destination name of at least one byte that begins with `text`, ".tmp", the suffix.
      const std::size_t least = 1 + (text.empty() ? 1 : text.size()) + kTail;
      if (name.size() < least || name.front() != '.' || !name.substr(1).starts_with(text) ||
          name.substr(name.size() - kTail, 4) != ".tmp") {
        return false;
      }
    }
    for (const char c : name.substr(name.size() - kSuffixLength)) {
      if (!is_suffix_char(c)) return false;
    }
    return true;
  }
};

// Removes the leftovers of writers that died: regular files of ours in the
// folder that match `pattern` and that no writer holds. Everything is best
// effort.
void remove_orphans(int dir, const OrphanPattern& pattern) {
  const int listing = ::dup(dir);
  if (listing < 0) return;
  DIR* entries = ::fdopendir(listing);
  if (entries == nullptr) {
    ::close(listing);
    return;
  }
  while (const dirent* entry = ::readdir(entries)) {
    if (pattern.matches(entry->d_name)) (void)detail::remove_if_orphaned(dir, entry->d_name);
  }
  ::closedir(entries);
}

void remove_orphans_in(const std::filesystem::path& folder, const OrphanPattern& pattern) {
  const std::filesystem::path base = folder.empty() ? std::filesystem::path(".") : folder;
  const UniqueFd dir(::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() >= 0) remove_orphans(dir.get(), pattern);
}

} // namespace

namespace detail {

bool is_temporary_name(std::string_view name) noexcept { return OrphanPattern{{}, false}.matches(name); }

// A live writer holds its temporary's flock, so the non-blocking lock fails
// on it and it is kept; the name is checked to still name the locked file
// before it is removed.
OrphanFate remove_if_orphaned(int dir, const char* name) {
  // Only regular files of ours are opened at all (never a device or a FIFO).
  struct stat listed {};
  if (::fstatat(dir, name, &listed, AT_SYMLINK_NOFOLLOW) != 0) {
    return errno == ENOENT ? OrphanFate::Gone : OrphanFate::Unknown;
  }
  if (!S_ISREG(listed.st_mode) || listed.st_uid != ::geteuid()) return OrphanFate::NotOurs;
  // A temporary takes the mode of the file it replaces, which may forbid reading.
  constexpr int kFlags = O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
  int fd = ::openat(dir, name, O_RDONLY | kFlags);
  if (fd < 0 && errno == EACCES) fd = ::openat(dir, name, O_WRONLY | kFlags);
  if (fd < 0) return errno == ENOENT ? OrphanFate::Gone : OrphanFate::Unknown;
  const UniqueFd file(fd);
  struct stat opened {};
  if (::fstat(file.get(), &opened) != 0 || opened.st_dev != listed.st_dev || opened.st_ino != listed.st_ino) {
    return OrphanFate::Unknown;
  }
  if (::flock(file.get(), LOCK_EX | LOCK_NB) != 0) return errno == EWOULDBLOCK ? OrphanFate::Held : OrphanFate::Unknown;
  struct stat named {};
  if (::fstatat(dir, name, &named, AT_SYMLINK_NOFOLLOW) != 0) {
    return errno == ENOENT ? OrphanFate::Gone : OrphanFate::Unknown;
  }
  if (named.st_dev != opened.st_dev || named.st_ino != opened.st_ino) return OrphanFate::Unknown;
  if (::unlinkat(dir, name, 0) != 0) return errno == ENOENT ? OrphanFate::Gone : OrphanFate::Unknown;
  return OrphanFate::Removed;
}

} // namespace detail

void remove_orphaned_temporaries(const std::filesystem::path& destination) {
  const std::string prefix = temporary_prefix(destination);
  remove_orphans_in(destination.parent_path(), OrphanPattern{prefix, true});
}

void remove_orphaned_temporaries_in(const std::filesystem::path& folder, std::string_view destination_prefix) {
  remove_orphans_in(folder, OrphanPattern{destination_prefix, false});
}

std::expected<TempFile, std::string> TempFile::create_beside(const std::filesystem::path& destination,
                                                             const std::filesystem::path& reported,
                                                             const TemporaryLedger* ledger) {
  remove_orphaned_temporaries(destination);
  // Held until the new file is made and locked, so that a sweep in another
  // instance never finds it recorded but not yet locked.
  std::optional<TemporaryLedger::Hold> hold;
  if (ledger != nullptr) {
    hold.emplace(*ledger);
    hold->sweep();
  }
  const std::filesystem::path folder = destination.parent_path();
  const std::filesystem::path base = folder.empty() ? std::filesystem::path(".") : folder;
  const std::string prefix = temporary_prefix(destination);
  std::filesystem::path path;
  for (int attempt = 0; attempt < 100; ++attempt) {
    path = base / (prefix + random_suffix());
    // Recorded before it exists, so that a writer killed at any moment
    // after this leaves nothing unrecorded.
    std::filesystem::path recorded;
    if (hold && hold->held()) {
      std::error_code ec;
      auto absolute = std::filesystem::absolute(path, ec);
      if (!ec && hold->add(absolute)) recorded = std::move(absolute);
    }
    const auto unrecord = [&] {
      if (!recorded.empty()) hold->drop(recorded);
    };
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) {
      const int e = errno;
      unrecord();
      if (e == EEXIST) continue;
      return std::unexpected(error_at(e, reported));
    }
    // A clean-up may take the new file for an orphan in the moment before it
    // is locked: it then holds the lock or has removed the name, and another
    // name is tried. A file system without flock leaves the file unlocked,
    // and the clean-up, which cannot lock it either, keeps it.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
      ::close(fd);
      unrecord();
      continue;
    }
    struct stat opened {};
    struct stat named {};
    if (::fstat(fd, &opened) != 0 || ::lstat(path.c_str(), &named) != 0 || opened.st_dev != named.st_dev ||
        opened.st_ino != named.st_ino) {
      ::close(fd);
      unrecord();
      continue;
    }
    TempFile file(fd, std::move(path));
    file.reported_ = reported;
    if (!recorded.empty()) {
      file.ledger_ = ledger;
      file.recorded_ = std::move(recorded);
    }
    return file;
  }
  return std::unexpected(error_at(EEXIST, reported));
}

TempFile::TempFile(TempFile&& other) noexcept
    : fd_(other.fd_), path_(std::move(other.path_)), reported_(std::move(other.reported_)), persisted_(other.persisted_),
      ledger_(other.ledger_), recorded_(std::move(other.recorded_)) {
  other.fd_ = -1;
  other.persisted_ = true;
  other.ledger_ = nullptr;
}

TempFile::~TempFile() {
  // Removed while still locked, so no clean-up can meanwhile take the name.
  if (!persisted_ && !path_.empty()) ::unlink(path_.c_str());
  if (fd_ >= 0) ::close(fd_);
  if (ledger_ != nullptr) ledger_->forget(recorded_);
}

void TempFile::moved_into_place() {
  persisted_ = true;
  // The data reached the device through sync; a failing close changes nothing on disk.
  ::close(fd_);
  fd_ = -1;
  if (ledger_ != nullptr) ledger_->forget(recorded_);
  ledger_ = nullptr;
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

std::expected<std::uint64_t, std::string> TempFile::size() const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return std::unexpected(error_at(errno, reported_path()));
  return static_cast<std::uint64_t>(st.st_size);
}

std::expected<void, std::string> TempFile::persist_noreplace(const std::filesystem::path& destination) {
  if (::renameat2(AT_FDCWD, path_.c_str(), AT_FDCWD, destination.c_str(), RENAME_NOREPLACE) != 0) {
    const int refused = errno;
    // EINVAL and ENOSYS: the file system or the kernel does not know the flag.
    if (refused != EINVAL && refused != ENOSYS) return std::unexpected(kPersistFailed + error_at(refused, reported_));
    // A hard link never replaces an existing name either.
    if (::link(path_.c_str(), destination.c_str()) != 0) {
      return std::unexpected(kPersistFailed + error_at(errno, reported_));
    }
    ::unlink(path_.c_str());
  }
  moved_into_place();
  return {};
}

std::expected<void, std::string> TempFile::persist(const std::filesystem::path& destination) {
  if (::rename(path_.c_str(), destination.c_str()) != 0) {
    return std::unexpected(kPersistFailed + error_at(errno, reported_path()));
  }
  moved_into_place();
  return {};
}

std::expected<void, std::string> write_atomic(const std::filesystem::path& destination, std::string_view bytes,
                                              const TemporaryLedger* ledger) {
  // The file replaced: the destination itself, or the regular file its link leads to.
  std::filesystem::path target = destination;
  struct stat existing {};
  bool replaces = false;
  if (auto resolved = resolve(destination)) {
    if (!S_ISREG(resolved->st.st_mode)) return std::unexpected(std::string(kDestinationNotRegular));
    target = std::move(resolved->path);
    existing = resolved->st;
    replaces = true;
  } else if (resolved.error().kind == Resolve::BrokenLink) {
    return std::unexpected(std::string(kDestinationNotRegular));
  } else if (resolved.error().kind == Resolve::System) {
    return std::unexpected(error_at(resolved.error().error_number, destination));
  }

  // Failures name the destination: the temporary sibling is hidden and never
  // seen by the user.
  auto file = TempFile::create_beside(target, destination, ledger);
  if (!file) return std::unexpected(std::move(file.error()));
  if (replaces && ::fchmod(file->fd(), existing.st_mode & 07777) != 0) {
    return std::unexpected(error_at(errno, destination));
  }
  if (auto r = file->write(bytes); !r) return r;
  if (auto r = file->sync(); !r) return r;
  if (write_protected(target)) return std::unexpected(kPersistFailed + error_at(EACCES, destination));
  if (auto r = file->persist(target); !r) return r;
  std::filesystem::path folder = target.parent_path();
  if (folder.empty()) folder = ".";
  if (const UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); dir.get() >= 0) ::fsync(dir.get());
  return {};
}

std::expected<OpenedRegular, ReadError> open_regular(const std::filesystem::path& path, std::uintmax_t limit) {
  auto resolved = resolve(path);
  if (!resolved) {
    const auto [kind, e] = resolved.error();
    const ReadFailure failure = kind == Resolve::Missing      ? ReadFailure::Missing
                                : kind == Resolve::BrokenLink ? ReadFailure::BrokenLink
                                                              : ReadFailure::System;
    return std::unexpected(ReadError{failure, error_at(e, path)});
  }
  const struct stat& checked = resolved->st;
  if (!S_ISREG(checked.st_mode)) return std::unexpected(ReadError{ReadFailure::NotRegular, {}});
  if (static_cast<std::uintmax_t>(checked.st_size) > limit) return std::unexpected(ReadError{ReadFailure::TooLarge, {}});

  UniqueFd file(::open(resolved->path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW));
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
  const auto size = static_cast<std::uintmax_t>(opened.st_size < 0 ? 0 : opened.st_size);
  return OpenedRegular{std::move(file), size};
}

std::expected<std::string, ReadError> read_bounded_regular(const std::filesystem::path& path, std::size_t limit) {
  auto opened = open_regular(path, limit);
  if (!opened) return std::unexpected(std::move(opened.error()));
  const int fd = opened->file.get();

  // Room for the file as it is now and one byte more, which tells a file that
  // grew meanwhile; the buffer grows only then, never past the limit + 1.
  const std::size_t most = limit + 1;
  const std::uintmax_t size_now = opened->size;
  std::string data;
  data.resize(size_now < limit ? static_cast<std::size_t>(size_now) + 1 : most);
  std::size_t got = 0;
  for (;;) {
    if (got == data.size()) {
      if (data.size() == most) break;
      const std::size_t grown = data.size() > most / 2 ? most : data.size() * 2 + 4096;
      data.resize(grown < most ? grown : most);
    }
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
