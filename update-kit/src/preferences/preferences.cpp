/*
 * Keeps one product's update preferences in a small JSON file below the user's configuration
 * folder. Reading takes no lock: the bytes are fetched with a size limit and parsed, and a missing
 * file gives default values. Every change passes through one locked frame that reads the file
 * afresh, edits it and replaces it, so processes that change it at the same time don't undo each
 * other's edits. The time functions at the end decide when an automatic check may run again.
 */
#include "update/preferences/preferences.hpp"

#include <array>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <sys/file.h>

#include "base/fs.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"

namespace update::update_prefs {
namespace {

constexpr std::string_view kFileName = "updates.json";
// The lock has a file of its own because the preferences file gets replaced; a lock on a replaced
// file would no longer keep out those who open the new one.
constexpr std::string_view kLockName = "updates.lock";

// The position of a name here is the index that parse switches on.
constexpr std::array<json::FieldDef, 3> kPrefsFields{{
    {"automatic"},
    {"last_check"},
    {"pending", json::Rule::Optional},
}};
constexpr json::RecordDef kPrefsRecord{"Prefs", kPrefsFields, true};

// The common frame of every change: lock, re-read, change, replace, unlock.
template <typename Change>
std::expected<Prefs, std::string> locked_change(const std::filesystem::path& file, Change&& change) {
  const std::filesystem::path folder = file.parent_path();
  // A bare file name has no parent folder, so there is no place for the lock; this returns before
  // anything is created.
  if (folder.empty()) return std::unexpected(std::string(kInvalidDirectory));
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return std::unexpected(base::fs::error_at(ec.value(), folder));
  const std::filesystem::path lock_path = folder / kLockName;
  // Holds the exclusive lock of updates.lock until it goes.
  const base::fs::UniqueFd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666));
  if (lock.get() < 0) return std::unexpected(base::fs::error_at(errno, lock_path));
  // A signal can interrupt the wait with EINTR, which only means trying again. There is no time
  // limit: the call waits as long as another process holds the lock.
  while (::flock(lock.get(), LOCK_EX) != 0) {
    if (errno != EINTR) return std::unexpected(base::fs::error_at(errno, lock_path));
  }
  // Values read before the lock was held may be stale, so the change must start from this read. A
  // damaged file ends the change here and is not overwritten with defaults, while a missing one
  // starts from them.
  auto current = read(file);
  if (!current) return current;
  change(*current);
  // Written even when the change left the values alone. The lock is released on return, hence
  // after the replacement.
  if (auto written = base::fs::write_atomic(file, to_json(*current)); !written) {
    return std::unexpected(std::move(written.error()));
  }
  return current;
}

} // namespace

// Each product has its own folder, and so its own preferences and its own lock.
std::expected<std::filesystem::path, std::string> path(std::string_view product) {
  const auto config = base::fs::xdg_folder_from_env("XDG_CONFIG_HOME", ".config");
  if (!config) return std::unexpected(std::string(kNoConfigDirectory));
  return *config / "bravik-software" / product / kFileName;
}

std::expected<Prefs, std::string> parse(std::string_view text) {
  constexpr json::FieldIndex at(kPrefsFields);
  json::Reader reader(text);
  Prefs prefs;
  auto rec = reader.root().record(kPrefsRecord);
  while (auto f = rec.next()) {
    switch (f->index) {
    case at("automatic"): f->value.read(prefs.automatic); break;
    case at("last_check"): f->value.read(prefs.last_check); break;
    case at("pending"): f->value.read(prefs.pending); break;
    }
  }
  // Errors are looked at once, after the loop; one bad field rejects the whole text and the partly
  // filled prefs are dropped.
  if (!reader.ok()) return std::unexpected(reader.error_text());
  return prefs;
}

std::expected<Prefs, std::string> read(const std::filesystem::path& file) {
  auto bytes = base::fs::read_bounded_regular(file, kFileLimit);
  if (!bytes) {
    switch (bytes.error().failure) {
    // Before the first change there is no file, which is a normal state and not an error.
    case base::fs::ReadFailure::Missing: return Prefs{};
    case base::fs::ReadFailure::NotRegular:
    case base::fs::ReadFailure::BrokenLink:
    case base::fs::ReadFailure::ChangedType: return std::unexpected(std::string(kNotRegular));
    case base::fs::ReadFailure::TooLarge: return std::unexpected(std::string(kTooLarge));
    case base::fs::ReadFailure::System: return std::unexpected(std::move(bytes.error().text));
    }
  }
  if (bytes->size() > kFileLimit) return std::unexpected(std::string(kTooLarge));
  return parse(*bytes);
}

