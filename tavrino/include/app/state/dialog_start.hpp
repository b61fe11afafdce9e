#pragma once
// Where the file dialogs open and the name a save proposes: the current
// project's folder, else the user's documents folder (XDG user dirs), else
// the home folder; never the working directory the program was started in.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace app::dialog_start {

inline constexpr std::string_view kUntitled = "Untitled.tavrino";

// XDG_DOCUMENTS_DIR from `config_folder`/user-dirs.dirs ("$HOME/…" or an
// absolute path), when it names an existing folder.
std::optional<std::filesystem::path> documents_folder(const std::optional<std::filesystem::path>& config_folder,
                                                      const std::optional<std::filesystem::path>& home);

// The folder a dialog starts in; empty when there is none to name.
std::filesystem::path folder(const std::optional<std::filesystem::path>& project,
                             std::optional<std::string_view> xdg_config_home, std::optional<std::string_view> home);
// The same from XDG_CONFIG_HOME and HOME.
std::filesystem::path folder(const std::optional<std::filesystem::path>& project);

// The project's own file name, else "Untitled.tavrino".
std::string proposed_name(const std::optional<std::filesystem::path>& project);

} // namespace app::dialog_start
