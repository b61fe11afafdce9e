#pragma once
// The update preferences in updates.json, changed only under the exclusive
// lock of updates.lock, and the daily rule of the automatic check.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "update/release/semver.hpp"

namespace update::update_prefs {

inline constexpr std::string_view kNoConfigDirectory = "No user configuration directory";
inline constexpr std::string_view kInvalidDirectory = "Invalid update settings directory";
inline constexpr std::string_view kNotRegular = "The update settings file is not a regular file.";
inline constexpr std::string_view kTooLarge = "The update settings file is larger than 64 KiB.";
inline constexpr std::size_t kFileLimit = 64 * 1024;
inline constexpr std::uint64_t kCheckInterval = 86400; // seconds

struct Prefs {
  bool automatic = true;
  std::uint64_t last_check = 0; // seconds since 1970-01-01 UTC
  std::optional<std::string> pending;
  bool operator==(const Prefs&) const = default;
};

struct Loaded {
  Prefs prefs;
  std::optional<release::Version> completed;
};

struct Claim {
  Prefs prefs;
  bool claimed = false;
};

// $XDG_CONFIG_HOME (else ~/.config) / "bravik-software" / product / "updates.json".
std::expected<std::filesystem::path, std::string> path(std::string_view product);

// A missing file gives the defaults. Only a regular file of at most 64 KiB
// (or a link to one) is read, without blocking.
std::expected<Prefs, std::string> read(const std::filesystem::path& path);
// The JSON reader's verdict on a file's text.
std::expected<Prefs, std::string> parse(std::string_view text);
std::string to_json(const Prefs& prefs);

std::expected<Loaded, std::string> load(std::string_view product, std::string_view running_version);
std::expected<Prefs, std::string> set_automatic(std::string_view product, bool automatic);
std::expected<Claim, std::string> claim_check(std::string_view product, bool automatic, std::uint64_t now);
std::expected<Prefs, std::string> set_pending(std::string_view product, std::string_view version);
std::expected<Prefs, std::string> clear_pending(std::string_view product, std::string_view version);

// Whole seconds since 1970-01-01 UTC; 0 before it.
std::uint64_t unix_now();
// Whether an automatic check is due at `now` after `last_check`.
bool check_due(std::uint64_t last_check, std::uint64_t now);
// Seconds until it becomes due (0 when due).
std::uint64_t seconds_until_due(std::uint64_t last_check, std::uint64_t now);

} // namespace update::update_prefs
