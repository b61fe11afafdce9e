// The two comparison dialogs drawn in the real window from the engine's own
// page and arrangement, saved as PNG files in the build folder.
#include <png.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>
#include <imgui.h>

#include "app/shell/host.hpp"
#include "app/shell/window.hpp"
#include "app/state/audio.hpp"
#include "app/views/panels/recommendations/harmony.hpp"
#include "app/views/phrase/comparison.hpp"
#include "engine/service/recommendations/page.hpp"
#include "file_fakes.hpp"

namespace {

namespace domain = engine::domain;

// Runs this test again on an Xvfb display of its own; true in that copy.
bool on_private_display() {
  if (std::getenv("TAVRINO_PRIVATE_DISPLAY") != nullptr) return true;
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string filter = std::string(info->test_suite_name()) + "." + info->name();
  app::test::TempDir dir;
  const std::string log = (dir.path / "log").string();
  const std::string command = "xvfb-run -a -s '-screen 0 1600x1000x24' env TAVRINO_PRIVATE_DISPLAY=1 /proc/" +
                              std::to_string(::getpid()) + "/exe --gtest_filter=" + filter + " >" + log + " 2>&1";
  const int status = std::system(command.c_str());
  std::ifstream in(log);
  const std::string output((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "on its own display:\n" << output;
  return false;
}

fret::Frets frets_of(std::array<int, 6> f) {
  fret::Frets out{};
  for (std::size_t s = 0; s < 6; ++s)
    out[s] = f[s] < 0    ? fret::StringFret::mute()
             : f[s] == 0 ? fret::StringFret::open()
                         : fret::StringFret::at(static_cast<std::uint8_t>(f[s]));
  return out;
}

// C major, C - Am - F - G, step 2 selected: insert after step 2.
domain::Document fixture() {
  domain::Document doc;
  for (auto [chord, f] : {std::pair{"C", std::array{-1, 3, 2, 0, 1, 0}}, std::pair{"Am", std::array{-1, 0, 2, 2, 1, 0}},
                          std::pair{"F", std::array{1, 3, 3, 2, 1, 1}}, std::pair{"G", std::array{3, 2, 0, 0, 0, 3}}}) {
    domain::Step step;
    step.shape = domain::Shape{std::string(chord), frets_of(f), std::nullopt};
    doc.steps.push_back(step);
  }
  doc.select_step(1);
  return doc;
}

// Draws `draw` for a few frames and saves the window; the count of pixels
// that differ from the clear colour.
std::size_t capture(const std::function<void()>& draw, const char* file) {
  std::size_t lit = 0;
  app::shell::RunHooks hooks;
  hooks.draw = draw;
  hooks.after_frame = [&](app::Host& host, std::uint64_t frames) {
    if (frames < 4) {
      host.repaint_hook()();
      return;
    }
    int w = 0, h = 0;
    std::vector<std::uint8_t> pixels = app::shell::read_window_pixels(w, h);
    for (std::size_t i = 0; i < pixels.size(); i += 4) {
      if (pixels[i] > 40 || pixels[i + 1] > 40 || pixels[i + 2] > 40) ++lit;
      pixels[i + 3] = 255;
    }
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    image.width = static_cast<png_uint_32>(w);
    image.height = static_cast<png_uint_32>(h);
    image.format = PNG_FORMAT_RGBA;
    EXPECT_NE(png_image_write_to_file(&image, file, 0, pixels.data(), 0, nullptr), 0);
    host.close();
  };
  const auto ran = app::shell::run_window(std::nullopt, hooks);
  EXPECT_TRUE(ran) << (ran ? "" : ran.error());
  return lit;
}

TEST(DialogScreenshots, HarmonyInContextAndCompareFingerings) {
  if (std::system("command -v xvfb-run >/dev/null") != 0) GTEST_SKIP() << "no xvfb-run";
  if (!on_private_display()) return;
  app::test::TempDir home;
  setenv("XDG_CONFIG_HOME", (home.path / "config").c_str(), 1);
  setenv("XDG_DATA_HOME", (home.path / "data").c_str(), 1);

  const domain::Document doc = fixture();
  ASSERT_EQ(doc.steps.size(), 4u);
  app::ViewState view;
  view.harmony_open = true;
  const auto page = engine::recommendations::build_page_now(
      doc, app::views::harmony_view::engine_query(view.harmony_query), view.search_options);
  ASSERT_TRUE(page) << page.error();
  ASSERT_FALSE(page->entries.empty());
  for (std::size_t i = 0; i < page->entries.size(); ++i)
    if (page->entries[i].realization && !view.harmony_selection) view.harmony_selection = i;
  std::vector<app::Intent> intents;
  const app::views::harmony_view::ShowInputs harmony{&doc, &*page, nullptr, false};
  EXPECT_GT(capture([&] { app::views::harmony_view::show(ImGui::GetCurrentContext(), harmony, view, intents); },
                    TAVRINO_BINARY_DIR "/harmony-in-context.png"),
            10000u);

  auto never = [] { return false; };
  const auto arrangement = engine::search::run::arrange_phrase(doc, view.search_options, false, fret::CancelCheck(never));
  ASSERT_TRUE(arrangement) << arrangement.error();
  const app::views::phrase_comparison::ShowInputs compare{&*arrangement, app::PlaybackScope::WholeProgression,
                                                          app::kAudioUnavailable, std::nullopt};
  EXPECT_GT(capture([&] { app::views::phrase_comparison::show(ImGui::GetCurrentContext(), compare, intents); },
                    TAVRINO_BINARY_DIR "/compare-fingerings.png"),
            10000u);
  EXPECT_TRUE(intents.empty());
  unsetenv("XDG_CONFIG_HOME");
  unsetenv("XDG_DATA_HOME");
}

} // namespace
