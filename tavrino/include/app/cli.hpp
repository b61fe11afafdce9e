#pragma once
// The command line: the exact table of accepted argument shapes, and the
// process entry that acts on it.
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>

namespace app::cli {

inline constexpr std::string_view kUsageText =
    "Tavrino\n"
    "\n"
    "Usage: tavrino [project.tavrino | --project <path> | --version | --acceptance-smoke "
    "--output-dir <existing-empty-directory>]\n";
inline constexpr std::string_view kVersionLine = "tavrino 0.2.2\n";
inline constexpr std::string_view kUnknownArguments = "Unknown arguments. Run tavrino --help.\n";

enum class Action { PrintUsage, PrintVersion, RunAcceptance, Refuse, StartWindow };

struct Command {
  Action action = Action::Refuse;
  std::string output_dir;             // RunAcceptance
  std::optional<std::string> project; // StartWindow
};

// Decides by the argument count and the exact text of each argument (the
// program name is not among `args`).
Command parse(std::span<const std::string> args);

// What `main` hands over once the command is known. Either part may be missing
// from a build; a missing part is a start failure, never a pretend success.
struct Runners {
  // Runs the acceptance suite: compact JSON report on success, message on failure.
  std::optional<std::string> (*acceptance)(const std::string& output_dir, std::string& error) = nullptr;
  // Starts the window and returns when it closes; false with a reason on failure.
  bool (*window)(const std::optional<std::string>& project, std::string& error) = nullptr;
};

// Acts on the command line and returns the process exit code (0, 1 or 2).
int run(std::span<const std::string> args, const Runners& runners, std::ostream& out, std::ostream& err);

} // namespace app::cli
