// Renders the personal-shapes, shape-transformation, settings, about and
// export dialogs in the real window and saves each frame as a PNG beside the tests.
#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <imgui.h>

#include "app/platform/host.hpp"
#include "app/shell/window.hpp"
#include "app/views/authoring/personal_shapes.hpp"
#include "app/views/authoring/transformation.hpp"
#include "app/views/export/dialog.hpp"
#include "app/views/shell/about.hpp"
#include "app/views/shell/settings.hpp"
#include "file_fakes.hpp"
#include "support/window_shots.hpp"
#include "kit/layer.hpp"

namespace {

using wintest::chunk;
using wintest::put32;

// An RGB PNG with stored (uncompressed) deflate blocks; returns the number of
// distinct colours, so a blank frame shows.
std::size_t save_png(const std::string& path, const std::vector<std::uint8_t>& rgba, int w, int h) {
  std::vector<unsigned char> raw;
  std::set<std::uint32_t> colours;
  for (int y = 0; y < h; ++y) {
    // PNG puts a filter byte before each row of pixels; 0 leaves the row unfiltered.
    raw.push_back(0);
    for (int x = 0; x < w; ++x) {
      const std::size_t i = (static_cast<std::size_t>(y) * w + x) * 4;
      raw.insert(raw.end(), {rgba[i], rgba[i + 1], rgba[i + 2]});
      // Red, green and blue are packed into one key, so pixels that differ only in alpha count as
      // one colour.
      colours.insert(rgba[i] | (rgba[i + 1] << 8) | (rgba[i + 2] << 16));
    }
  }
  // The zlib header announces deflate data without a preset dictionary. Read as one number, 0x7801
  // is 30721 = 31 * 991, and zlib requires a multiple of 31.
  std::vector<unsigned char> z{0x78, 0x01};
  // These are the two sums of Adler-32, taken over the uncompressed bytes. b adds the already
  // updated a, so the order in the loop matters: a single 0 byte gives a = 1 and b = 1.
  std::uint32_t a = 1, b = 0;
  for (unsigned char c : raw) {
    a = (a + c) % 65521;
    b = (b + a) % 65521;
  }
  // A stored block has a 16-bit length, so it holds at most 65535 bytes. The test for pos == 0
  // lets empty data still produce one final block, and the break below then ends the loop.
  for (std::size_t pos = 0; pos < raw.size() || pos == 0;) {
    const std::size_t n = std::min<std::size_t>(65535, raw.size() - pos);
    // The first byte of a block is 1 for the last block and 0 otherwise: 100000 bytes become 65535
    // with 0, then 34465 with 1.
    z.push_back(pos + n == raw.size() ? 1 : 0);
    // The length goes low byte first, followed by its complement: 34465 is 0x86A1 and gives A1 86
    // 5E 79.
    z.insert(z.end(), {static_cast<unsigned char>(n), static_cast<unsigned char>(n >> 8),
                       static_cast<unsigned char>(~n), static_cast<unsigned char>(~n >> 8)});
    z.insert(z.end(), raw.begin() + static_cast<std::ptrdiff_t>(pos), raw.begin() + static_cast<std::ptrdiff_t>(pos + n));
    pos += n;
    if (n == 0) break;
  }
  put32(z, (b << 16) | a);
  std::vector<unsigned char> png{0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  std::vector<unsigned char> header;
  put32(header, static_cast<std::uint32_t>(w));
  put32(header, static_cast<std::uint32_t>(h));
  // Eight bits per channel, colour type 2 for RGB without alpha, then the standard compression and
  // filter methods and no interlacing.
  header.insert(header.end(), {8, 2, 0, 0, 0});
  chunk(png, "IHDR", header);
  chunk(png, "IDAT", z);
  chunk(png, "IEND", {});
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(png.data()),
                                              static_cast<std::streamsize>(png.size()));
  return colours.size();
}

engine::domain::Document sample_document() {
  using fret::StringFret;
  engine::domain::Document d;
  // The strings run from 6 to 1, which makes this x32010, an open C.
  d.draft.frets = fret::Frets{StringFret::mute(), StringFret::at(3), StringFret::at(2), StringFret::open(),
                              StringFret::at(1), StringFret::open()};
  // The extended document is the return value, so it must be assigned back; the dereference relies
  // on the append having succeeded.
  d = *d.append_chord_step();
  engine::domain::SavedShape saved;
  saved.id = 1;
  saved.name = "Open C";
  saved.shape = d.draft;
  saved.tuning = d.tuning;
  d.library.push_back(saved);
  // The same object is reused, so the second entry keeps the shape and tuning of the first and
  // differs in id, name, custom tuning and capo.
  saved.id = 2;
  saved.name = "Drop D shape";
  saved.custom_tuning = fret::OpenPitches{38, 45, 50, 55, 59, 64};
  saved.capo = 2;
  d.library.push_back(saved);
  return d;
}

TEST(DialogScreenshots, EachDialogRendersInTheWindow) {
  if (std::system("command -v Xvfb >/dev/null") != 0) GTEST_SKIP() << "no Xvfb";
  if (!wintest::on_private_display()) return;
  const wintest::TempHome home;

  const engine::domain::Document document = sample_document();
  engine::domain::Document transposed = document;
  transposed.library.clear();
  app::ViewState view = app::ViewState::create();
  view.personal_shape_name = "My C";
  view.transformation = {app::TransformationMode::Transpose, 2};
  app::transformation::Cache cache;
  std::vector<app::Intent> intents;
  constexpr std::array<const char*, 5> kNames{"personal-shapes", "shape-transformation", "settings", "about",
                                              "export-dialog"};
  // Each dialog shows for a third of a second of frame time, so that the modals'
  // entrance motion has finished when the frame is read back.
  constexpr double kSecondsEach = 0.35;
  // The counts start at 0, so a dialog whose frame could not be read fails the colour check at the
  // end.
  std::array<std::size_t, 5> colours{};
  std::optional<double> start;
  std::size_t which = 0;
  ImTextureID mark = nullptr;

  app::shell::RunHooks hooks;
  hooks.draw = [&] {
    // The flags are set anew from which in each frame, so exactly one dialog is open until which
    // reaches 5, and advancing it closes one and opens the next.
    view.personal_shapes_open = which == 0;
    view.transformation_open = which == 1;
    view.settings_open = which == 2;
    view.about_open = which == 3;
    view.export_dialog.open = which == 4;
    ImGui::SetNextWindowPos({40, 60}, ImGuiCond_Always);
    app::personal_shapes::show(view, document, intents);
    ImGui::SetNextWindowPos({40, 60}, ImGuiCond_Always);
    app::transformation::show(view, cache, transposed, intents);
    app::settings::show(view, {true, false, std::nullopt}, app::settings::AudioDevices{}, intents);
    app::about::show(view, mark);
    app::export_view::show(ImGui::GetCurrentContext(), view.export_dialog, document, false, intents);
    // Asks for a further frame each time, so that the clock can reach kSecondsEach without any
    // input arriving.
    kit::request_repaint();
  };
  hooks.after_frame = [&](app::Host& host, std::uint64_t) {
    // The host is at hand only in this hook, so the first frame is drawn with a null mark. The
    // about dialog comes fourth and has the texture by then.
    if (mark == nullptr)
      mark = host.create_texture("about-emblem", app::about::emblem_image(36.0f, 2.0f, app::about::accent(true)));
    const double now = ImGui::GetTime();
    if (!start) start = now;
    if (now - *start < kSecondsEach || which >= kNames.size()) return;
    int w = 0, h = 0;
    const auto pixels = app::shell::read_window_pixels(w, h);
    if (!pixels.empty())
      colours[which] = save_png(std::string(TAVRINO_BINARY_DIR "/tavrino/") + kNames[which] + ".png", pixels, w, h);
    // The next dialog takes its start time from its own first frame, not from this one.
    start.reset();
    if (++which >= kNames.size()) {
      // The texture is released through the host before the host is told to close.
      host.destroy_texture(mark);
      mark = nullptr;
      host.close();
    }
  };
  const auto ran = app::shell::run_window(std::nullopt, hooks);
  ASSERT_TRUE(ran) << ran.error();
  for (std::size_t i = 0; i < kNames.size(); ++i) EXPECT_GT(colours[i], 16u) << kNames[i];
}

} // namespace
