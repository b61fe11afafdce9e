/*
 * Keeps a list on disk of temporary files, so that those left by a writer that died can be found
 * and deleted later, whichever folder they are in. Changes go through a Hold: its constructor
 * takes the lock and loads the entries, its methods edit them in memory, and its destructor saves
 * what is still unsaved. Only add saves at once, because its entry must be on record before the
 * file exists.
 */
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <optional>
#include <sys/file.h>
#include <sys/stat.h>
#include <system_error>
#include <thread>
#include <unistd.h>

#include "base/fs.hpp"
#include "fs/temporaries.hpp"

namespace base::fs {
namespace {

constexpr std::string_view kLedgerHeader = "tavrino temporaries 1";
constexpr std::size_t kLedgerEntries = 256;
constexpr std::size_t kLedgerBytes = 256 * 1024;
constexpr auto kLedgerLockWait = std::chrono::seconds(2);
constexpr auto kLedgerLockPoll = std::chrono::milliseconds(2);

// A newline ends an entry and a percent sign starts an escape, so neither may appear raw in a
// path. Bytes from 0x80 up pass unchanged, which leaves UTF-8 names readable.
bool ledger_escapes(unsigned char c) noexcept { return c < 0x20 || c == 0x7F || c == '%'; }

int hex_value(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

void append_escaped(std::string& out, std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (const char c : path) {
    const auto byte = static_cast<unsigned char>(c);
    if (!ledger_escapes(byte)) {
      out += c;
      continue;
    }
    out += '%';
    out += kHex[byte >> 4];
    out += kHex[byte & 0xF];
  }
}

// A recorded line back to its path; nothing for a line that is not the
// absolute path of a temporary (a damaged or foreign line is never acted on).
std::optional<std::string> read_ledger_line(std::string_view line) {
  std::string path;
  for (std::size_t i = 0; i < line.size(); ++i) {
    const auto byte = static_cast<unsigned char>(line[i]);
    if (byte != '%') {
      // append_escaped never leaves such a byte raw, so the line was not written by it.
      if (ledger_escapes(byte)) return std::nullopt;
      path += line[i];
      continue;
    }
    if (i + 2 >= line.size()) return std::nullopt;
    const int high = hex_value(line[i + 1]);
    const int low = hex_value(line[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    const auto decoded = static_cast<char>((high << 4) | low);
    // A NUL would cut the path short when it is passed to a system call, which would then act on
    // another name.
    if (decoded == '\0') return std::nullopt;
    path += decoded;
    i += 2;
  }
  const std::filesystem::path as_path(path);
  if (path.empty() || path.front() != '/' || !detail::is_temporary_name(as_path.filename().native())) {
    return std::nullopt;
  }
  return path;
}

std::vector<std::string> read_ledger(const std::filesystem::path& record) {
  auto text = read_bounded_regular(record, kLedgerBytes);
  std::vector<std::string> entries;
  // The reader returns up to one byte more than the limit when the file grew meanwhile. Such a
  // record counts as empty, as does a missing one, rather than being used in part.
  if (!text || text->size() > kLedgerBytes) return entries;
  std::string_view rest = *text;
  const auto first_end = rest.find('\n');
  if (rest.substr(0, first_end) != kLedgerHeader) return entries;
  rest = first_end == std::string_view::npos ? std::string_view() : rest.substr(first_end + 1);
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    auto path = read_ledger_line(line);
    // Duplicates are merged here because drop erases just the first match.
    if (path && std::find(entries.begin(), entries.end(), *path) == entries.end()) entries.push_back(std::move(*path));
  }
  return entries;
}

// The lock file beside the record, locked; none when it cannot be had within
// the wait (another instance stuck while holding it must not stop a save).
UniqueFd lock_ledger(const std::filesystem::path& lock_path) {
  std::error_code ignored;
  std::filesystem::create_directories(lock_path.parent_path(), ignored);
  UniqueFd fd(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
  struct stat st {};
  if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return UniqueFd(-1);
  const auto deadline = std::chrono::steady_clock::now() + kLedgerLockWait;
  // flock has no timeout of its own, so the lock is polled every 2 ms until the deadline. The
  // steady clock keeps a change of the system time from stretching or cutting the wait.
  while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK || std::chrono::steady_clock::now() >= deadline) return UniqueFd(-1);
    std::this_thread::sleep_for(kLedgerLockPoll);
  }
  return fd;
}

// What a sweep does with one recorded temporary.
detail::OrphanFate sweep_recorded(const std::string& recorded) {
  const std::filesystem::path path(recorded);
  const UniqueFd dir(::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // With the folder gone the temporary is gone too, and its record can be dropped. Other failures,
  // such as a denied permission, prove nothing, so the record stays.
  if (dir.get() < 0) return errno == ENOENT || errno == ENOTDIR ? detail::OrphanFate::Gone : detail::OrphanFate::Unknown;
  return detail::remove_if_orphaned(dir.get(), path.filename().c_str());
}

} // namespace

// The lock needs a file of its own: saving renames a new file over the record, and a lock on the
// old one would no longer keep out those who open the new one.
TemporaryLedger::TemporaryLedger(std::filesystem::path record)
    : record_(std::move(record)), lock_(record_.native() + ".lock") {}

void TemporaryLedger::sweep() const {
  Hold hold(*this);
  hold.sweep();
}

std::vector<std::filesystem::path> TemporaryLedger::recorded() const {
  const Hold hold(*this);
  return {hold.entries().begin(), hold.entries().end()};
}

void TemporaryLedger::forget(const std::filesystem::path& temporary) const {
  Hold hold(*this);
  hold.drop(temporary);
}

TemporaryLedger::Hold::Hold(const TemporaryLedger& ledger) : ledger_(ledger), lock_(lock_ledger(ledger.lock_)) {
  if (held()) entries_ = read_ledger(ledger_.record_);
}

TemporaryLedger::Hold::~Hold() {
  // The members are destroyed after this body, so the lock is still held during the write.
  if (held() && changed_) (void)write();
}

void TemporaryLedger::Hold::sweep() {
  // The predicate does the deleting as it runs. Held and Unknown entries stay for a later sweep; a
  // NotOurs entry is dropped although its file is left alone.
  const auto kept = std::remove_if(entries_.begin(), entries_.end(), [](const std::string& recorded) {
    const detail::OrphanFate fate = sweep_recorded(recorded);
    return fate != detail::OrphanFate::Held && fate != detail::OrphanFate::Unknown;
  });
  if (kept == entries_.end()) return;
  entries_.erase(kept, entries_.end());
  changed_ = true;
}

bool TemporaryLedger::Hold::add(const std::filesystem::path& temporary) {
  if (!held()) return false;
  entries_.push_back(temporary.native());
  changed_ = true;
  return write();
}

void TemporaryLedger::Hold::drop(const std::filesystem::path& temporary) {
  const auto found = std::find(entries_.begin(), entries_.end(), temporary.native());
  if (found == entries_.end()) return;
  entries_.erase(found);
  changed_ = true;
}

bool TemporaryLedger::Hold::write() {
  // New entries are appended, so the oldest are at the front and go first: with 258 entries the
  // first two are erased.
  if (entries_.size() > kLedgerEntries) entries_.erase(entries_.begin(), entries_.end() - kLedgerEntries);
  std::string text;
  for (;;) {
    text = kLedgerHeader;
    text += '\n';
    for (const std::string& entry : entries_) {
      append_escaped(text, entry);
      text += '\n';
    }
    // Escaping can triple a path's length, so the limit is checked on the finished text, which is
    // rebuilt after each erased entry. read_ledger would ignore the whole record if it were
    // larger.
    if (text.size() <= kLedgerBytes || entries_.empty()) break;
    entries_.erase(entries_.begin());
  }
  changed_ = false;
  // No ledger is passed on: with this one, write_atomic would build a second Hold and wait for the
  // lock already held here.
  return write_atomic(ledger_.record_, text).has_value();
}

} // namespace base::fs
