// The workspace with the shell's panels (title bar, status bar, musical
// context, chord entry, progression and transport) drawn in the real window,
// saved as shell-panels-wide.png and shell-panels-narrow.png in the build folder.
#include <cstdlib>

#include <gtest/gtest.h>
#include <imgui.h>

#include "app/shell/window.hpp"
#include "app/views/shell/slots.hpp"
#include "app/views/workspace.hpp"
#include "file_fakes.hpp"
#include "support/window_shots.hpp"
#include "../view_fixtures.hpp"

namespace {

TEST(ShellPanelsWindow, DrawsThePanelsWideAndNarrow) {
  if (std::system("command -v Xvfb >/dev/null") != 0) GTEST_SKIP() << "no Xvfb";
  if (!wintest::on_private_display()) return;
  const wintest::TempHome home;
  viewtest::SmallProject fixture;
  app::ViewState view = app::ViewState::create();
  const auto token = std::make_shared<const app::DocumentToken>();
  // The same panels are drawn at two window sizes; each shot has its own file name, so the narrow
  // one does not overwrite the wide one.
  const wintest::Shot shots[] = {{1400, 900, "shell-panels-wide.png"}, {1000, 800, "shell-panels-narrow.png"}};
  std::vector<std::string> saved;
  std::vector<std::size_t> lit;
  app::ViewModel model;
  model.document = fixture.document;
  model.document.cursor = 1;
  model.document.steps[2].beats = 2;
  // Index 0 is string 6, so the third step has a tie on its lowest string and, with 2 beats, a
  // length of its own.
  model.document.steps[2].performance[0] = engine::domain::StringAction::Tie;
  model.token = token;
  model.preferences_loaded = true;
  model.dirty = true;
  model.can_undo = true;
  model.status = "Ready";
  app::workspace::Slots slots;
  // The slots are filled once, after the model is complete, and then serve all frames. Model,
  // slots and view are locals declared before the window runs, so they outlive the hooks that
  // refer to them.
  app::shell_views::fill(slots, model);
  app::shell::RunHooks hooks;
  hooks.draw = [&] {
    app::workspace::Input in;
    in.ready = true;
    in.document = &model.document;
    in.token = token;
    in.shape_candidates = fixture.candidates;
    in.status = "Ready";
    (void)app::workspace::show(in, view, slots);
  };
  hooks.after_frame = wintest::shot_series(shots, saved, lit);
  const auto ran = app::shell::run_window(std::nullopt, hooks);
  ASSERT_TRUE(ran) << ran.error();
  // The loop below would pass on an empty list, so this count is what shows that both shots were
  // saved.
  EXPECT_EQ(saved.size(), 2u);
  for (std::size_t n : lit) EXPECT_GT(n, 1000u); // not blank
}

} // namespace
