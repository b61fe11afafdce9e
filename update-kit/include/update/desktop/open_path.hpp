#pragma once
// Shows a path in the desktop's file browser from a short-lived worker
// thread: the file manager is asked over the session bus to show the file
// selected, else its folder is opened with xdg-open. The caller waits only
// until the browser was asked or the program started, never for its window.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace update::desktop {

enum class PathAction : std::uint8_t { Open, Reveal };
// "open" and "reveal".
std::string_view display_text(PathAction action);

struct OpenRequest {
  std::filesystem::path path;
  PathAction action = PathAction::Open;
};

inline constexpr std::string_view kWorkerExited = "path opener worker exited";
inline constexpr std::string_view kThreadName = "desktop-path-opener";
// The program that opens a folder or file with the desktop's chosen handler.
inline constexpr const char* kOpener = "xdg-open";

// What a launch handed over: the process it started (0 when none), which the
// worker waits for and reaps after it has replied.
struct Launched {
  int process = 0;
};

// How the worker hands the request to the desktop: what it started, else the
// system's error text. The default asks the file manager over the session
// bus (Reveal only) and otherwise starts kOpener.
using Launch = std::function<std::expected<Launched, std::string>(const OpenRequest&)>;
std::expected<Launched, std::string> launch(const OpenRequest& request);

// Starts the worker thread "desktop-path-opener", which runs `how` and sends
// its result over a channel of one message, then waits for that reply. A
// worker that ends without replying gives kWorkerExited.
std::expected<void, std::string> open_path(const OpenRequest& request);
std::expected<void, std::string> open_path(const OpenRequest& request, Launch how);

// Starts `program` (found on PATH) with `arguments`, each handed over as one
// argument and never through a shell; returns the child's process id or the
// system's error text.
std::expected<int, std::string> spawn(const char* program, const std::vector<std::string>& arguments);

// The file manager's ShowItems over the session bus with the file's URI.
std::expected<void, std::string> show_items(const std::filesystem::path& file);

// The verbatim-prefix rules of a UTF-16 path ("\\?\C:\x" -> "C:\x",
// "\\?\UNC\server\share" -> "\\server\share" within their length limits);
// anything else is returned unchanged.
std::u16string simplify_path(std::u16string_view path);

// A path as text, with bytes that are not UTF-8 replaced by U+FFFD.
std::string display_path(const std::filesystem::path& path);

} // namespace update::desktop
