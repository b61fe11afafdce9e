// The three editors drawn in the real window, saved as PNG pictures in the
// build folder for looking at by hand.
#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include "app/platform/host.hpp"
#include "app/shell/window.hpp"
#include "app/views/authoring/editors.hpp"
#include "file_fakes.hpp"
#include "support/window_shots.hpp"

namespace {

using wintest::chunk;
using wintest::put32;

// An RGBA picture as PNG with stored (uncompressed) deflate blocks.
bool write_png(const std::string& path, const std::vector<std::uint8_t>& rgba, int w, int h) {
  // PNG wants a filter byte before each row, and 0 means unfiltered. The data is h * (1 + 4 * w)
  // bytes: 240200 for a 300 by 200 picture.
  std::vector<std::uint8_t> raw;
  for (int y = 0; y < h; ++y) {
    raw.push_back(0);
    raw.insert(raw.end(), rgba.begin() + static_cast<std::ptrdiff_t>(y) * w * 4,
               rgba.begin() + static_cast<std::ptrdiff_t>(y + 1) * w * 4);
  }
  std::vector<std::uint8_t> z{0x78, 0x01};
  // The second condition lets empty input through once, because a deflate stream needs a final
  // block. The break below then ends the loop, as an advance of 0 would repeat it forever.
  for (std::size_t at = 0; at < raw.size() || at == 0;) {
    // A stored block holds its length in 16 bits, so 240200 bytes become three blocks of 65535 and
    // one of 43595.
    const std::size_t n = std::min<std::size_t>(65535, raw.size() - at);
    // The lowest bit marks the last block; the zero bits above it select the stored type.
    z.push_back(at + n >= raw.size() ? 1 : 0);
    // Length goes low byte first, followed by its complement: 43595 is 0xAA4B and is written 4B AA
    // B4 55.
    z.push_back(static_cast<std::uint8_t>(n));
    z.push_back(static_cast<std::uint8_t>(n >> 8));
    z.push_back(static_cast<std::uint8_t>(~n));
    z.push_back(static_cast<std::uint8_t>(~n >> 8));
    z.insert(z.end(), raw.begin() + static_cast<std::ptrdiff_t>(at), raw.begin() + static_cast<std::ptrdiff_t>(at + n));
    at += n;
    if (n == 0) break;
  }
  // Adler-32 over the unpacked bytes, not over the blocks. Reducing at each step keeps both sums
  // small enough for the shift that joins them.
  std::uint32_t a = 1, b = 0;
  for (const std::uint8_t c : raw) {
    a = (a + c) % 65521;
    b = (b + a) % 65521;
  }
  put32(z, (b << 16) | a);
  std::vector<std::uint8_t> png{0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  std::vector<std::uint8_t> ihdr;
  put32(ihdr, static_cast<std::uint32_t>(w));
  put32(ihdr, static_cast<std::uint32_t>(h));
  // Eight bits per channel, colour type 6 for RGBA, then default compression and filtering and no
  // interlacing.
  ihdr.insert(ihdr.end(), {8, 6, 0, 0, 0});
  chunk(png, "IHDR", ihdr);
  chunk(png, "IDAT", z);
  chunk(png, "IEND", {});
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(png.data()), static_cast<std::streamsize>(png.size()));
  // False when the file could not be opened, which the test reports through its saved flags.
  return static_cast<bool>(out);
}

TEST(AuthoringPictures, EditorsInTheWindow) {
  if (std::system("command -v Xvfb >/dev/null") != 0) GTEST_SKIP() << "no Xvfb";
  if (!wintest::on_private_display()) return;
  // Named so that it lives until the test ends; an unnamed temporary would be destroyed at once.
  const wintest::TempHome home;

  using fret::StringFret;
  engine::domain::Document d;
  d.draft.chord = "F";
  d.draft.frets = fret::Frets{StringFret::at(1), StringFret::at(3), StringFret::at(3),
                              StringFret::at(2), StringFret::at(1), StringFret::at(1)};
  // Worked out from the frets, so they have to be assigned first.
  d.draft.authored_fingering = app::authoring::suggested_hand(*d.draft.frets);
  d.draft_intent.bass = harmony::PitchClass::F;
  const auto session = std::make_shared<const app::DocumentToken>();
  app::authoring::AuthoringEditors editors;
  editors.intent.load(d, session);
  editors.tuning.load(d, session);
  editors.hand.load(d, session);
  std::vector<app::Intent> intents;

  const char* names[] = {"voicing-intent.png", "custom-tuning.png", "hand-editor.png"};
  // Dear ImGui takes the id from "###" on, so the lookup does not depend on the visible title. The
  // order must match names and the numbers tested in draw.
  const char* windows[] = {"###voicing-intent", "###custom-tuning", "###authored-hand-editor"};
  // Index of the editor being pictured, shared by both hooks. It reaches 3 when all are done, so
  // it must be checked before it indexes the arrays.
  int shown = 0;
  ImRect rect;
  std::array<bool, 3> saved{};
  app::shell::RunHooks hooks;
  hooks.draw = [&] {
    if (shown > 2) return;
    ImGui::SetNextWindowPos(ImVec2(40, 40));
    ImGuiContext* ctx = ImGui::GetCurrentContext();
    if (shown == 0) app::authoring::show_intent(ctx, editors.intent, d, session, intents);
    if (shown == 1) app::authoring::show_tuning(ctx, editors.tuning, d, session, intents);
    if (shown == 2) app::authoring::show_hand(ctx, editors.hand, d, session, intents);
    // Refreshed on each drawn frame, so the crop follows the window as it settles to its size.
    if (ImGuiWindow* w = ImGui::FindWindowByName(windows[shown])) rect = w->Rect();
  };
  std::uint64_t since = 0;
  hooks.after_frame = [&](app::Host& host, std::uint64_t frames) {
    kit::request_repaint(host.context());  // the pictures are taken some frames apart
    // Zero means counting has not begun. If the first count seen is 1, the pictures are taken at
    // frames 5, 9 and 13, which gives each editor several frames to lay itself out.
    if (since == 0) since = frames;
    if (frames - since >= 4 && shown <= 2) {
      int w = 0, h = 0;
      const auto pixels = app::shell::read_window_pixels(w, h);
      // Keeps the crop inside the pixels read. The far edges are clamped from x0 and y0 up, so
      // width and height cannot be negative.
      const int x0 = std::clamp(static_cast<int>(rect.Min.x), 0, w), y0 = std::clamp(static_cast<int>(rect.Min.y), 0, h);
      const int x1 = std::clamp(static_cast<int>(rect.Max.x), x0, w), y1 = std::clamp(static_cast<int>(rect.Max.y), y0, h);
      std::vector<std::uint8_t> crop;
      std::size_t lit = 0;
      for (int y = y0; y < y1; ++y)
        for (int x = x0; x < x1; ++x) {
          // Rows follow each other with four bytes a pixel: at w = 1000, the pixel (40, 40) starts
          // at byte 160160. Alpha is written as 255 to keep the saved picture opaque.
          const std::size_t at = (static_cast<std::size_t>(y) * w + x) * 4;
          crop.insert(crop.end(), {pixels[at], pixels[at + 1], pixels[at + 2], 255});
          if (pixels[at] > 160) ++lit;
        }
      EXPECT_GT(x1 - x0, 300) << names[shown];
      EXPECT_GT(lit, 500u) << names[shown] << ": text was drawn";
      saved[static_cast<std::size_t>(shown)] =
          write_png(std::string(TAVRINO_BINARY_DIR "/tavrino/") + names[shown], crop, x1 - x0, y1 - y0);
      ++shown;
      since = frames;
    }
    // Closing ends run_window below; until then each frame asks for the next one.
    if (shown > 2) host.close();
    else host.repaint_hook()();
  };
  const auto run = app::shell::run_window(std::nullopt, hooks);
  ASSERT_TRUE(run.has_value()) << run.error();
  // The flags start out false, so an editor that was never reached fails here as well.
  for (std::size_t i = 0; i < 3; ++i) EXPECT_TRUE(saved[i]) << names[i];
  EXPECT_TRUE(intents.empty());
}

} // namespace
