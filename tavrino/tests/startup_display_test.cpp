// Starting the program where no window can be shown says what is missing.
#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

#include "app/shell/window.hpp"

namespace {

// Both tests compare with this whole text, so the function's result and the program's output are
// held to the same wording.
constexpr const char* kNoDisplay =
    "no graphical display was found (DISPLAY and WAYLAND_DISPLAY are not set); start Tavrino in a desktop session, "
    "or set DISPLAY to a running X server";

TEST(StartupDisplay, MissingOnlyWhenNothingNamesADisplay) {
  // An empty variable counts as unset, and a named video driver is enough on its own, without
  // either display variable.
  const struct {
    const char *display, *wayland, *driver;
    bool missing;
  } cases[] = {
      {nullptr, nullptr, nullptr, true}, {"", "", nullptr, true},      {":0", nullptr, nullptr, false},
      {nullptr, "wayland-0", nullptr, false}, {nullptr, nullptr, "x11", false},
  };
  for (const auto& c : cases) {
    const auto missing = app::shell::missing_display(c.display, c.wayland, c.driver);
    EXPECT_EQ(missing.has_value(), c.missing) << (c.display ? c.display : "-") << (c.wayland ? c.wayland : "-");
    if (missing) {
      EXPECT_EQ(*missing, kNoDisplay);
    }
  }
}

// The code stays -1 unless the command exited normally, so it cannot pass for an exit status.
struct Outcome {
  int code = -1;
  std::string err;
};

// Runs the program through the shell without the inherited display variables. The assignments in
// env come after the removals, so "DISPLAY=:987" still takes effect.
Outcome run_program(const std::string& env) {
  // The process ID in the name keeps test processes that run at the same time from sharing the
  // file.
  const std::string err_path = ::testing::TempDir() + "/startup_display_" + std::to_string(::getpid()) + ".err";
  const std::string command = "env -u DISPLAY -u WAYLAND_DISPLAY -u SDL_VIDEODRIVER " + env + " '" TAVRINO_EXECUTABLE
                              "' >/dev/null 2>'" + err_path + "' </dev/null";
  const int status = std::system(command.c_str());
  std::ifstream in(err_path);
  Outcome r;
  r.err.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  if (WIFEXITED(status)) r.code = WEXITSTATUS(status);
  std::remove(err_path.c_str());
  return r;
}

TEST(StartupDisplay, ProgramNamesTheMissingDisplayAndExits1) {
  const Outcome none = run_program("");
  EXPECT_EQ(none.code, 1);
  EXPECT_EQ(none.err, std::string("Tavrino could not start: ") + kNoDisplay + "\n");

  // A display that is named but does not answer is named in the message.
  const Outcome absent = run_program("DISPLAY=:987");
  EXPECT_EQ(absent.code, 1);
  // Only the beginning is compared; the reason after the last colon is left open.
  EXPECT_EQ(absent.err.rfind("Tavrino could not start: the graphical display could not be opened (DISPLAY=:987): ", 0),
            0u)
      << absent.err;
}

} // namespace
