// The workspace drawn in the real window with a small project, saved as
// workspace-wide.png and workspace-narrow.png in the build folder.
#include <cstdlib>

#include <gtest/gtest.h>
#include <imgui.h>

#include "app/shell/window.hpp"
#include "app/views/workspace.hpp"
#include "file_fakes.hpp"
#include "support/window_shots.hpp"
#include "views/view_fixtures.hpp"

namespace {

TEST(WorkspaceWindow, DrawsTheFixtureWideAndNarrow) {
  // A nonzero status means the shell found no Xvfb, and the test is then skipped rather than
  // failed.
  if (std::system("command -v Xvfb >/dev/null") != 0) GTEST_SKIP() << "no Xvfb";
  if (!wintest::on_private_display()) return;
  app::test::TempDir home;
  // Set before the window runs, so that configuration and data go to the temporary folder and not
  // to the user's own. `home` lives until the test ends.
  setenv("XDG_CONFIG_HOME", (home.path / "config").c_str(), 1);
  setenv("XDG_DATA_HOME", (home.path / "data").c_str(), 1);
  viewtest::SmallProject fixture;
  app::ViewState view = app::ViewState::create();
  const auto token = std::make_shared<const app::DocumentToken>();
  const wintest::Shot shots[] = {{1400, 900, "workspace-wide.png"}, {1000, 800, "workspace-narrow.png"}};
  std::vector<std::string> saved;
  std::vector<std::size_t> lit;
  app::shell::RunHooks hooks;
  // `Input` is built anew for each frame, while `view` carries its state from one frame to the
  // next. Everything is captured by reference and so has to outlive `run_window`.
  hooks.draw = [&] {
    app::workspace::Input in;
    in.ready = true;
    in.document = &fixture.document;
    in.token = token;
    in.shape_candidates = fixture.candidates;
    in.status = "Ready";
    (void)app::workspace::show(in, view, {});
  };
  hooks.after_frame = wintest::shot_series(shots, saved, lit);
  const auto ran = app::shell::run_window(std::nullopt, hooks);
  ASSERT_TRUE(ran) << ran.error();
  // The loop below checks nothing when `lit` is empty, so this count is what shows that both sizes
  // were saved.
  EXPECT_EQ(saved.size(), 2u);
  for (std::size_t n : lit) EXPECT_GT(n, 1000u); // not blank
  unsetenv("XDG_CONFIG_HOME");
  unsetenv("XDG_DATA_HOME");
}

} // namespace
