#pragma once
// Fetches a verified release's installer into the per-user cache folder,
// streamed through SHA-256 under the download lock, and re-checks saved
// installers.
#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "base/clock.hpp"
#include "base/fs.hpp"
#include "update/release/platform.hpp"
#include "update/release/settings.hpp"
#include "update/state/state.hpp"

namespace update::download {

inline constexpr std::string_view kNoCacheDirectory = "No user cache directory";
inline constexpr std::string_view kLockHeld = "Another instance is downloading this update.";
inline constexpr std::string_view kUnexpectedResponse = "The download server returned an unexpected response.";
inline constexpr std::string_view kTooLarge = "The update is larger than its release record.";
inline constexpr std::string_view kMismatch = "The update does not match the published SHA-256.";
inline constexpr std::string_view kBadFileName = "The release record names an installer file outside the update cache.";
inline constexpr std::string_view kLockFileName = "download.lock";
inline constexpr std::chrono::milliseconds kProgressInterval{120};

// Where progress goes while a download streams.
struct Progress {
  SharedUpdateState& shared;
  std::function<void()> repaint;
  const base::Clock& clock;
  base::Clock::TimePoint last_report; // the job's start
  // Set when the program closes: the transfer ends at its next progress callback.
  const std::atomic<bool>* stop = nullptr;
};

// $XDG_CACHE_HOME (else ~/.cache) / "bravik-software" / product / "updates". Creates nothing.
std::expected<std::filesystem::path, std::string> cache_dir(std::string_view product);

// The final installer path, or a failure message.
std::expected<std::filesystem::path, std::string> fetch_installer(const UpdateSettings& settings,
                                                                  const Download& record, std::string_view product,
                                                                  Progress& progress);

// A regular file (a link is not followed) of `size` bytes whose SHA-256 is `sha256`.
bool verify_installer(const std::filesystem::path& path, const Download& record);

// The new temporary of `installer` beside it: "." and its name, ".tmp" and
// six random letters or digits, held under flock while written and removed
// unless it is persisted; or the file system's text naming `installer`.
std::expected<base::fs::TempFile, std::string> temp_file(const std::filesystem::path& installer);

// Deletes the cached installer of a release; every failure is ignored, and
// a version that is not a plain semantic version names no file.
void remove_installer(std::string_view product, std::string_view version, ReleasePlatform platform);

} // namespace update::download
