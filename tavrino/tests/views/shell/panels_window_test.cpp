// The workspace with the shell's panels (title bar, status bar, musical
// context, chord entry, progression and transport) drawn in the real window,
// saved as shell-panels-wide.png and shell-panels-narrow.png in the build folder.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>

#include <SDL2/SDL.h>
#include <gtest/gtest.h>
#include <imgui.h>
#include <png.h>

#include "app/shell/window.hpp"
#include "app/views/shell/slots.hpp"
#include "app/views/workspace.hpp"
#include "../../file_fakes.hpp"

namespace {

using fret::StringFret;

fret::Frets frets_of(std::initializer_list<int> values) {
  fret::Frets f{};
  std::size_t i = 0;
  for (int v : values) f[i++] = v < 0 ? StringFret::mute() : v == 0 ? StringFret::open() : StringFret::at(std::uint8_t(v));
  return f;
}

struct Fixture {
  engine::domain::Document document;
  std::vector<engine::search::Candidate> candidates;
  Fixture() {
    document.draft.chord = "C";
    document.draft.frets = frets_of({-1, 3, 2, 0, 1, 0});
    for (int i = 0; i < 3; ++i) {
      engine::domain::Step step;
      step.shape = document.draft;
      document.steps.push_back(step);
    }
    const fret::Frets shapes[] = {frets_of({-1, 3, 2, 0, 1, 0}), frets_of({-1, 3, 5, 5, 5, 3}),
                                  frets_of({8, 10, 10, 9, 8, 8}), frets_of({-1, -1, 10, 9, 8, 8}),
                                  frets_of({-1, 3, 2, 0, 1, 3})};
    for (const auto& f : shapes) {
      engine::search::Candidate c;
      c.label = "C";
      c.frets = f;
      c.pitch_classes.push_back(harmony::PitchClass::C);
      c.pitch_classes.push_back(harmony::PitchClass::E);
      c.pitch_classes.push_back(harmony::PitchClass::G);
      candidates.push_back(c);
    }
  }
};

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

bool save_png(const std::string& path, const std::vector<std::uint8_t>& rgba, int w, int h) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = static_cast<png_uint_32>(w);
  image.height = static_cast<png_uint_32>(h);
  image.format = PNG_FORMAT_RGBA;
  std::vector<std::uint8_t> opaque = rgba;
  for (std::size_t i = 3; i < opaque.size(); i += 4) opaque[i] = 255;
  const bool ok = png_image_write_to_file(&image, path.c_str(), 0, opaque.data(), 0, nullptr) != 0;
  png_image_free(&image);
  return ok;
}

TEST(ShellPanelsWindow, DrawsThePanelsWideAndNarrow) {
  if (std::system("command -v xvfb-run >/dev/null") != 0) GTEST_SKIP() << "no xvfb-run";
  if (!on_private_display()) return;
  app::test::TempDir home;
  setenv("XDG_CONFIG_HOME", (home.path / "config").c_str(), 1);
  setenv("XDG_DATA_HOME", (home.path / "data").c_str(), 1);
  Fixture fixture;
  app::ViewState view = app::ViewState::create();
  const auto token = std::make_shared<const app::DocumentToken>();
  struct Shot {
    int w, h;
    const char* name;
  } shots[] = {{1400, 900, "shell-panels-wide.png"}, {1000, 800, "shell-panels-narrow.png"}};
  std::size_t shot = 0;
  std::uint64_t shot_started = 0;
  std::vector<std::string> saved;
  std::vector<std::size_t> lit;
  app::ViewModel model;
  model.document = fixture.document;
  model.document.cursor = 1;
  model.document.steps[2].beats = 2;
  model.document.steps[2].performance[0] = engine::domain::StringAction::Tie;
  model.token = token;
  model.preferences_loaded = true;
  model.dirty = true;
  model.can_undo = true;
  model.status = "Ready";
  app::workspace::Slots slots;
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
  hooks.after_frame = [&](app::Host& host, std::uint64_t frames) {
    if (shot >= std::size(shots)) return;
    if (shot_started == 0) {
      SDL_SetWindowSize(SDL_GL_GetCurrentWindow(), shots[shot].w, shots[shot].h);
      shot_started = frames;
      return;
    }
    if (frames < shot_started + 6) return;
    int w = 0, h = 0;
    const auto pixels = app::shell::read_window_pixels(w, h);
    std::size_t bright = 0;
    for (std::size_t i = 0; i < pixels.size(); i += 4)
      if (pixels[i] > 150 || pixels[i + 1] > 150 || pixels[i + 2] > 150) ++bright;
    lit.push_back(bright);
    const std::string path = std::string(TAVRINO_BINARY_DIR "/tavrino/") + shots[shot].name;
    if (save_png(path, pixels, w, h)) saved.push_back(path);
    ++shot;
    shot_started = 0;
    if (shot == std::size(shots)) host.close();
  };
  const auto ran = app::shell::run_window(std::nullopt, hooks);
  ASSERT_TRUE(ran) << ran.error();
  EXPECT_EQ(saved.size(), 2u);
  for (std::size_t n : lit) EXPECT_GT(n, 1000u); // not blank
  unsetenv("XDG_CONFIG_HOME");
  unsetenv("XDG_DATA_HOME");
}

} // namespace