// Writes the fields that parse expects; with automatic on, last_check 1700 and nothing pending the
// result is {"automatic":true,"last_check":1700,"pending":null}.
std::string to_json(const Prefs& prefs) {
  std::string out = "{\"automatic\":";
  out += prefs.automatic ? "true" : "false";
  out += ",\"last_check\":";
  out += std::to_string(prefs.last_check);
  out += ",\"pending\":";
  if (prefs.pending) {
    json::append_string(out, *prefs.pending);
  } else {
    out += "null";
  }
  out += '}';
  return out;
}

std::expected<Loaded, std::string> load(std::string_view product, std::string_view running_version) {
  const auto file = path(product);
  if (!file) return std::unexpected(file.error());
  auto seen = read(*file);
  if (!seen) return std::unexpected(std::move(seen.error()));
  if (seen->pending) {
    const auto pending = release::parse_version(*seen->pending);
    const auto running = release::parse_version(running_version);
    // The pending update counts as installed once the running version has reached it: pending
    // 1.4.0 is cleared when 1.4.0 or 1.5.0 runs and kept when 1.3.9 runs. If either text is no
    // valid version, pending stays.
    if (pending && running && release::compare(*running, *pending) >= 0) {
      const std::string seen_text = *seen->pending;
      auto written = locked_change(*file, [&](Prefs& p) {
        // Another process may have stored a newer pending version since the unlocked read, so only
        // the text seen then is cleared.
        if (p.pending == seen_text) p.pending.reset();
      });
      if (!written) return std::unexpected(std::move(written.error()));
      return Loaded{std::move(*written), pending};
    }
  }
  return Loaded{std::move(*seen), std::nullopt};
}

std::expected<Prefs, std::string> set_automatic(std::string_view product, bool automatic) {
  const auto file = path(product);
  if (!file) return std::unexpected(file.error());
  return locked_change(*file, [&](Prefs& p) { p.automatic = automatic; });
}

std::expected<Claim, std::string> claim_check(std::string_view product, bool automatic, std::uint64_t now) {
  const auto file = path(product);
  if (!file) return std::unexpected(file.error());
  bool claimed = false;
  auto written = locked_change(*file, [&](Prefs& p) {
    // Decided under the lock, so of two automatic callers arriving together the second sees the
    // first one's time. A manual check is claimed whatever the setting or the last time.
    claimed = !automatic || (p.automatic && check_due(p.last_check, now));
    // Stored before the check has run, so a check that then fails also waits out the interval.
    if (claimed) p.last_check = now;
  });
  if (!written) return std::unexpected(std::move(written.error()));
  return Claim{std::move(*written), claimed};
}

std::expected<Prefs, std::string> set_pending(std::string_view product, std::string_view version) {
  const auto file = path(product);
  if (!file) return std::unexpected(file.error());
  return locked_change(*file, [&](Prefs& p) { p.pending = std::string(version); });
}

std::expected<Prefs, std::string> clear_pending(std::string_view product, std::string_view version) {
  const auto file = path(product);
  if (!file) return std::unexpected(file.error());
  return locked_change(*file, [&](Prefs& p) {
    // Compares the exact text, so a different version stored in the meantime survives.
    if (p.pending && *p.pending == version) p.pending.reset();
  });
}

std::uint64_t unix_now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  // A clock set before 1970 gives 0, where a plain cast would give a huge number.
  return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

bool check_due(std::uint64_t last_check, std::uint64_t now) {
  // A last check in the future, as after the clock was set back, counts as due and doesn't block
  // checks until the clock catches up.
  return now < last_check || now - last_check >= kCheckInterval;
}

std::uint64_t seconds_until_due(std::uint64_t last_check, std::uint64_t now) {
  // When no check is due, now is at least last_check and less than the interval past it, so
  // neither subtraction can wrap.
  return check_due(last_check, now) ? 0 : kCheckInterval - (now - last_check);
}

} // namespace update::update_prefs
