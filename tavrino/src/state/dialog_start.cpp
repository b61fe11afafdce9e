/*
 * Chooses the folder and file name that a file dialog starts with. The project's own folder comes
 * first, then the documents folder named in user-dirs.dirs, then the home folder, and an empty
 * path if none will do. Candidates must exist as folders, and a failed lookup moves on to the next
 * one. The overload that takes the environment values as arguments does the work, and the short
 * one reads them from the process.
 */
#include "app/state/dialog_start.hpp"

#include <algorithm>
#include <cstdlib>
#include <system_error>

#include "base/fs.hpp"

namespace app::dialog_start {
namespace {

constexpr std::size_t kUserDirsLimit = 64 * 1024;

// The error_code form keeps an unreadable or missing path from throwing; it simply counts as no
// folder.
bool is_folder(const std::filesystem::path& p) {
  std::error_code ec;
  return !p.empty() && std::filesystem::is_directory(p, ec);
}

// A variable that is set but empty gives an empty view, not nullopt. The view points into the
// environment, so it must be used before that variable is changed.
std::optional<std::string_view> env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string_view(value);
}

// The quoted value of `XDG_DOCUMENTS_DIR="…"` on one line, backslash escapes removed.
std::optional<std::string> documents_entry(std::string_view line) {
  // The opening quote is part of the key, so an unquoted value is not recognised.
  constexpr std::string_view kKey = "XDG_DOCUMENTS_DIR=\"";
  while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
  if (!line.starts_with(kKey)) return std::nullopt;
  line.remove_prefix(kKey.size());
  std::string value;
  // A backslash makes the next character literal: for a\"b" the loop steps from the backslash to
  // the quote and appends it, then b, and ends at the last quote with a"b. Text after the closing
  // quote is ignored.
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (line[i] == '"') return value;
    if (line[i] == '\\' && i + 1 < line.size()) ++i;
    value += line[i];
  }
  return std::nullopt; // no closing quote
}

} // namespace

std::optional<std::filesystem::path> documents_folder(const std::optional<std::filesystem::path>& config_folder,
                                                      const std::optional<std::filesystem::path>& home) {
  if (!config_folder) return std::nullopt;
  const auto text = base::fs::read_bounded_regular(*config_folder / "user-dirs.dirs", kUserDirsLimit);
  // A file above 65536 bytes is dropped whole, so an entry cut off at the limit is not used.
  if (!text || text->size() > kUserDirsLimit) return std::nullopt;
  std::optional<std::string> entry;
  std::string_view rest = *text;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    if (auto found = documents_entry(rest.substr(0, end))) entry = std::move(found); // the last one counts
    // On a last line without a newline, end is npos and end + 1 would wrap to 0, so nothing would
    // be removed and the loop would not end.
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
  }
  if (!entry) return std::nullopt;
  std::filesystem::path path;
  constexpr std::string_view kHome = "$HOME";
  // The name must stop right after $HOME or go on with a slash. $HOMEX/a fails this test, does not
  // start with a slash either, and is refused.
  if (entry->starts_with(kHome) && (entry->size() == kHome.size() || (*entry)[kHome.size()] == '/')) {
    if (!home) return std::nullopt;
    // $HOME/Music has 11 characters, so the cut is at 6 and leaves Music. Plain $HOME has 5, and
    // min keeps the cut at 5, where 6 would make substr throw.
    const std::string_view below = std::string_view(*entry).substr(std::min(entry->size(), kHome.size() + 1));
    path = below.empty() ? *home : *home / below;
  } else if (!entry->empty() && entry->front() == '/') {
    path = *entry;
  } else {
    return std::nullopt; // only "$HOME/…" and absolute paths are allowed
  }
  if (!is_folder(path)) return std::nullopt;
  return path.lexically_normal();
}

std::filesystem::path folder(const std::optional<std::filesystem::path>& project,
                             std::optional<std::string_view> xdg_config_home, std::optional<std::string_view> home) {
  if (project && !project->empty()) {
    std::error_code ec;
    // A bare file name has an empty parent path; made absolute first, it gives the current folder.
    const std::filesystem::path absolute = std::filesystem::absolute(*project, ec);
    if (!ec && is_folder(absolute.parent_path())) return absolute.parent_path();
  }
  std::optional<std::filesystem::path> home_folder;
  // A relative home value is not used as a start folder.
  if (home && !home->empty() && home->front() == '/') home_folder = std::filesystem::path(*home);
  if (auto documents = documents_folder(base::fs::xdg_folder(xdg_config_home, home, ".config"), home_folder))
    return *documents;
  if (home_folder && is_folder(*home_folder)) return *home_folder;
  return {};
}

std::filesystem::path folder(const std::optional<std::filesystem::path>& project) {
  return folder(project, env("XDG_CONFIG_HOME"), env("HOME"));
}

// A project path that ends in a slash has no file name and gets the untitled name as well.
std::string proposed_name(const std::optional<std::filesystem::path>& project) {
  if (project && project->has_filename()) return project->filename().string();
  return std::string(kUntitled);
}

} // namespace app::dialog_start
