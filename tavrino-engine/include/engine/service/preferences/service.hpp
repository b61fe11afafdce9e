#pragma once
// The preferences file on its worker thread `tavrino-preferences`. The user
// interface thread polls snapshots and hands over whole records; a file that
// cannot be read or validated is preserved until an explicit reset.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/thread.hpp"
#include "engine/paths.hpp"
#include "engine/settings/settings.hpp"

namespace engine {

namespace preferences {

inline constexpr std::size_t kFileLimit = 65536;

// Every failure about the file names it: "Settings file ", the path in double
// quotes, then what is wrong with it.
std::string file_message(const std::filesystem::path& path, std::string_view what);
inline constexpr std::string_view kNotRegular = " is not a regular file";
inline constexpr std::string_view kNotRegularPreserved = " is not a regular file; it was preserved";
inline constexpr std::string_view kTooLarge = " is larger than 64 KiB";
inline constexpr std::string_view kWouldBeTooLarge = " would be larger than 64 KiB";
inline constexpr std::string_view kNotValid = " is not valid: ";
inline constexpr std::string_view kNeedParentDirectory = " needs a parent directory";
inline constexpr std::string_view kUnverifiedPrefix =
    "Existing settings changed or could not be verified; they were preserved until an explicit reset: ";
inline constexpr std::string_view kPreservedRefusal =
    "Existing settings were preserved; reset saved settings before replacing them";
inline constexpr std::string_view kNotReady = "The settings service is not ready";
inline constexpr std::string_view kRevisionsExhausted = "Settings revisions are exhausted";
inline constexpr std::string_view kResetsExhausted = "Settings reset identities are exhausted";

// The defaults when the file (or a folder on its path) does not exist;
// otherwise the decoded and validated record, or the failure's text.
std::expected<AppPreferences, std::string> load(const std::filesystem::path& path);

struct SaveError {
  std::string message;
  bool preserved = false; // an unverifiable file was left in place
};

// Validates, verifies the existing file (unless `reset`), creates the
// folders, encodes and replaces the file atomically.
std::expected<void, SaveError> save(const std::filesystem::path& path, const AppPreferences& preferences, bool reset);

} // namespace preferences

struct PreferencesSnapshot {
  AppPreferences current;
  std::optional<std::string> error;
  std::uint64_t revision = 0;
  std::uint64_t saved_revision = 0;
  bool ready = false;
  bool preserved = false;
  bool finished = false;
};

// Test seams, called on the worker thread outside the lock.
struct PreferencesHooks {
  std::function<void()> before_load;                   // before the first load
  std::function<void()> before_wait;                   // at the top of every pass of the request loop
  std::function<void(std::uint64_t revision)> before_save; // before each save
};

class PreferencesService {
public:
  static std::expected<PreferencesService, std::string> start(std::filesystem::path path, UiWaker wake,
                                                              PreferencesHooks hooks = {});

  PreferencesService(PreferencesService&&) noexcept;
  PreferencesService& operator=(PreferencesService&&) noexcept;
  // Requests a stop and joins the worker, which saves a pending request first.
  ~PreferencesService();

  PreferencesSnapshot snapshot() const;
  // Queues a whole record; a newer request replaces one the worker has not taken.
  std::expected<void, std::string> replace(const AppPreferences& preferences, bool reset);
  void request_stop();
  // Requests a stop; true once the worker has finished (and is joined).
  bool finish();

  struct Shared;

private:
  PreferencesService() = default;
  std::shared_ptr<Shared> shared_;
  base::NamedThread thread_;
};

} // namespace engine
