#include <iostream>
#include <string>
#include <vector>

#include "app/cli.hpp"
#include "app/shell/window.hpp"

namespace {

bool open_window(const std::optional<std::string>& project, std::string& error) {
  auto ran = app::shell::run_window(project);
  if (!ran) error = std::move(ran.error());
  return ran.has_value();
}

} // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  app::cli::Runners runners{};
  runners.window = open_window;
  return app::cli::run(args, runners, std::cout, std::cerr);
}
