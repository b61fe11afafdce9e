// Starts the updater's automatic check against the server named on the
// command line (trusting only the roots in the named file), says "checking"
// on its standard output, and closes as soon as its standard input ends,
// while the check still waits for the server. Exits 0. Its network limits
// are ten minutes, so that no limit of the check can end it while a test
// waits for the close.
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <unistd.h>

#include "harness.hpp"
#include "update/ui/dialog.hpp"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fputs("usage: update-kit_close_probe BASE ROOTS.pem\n", stderr);
    return 2;
  }
  std::ifstream roots_file(argv[2]);
  std::string roots((std::istreambuf_iterator<char>(roots_file)), std::istreambuf_iterator<char>());

  kit::test::Harness harness;
  update::update_dialog::Environment environment;
  environment.settings.service_base = environment.settings.download_base = argv[1];
  environment.settings.trusted_roots = roots;
  environment.settings.connect_timeout = environment.settings.read_timeout = environment.settings.feed_timeout =
      std::chrono::minutes(10);
  environment.now = [] { return std::uint64_t{1'000'000}; };
  update::update_dialog::configure(harness.ctx(), std::move(environment));
  harness.frame([&] { update::update_dialog::show(harness.ctx(), "tavrino", "0.2.2"); });

  std::puts("checking");
  std::fflush(stdout);
  char c = 0;
  while (::read(STDIN_FILENO, &c, 1) > 0) {
  }
  update::update_dialog::close(harness.ctx());
  return 0;
}
