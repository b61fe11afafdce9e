#pragma once
// What the application shell hands the engine's services: the per-user file
// locations and the wake callback.
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace engine {

// Asks the window for a repaint so that the next frame polls the services.
// Called from worker threads, never under a worker's lock; must not block.
using UiWaker = std::function<void()>;

namespace paths {

inline constexpr std::string_view kNoSettingsDirectory = "No settings directory is available";
inline constexpr std::string_view kNoLocalDataDirectory =
    "A local data directory is unavailable; save your project explicitly";

// $XDG_CONFIG_HOME/tavrino/preferences.json, else ~/.config/tavrino/preferences.json.
// Creates nothing.
std::expected<std::filesystem::path, std::string> preferences_file();
// $XDG_DATA_HOME/bravik-software/tavrino/recovery, else
// ~/.local/share/bravik-software/tavrino/recovery. Creates nothing.
std::expected<std::filesystem::path, std::string> recovery_root();
// The program's record of the temporaries it makes for the user's files:
// `temporaries.list` beside the recovery root.
std::filesystem::path temporaries_record(const std::filesystem::path& recovery_root);

// The same from given variable values (nullopt: unset). Only absolute paths
// count: a relative or empty value is ignored, as the XDG rules ask.
std::expected<std::filesystem::path, std::string> preferences_file_from(std::optional<std::string_view> xdg_config_home,
                                                                        std::optional<std::string_view> home);
std::expected<std::filesystem::path, std::string> recovery_root_from(std::optional<std::string_view> xdg_data_home,
                                                                     std::optional<std::string_view> home);

} // namespace paths
} // namespace engine
