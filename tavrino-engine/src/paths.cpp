/*
 * Works out where preferences and recovery data live from the XDG variables and HOME. The
 * functions ending in _from take those values as arguments and do the work; the plain ones read
 * the environment and pass it on. If no base folder can be determined, an error message is
 * returned instead of a path.
 */
#include "engine/paths.hpp"

#include <cstdlib>

#include "base/fs.hpp"

namespace engine::paths {
namespace {

// An unset variable gives nullopt, while one set to nothing gives an empty view. The view points
// into the environment, so it must be used before the variable changes.
std::optional<std::string_view> env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string_view(value);
}

std::optional<std::filesystem::path> base_folder(std::optional<std::string_view> xdg, std::optional<std::string_view> home,
                                                 const char* fallback) {
  return base::fs::xdg_folder(xdg, home, fallback);
}

} // namespace

std::expected<std::filesystem::path, std::string> preferences_file_from(std::optional<std::string_view> xdg_config_home,
                                                                        std::optional<std::string_view> home) {
  const auto folder = base_folder(xdg_config_home, home, ".config");
  if (!folder) return std::unexpected(std::string(kNoSettingsDirectory));
  return *folder / "tavrino/preferences.json";
}

std::expected<std::filesystem::path, std::string> recovery_root_from(std::optional<std::string_view> xdg_data_home,
                                                                     std::optional<std::string_view> home) {
  const auto folder = base_folder(xdg_data_home, home, ".local/share");
  if (!folder) return std::unexpected(std::string(kNoLocalDataDirectory));
  return *folder / "bravik-software" / "tavrino" / "recovery";
}

// The record sits beside the recovery folder, not in it: /d/tavrino/recovery gives
// /d/tavrino/temporaries.list. The root must have no trailing slash, or parent_path would yield
// the recovery folder itself.
std::filesystem::path temporaries_record(const std::filesystem::path& recovery_root) {
  return recovery_root.parent_path() / "temporaries.list";
}

std::expected<std::filesystem::path, std::string> preferences_file() {
  return preferences_file_from(env("XDG_CONFIG_HOME"), env("HOME"));
}

std::expected<std::filesystem::path, std::string> recovery_root() {
  return recovery_root_from(env("XDG_DATA_HOME"), env("HOME"));
}

} // namespace engine::paths
