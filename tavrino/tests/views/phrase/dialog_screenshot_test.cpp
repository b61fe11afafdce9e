// The two comparison dialogs drawn in the real window from the engine's own
// page and arrangement, saved as PNG files in the build folder.
#include <cstdlib>

#include <gtest/gtest.h>
#include <imgui.h>

#include "app/platform/host.hpp"
#include "app/shell/window.hpp"
#include "app/state/audio.hpp"
#include "app/views/panels/recommendations/harmony.hpp"
#include "app/views/phrase/comparison.hpp"
#include "engine/service/recommendations/page.hpp"
#include "file_fakes.hpp"
#include "support/window_shots.hpp"
#include "views/view_fixtures.hpp"

namespace {

namespace domain = engine::domain;

// C major, C - Am - F - G, step 2 selected: insert after step 2.
domain::Document fixture() {
  domain::Document doc = viewtest::c_am_f_g();
  doc.select_step(1);
  return doc;
}

// Draws `draw` for a few frames and saves the window; the count of pixels
// that differ from the clear colour.
std::size_t capture(const std::function<void()>& draw, const char* file) {
  std::size_t lit = 0;
  app::shell::RunHooks hooks;
  hooks.draw = draw;
  // The first frames only request another repaint, so drawing continues without input and the
  // layout can settle. From the fourth frame on the pixels are read, the image is saved and the
  // window is closed, which lets run_window return.
  hooks.after_frame = [&](app::Host& host, std::uint64_t frames) {
    if (frames < 4) {
      host.repaint_hook()();
      return;
    }
    int w = 0, h = 0;
    const std::vector<std::uint8_t> pixels = app::shell::read_window_pixels(w, h);
    // Pixels take four bytes each and the last one is ignored. A pixel counts as lit when at least
    // one colour channel exceeds 40, so {41, 0, 0} counts and {40, 40, 40} does not.
    for (std::size_t i = 0; i < pixels.size(); i += 4)
      if (pixels[i] > 40 || pixels[i + 1] > 40 || pixels[i + 2] > 40) ++lit;
    EXPECT_TRUE(wintest::save_png(file, pixels, w, h));
    host.close();
  };
  const auto ran = app::shell::run_window(std::nullopt, hooks);
  EXPECT_TRUE(ran) << (ran ? "" : ran.error());
  return lit;
}

TEST(DialogScreenshots, HarmonyInContextAndCompareFingerings) {
  if (std::system("command -v Xvfb >/dev/null") != 0) GTEST_SKIP() << "no Xvfb";
  // When this returns false the test ends here without checking anything, so the window is never
  // opened in that process.
  if (!wintest::on_private_display()) return;
  const wintest::TempHome home;

  const domain::Document doc = fixture();
  ASSERT_EQ(doc.steps.size(), 4u);
  app::ViewState view;
  view.harmony_open = true;
  const auto page = engine::recommendations::build_page_now(
      doc, app::views::harmony_view::engine_query(view.harmony_query), view.search_options);
  ASSERT_TRUE(page) << page.error();
  ASSERT_FALSE(page->entries.empty());
  // The selection is set once, at the first entry that has a realization; the second condition
  // stops later entries from replacing it.
  for (std::size_t i = 0; i < page->entries.size(); ++i)
    if (page->entries[i].realization && !view.harmony_selection) view.harmony_selection = i;
  std::vector<app::Intent> intents;
  const app::views::harmony_view::ShowInputs harmony{&doc, &*page, nullptr, false};
  // Requiring more than 10000 lit pixels catches a blank or nearly blank window, but says nothing
  // about whether the content is right.
  EXPECT_GT(capture([&] { app::views::harmony_view::show(ImGui::GetCurrentContext(), harmony, view, intents); },
                    TAVRINO_BINARY_DIR "/harmony-in-context.png"),
            10000u);

  // The search gets a cancel check that always answers false, so it is not stopped through it.
  auto never = [] { return false; };
  const auto arrangement = engine::search::run::arrange_phrase(doc, view.search_options, false, fret::CancelCheck(never));
  ASSERT_TRUE(arrangement) << arrangement.error();
  const app::views::phrase_comparison::ShowInputs compare{&*arrangement, app::PlaybackScope::WholeProgression,
                                                          "No audio output device", std::nullopt};
  EXPECT_GT(capture([&] { app::views::phrase_comparison::show(ImGui::GetCurrentContext(), compare, intents); },
                    TAVRINO_BINARY_DIR "/compare-fingerings.png"),
            10000u);
  // Both dialogs write to the same list, so this covers the two captures together: drawing without
  // input must request nothing.
  EXPECT_TRUE(intents.empty());
}

} // namespace
