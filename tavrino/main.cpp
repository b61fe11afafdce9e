/*
 * Collects the process arguments and hands them, with two callbacks, to the command-line layer,
 * whose result becomes the exit code. Both callbacks report failure alike: a message goes into
 * `error` and the return value is false or empty.
 */
#include <iostream>
#include <string>
#include <vector>

#include "app/cli.hpp"
#include "app/shell/window.hpp"
#include "engine/service/acceptance/runner.hpp"
#include "json/value.hpp"

namespace {

bool open_window(const std::optional<std::string>& project, std::string& error) {
  auto ran = app::shell::run_window(project);
  if (!ran) error = std::move(ran.error());
  return ran.has_value();
}

std::optional<std::string> run_acceptance(const std::string& output_dir, std::string& error) {
  auto report = engine::acceptance::run_smoke_suite(output_dir);
  if (!report) {
    error = std::move(report.error());
    return std::nullopt;
  }
  return json::to_compact(*report);
}

} // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args;
  // Starts at 1 because argv[0] is the program's name.
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  app::cli::Runners runners{};
  runners.window = open_window;
  runners.acceptance = run_acceptance;
  return app::cli::run(args, runners, std::cout, std::cerr);
}
