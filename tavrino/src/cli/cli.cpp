/*
 * Turns the argument list into one command, carries it out and returns the process exit code.
 * `parse` goes by the number of arguments first and by exact flag text second; `run` reaches the
 * window and the acceptance suite only through the runners it is given. The exit code is 0 for
 * success, 1 when a runner fails or is absent, and 2 for refused arguments.
 */
#include "app/cli.hpp"

namespace app::cli {

Command parse(std::span<const std::string> args) {
  Command command;
  switch (args.size()) {
  case 0:
    command.action = Action::StartWindow;
    break;
  case 1:
    if (args[0] == "--help") {
      command.action = Action::PrintUsage;
    } else if (args[0] == "--version") {
      command.action = Action::PrintVersion;
    } else if (!args[0].empty() && args[0].front() == '-') {
      // A lone argument with a leading dash counts as an unknown flag, so a project file named
      // that way opens only through `--project`.
      command.action = Action::Refuse;
    } else {
      command.action = Action::StartWindow;
      command.project = args[0];
    }
    break;
  case 2:
    if (args[0] == "--project") {
      command.action = Action::StartWindow;
      command.project = args[1];
    }
    break;
  case 3:
    if (args[0] == "--acceptance-smoke" && args[1] == "--output-dir") {
      command.action = Action::RunAcceptance;
      command.output_dir = args[2];
    }
    break;
  default:
    break;
  }
  return command;
}

int run(std::span<const std::string> args, const Runners& runners, std::ostream& out, std::ostream& err) {
  const Command command = parse(args);
  switch (command.action) {
  case Action::PrintUsage:
    out << kUsageText << std::flush;
    return 0;
  case Action::PrintVersion:
    out << kVersionLine << std::flush;
    return 0;
  case Action::Refuse:
    err << kUnknownArguments << std::flush;
    return 2;
  case Action::RunAcceptance: {
    std::string error = "the acceptance suite is not part of this build";
    if (runners.acceptance) {
      if (auto report = runners.acceptance(command.output_dir, error)) {
        out << *report << '\n' << std::flush;
        return 0;
      }
    }
    err << "Tavrino acceptance smoke: " << error << '\n' << std::flush;
    return 1;
  }
  case Action::StartWindow: {
    // This text stands when no runner is set; a failing runner can overwrite it.
    std::string error = "the window is not part of this build";
    if (runners.window && runners.window(command.project, error)) return 0;
    err << "Tavrino could not start: " << error << '\n' << std::flush;
    return 1;
  }
  }
  return 2;
}

} // namespace app::cli
