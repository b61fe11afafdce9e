#pragma once
// What the temporary files and their ledger share inside the file layer.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/fs.hpp"

namespace base::fs::detail {

// What became of a temporary that a clean-up looked at.
enum class OrphanFate : unsigned char {
  Removed, // an unheld regular file of this user: deleted
  Gone,    // nothing of that name is there
  NotOurs, // a folder, a link, a FIFO, a device or another user's file: left alone
  Held,    // a live writer holds its flock: left alone
  Unknown, // it could not be looked at, or changed while it was: left alone
};

// Deletes `name` in the open folder `dir` when it is a regular file of this
// user that no writer holds (its flock is free) and the name still names the
// file that was locked. Never follows a link and never opens anything but a
// regular file.
OrphanFate remove_if_orphaned(int dir, const char* name);

// "." and a name of at least one byte, ".tmp" and six letters or digits: the
// name of a temporary made by TempFile::create_beside.
bool is_temporary_name(std::string_view name) noexcept;

} // namespace base::fs::detail

namespace base::fs {

// The ledger locked and read, for one change; the record is written again
// when it goes (if it changed) and the lock is then released. Without the
// lock (it could not be had in time) every operation does nothing.
class TemporaryLedger::Hold {
public:
  explicit Hold(const TemporaryLedger& ledger);
  ~Hold();
  Hold(const Hold&) = delete;
  Hold& operator=(const Hold&) = delete;

  bool held() const noexcept { return lock_.get() >= 0; }
  // Deletes the unheld temporaries and drops the records of what is gone.
  void sweep();
  // Records `temporary` (an absolute path) and writes the record at once;
  // false when it could not be written.
  bool add(const std::filesystem::path& temporary);
  void drop(const std::filesystem::path& temporary);
  const std::vector<std::string>& entries() const noexcept { return entries_; }

private:
  bool write();
  const TemporaryLedger& ledger_;
  UniqueFd lock_;
  std::vector<std::string> entries_;
  bool changed_ = false;
};

} // namespace base::fs
