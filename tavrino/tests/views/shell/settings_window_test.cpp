// The settings dialog's combo boxes in the real window, clicked through the X
// server: the Language list opens and Simplified Chinese takes effect on the
// next frame; the Tone list opens and picks a preset.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include "app/frame_loop/app.hpp"
#include "app/i18n/tr.hpp"
#include "app/platform/host.hpp"
#include "support/window_shots.hpp"

namespace {

using wintest::dialog_tables;
using wintest::first_control;

// Entry `index` of the open combo list.
ImVec2 list_entry(ImGuiContext* ctx, const ImGuiWindow* list, int index) {
  const float row = ctx->FontSize + ctx->Style.ItemSpacing.y;
  return {list->DC.CursorStartPos.x + 30.0f, list->DC.CursorStartPos.y + row * static_cast<float>(index) + ctx->FontSize * 0.5f};
}

ImGuiWindow* open_list(ImGuiContext* ctx) {
  return ctx->OpenPopupStack.Size > 0 ? ctx->OpenPopupStack.back().Window : nullptr;
}

// Whether a point has stayed where it is for the last few frames: the
// dialog moves in as it opens and a list may be placed anew on its first
// frames, so a click aimed at a moving target would land elsewhere.
class Settled {
public:
  bool at(ImVec2 p) {
    frames_ = (p.x == last_.x && p.y == last_.y) ? frames_ + 1 : 0;
    last_ = p;
    return frames_ >= 3;
  }

private:
  ImVec2 last_{-1.0f, -1.0f};
  int frames_ = 0;
};

bool above_dialog(ImGuiContext* ctx, const ImGuiWindow* list) {
  int list_at = -1, dialog_at = -1;
  for (int i = 0; i < ctx->Windows.Size; ++i) {
    if (ctx->Windows[i] == list) list_at = i;
    if (std::strncmp(ctx->Windows[i]->Name, "##quelm-dialog-", 15) == 0) dialog_at = i;
  }
  return list_at > dialog_at && dialog_at >= 0;
}

TEST(SettingsSoloWindow, LanguageAndToneCombosOpenAndPick) {
  if (std::system("command -v Xvfb >/dev/null") != 0) GTEST_SKIP() << "no Xvfb";
  if (std::system("command -v xdotool >/dev/null") != 0) GTEST_SKIP() << "no xdotool";
  if (!wintest::on_private_display()) return;
  const wintest::TempHome home;

  std::vector<std::thread> clicks;
  auto click_at = [&](ImVec2 at) {
    const int x = static_cast<int>(at.x), y = static_cast<int>(at.y);
    clicks.emplace_back([command = wintest::on_window("mousemove --window %1 " + std::to_string(x) + " " +
                                                      std::to_string(y) + " click 1")] {
      (void)std::system(command.c_str());
    });
  };

  enum class Phase { Open, Language, ChooseChinese, Chinese, Tone, ChooseWarm, Done } phase = Phase::Open;
  // Each step waits for its click to take effect, however long a busy
  // machine takes to start xdotool; the limit below is for a hang.
  std::uint64_t phase_frame = 0;
  bool language_list_above = false, tone_list_above = false, chinese_menu = false;
  std::uint8_t preset = 0;
  Settled settled;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(4);
  const auto next = [&](Phase p, std::uint64_t frames) {
    phase = p;
    phase_frame = frames;
  };
  app::shell::RunHooks hooks;
  std::uint64_t frames_now = 0;
  hooks.inspect = [&](app::App& state) {
    ImGuiContext* ctx = ImGui::GetCurrentContext();
    const std::uint64_t since = frames_now - phase_frame;
    switch (phase) {
    case Phase::Open:
      if (state.preferences.loaded && frames_now > 5) {
        state.view.settings_open = true;
        next(Phase::Language, frames_now);
      }
      break;
    case Phase::Language: // wait for the dialog to settle, then click the Language box
      if (since >= 40) {
        const auto tables = dialog_tables(ctx);
        if (tables.size() >= 2 && settled.at(first_control(ctx, tables[0]))) {
          click_at(first_control(ctx, tables[0]));
          next(Phase::ChooseChinese, frames_now);
        }
      }
      break;
    case Phase::ChooseChinese: // the click reaches the window when xdotool gets to it: wait for the list
      if (ImGuiWindow* list = open_list(ctx); list != nullptr && since >= 5 && settled.at(list_entry(ctx, list, 2))) {
        language_list_above = above_dialog(ctx, list);
        click_at(list_entry(ctx, list, 2));
        next(Phase::Chinese, frames_now);
      }
      break;
    case Phase::Chinese:
      if (state.view.language == engine::AppLanguage::SimplifiedChinese) {
        next(Phase::Tone, frames_now);
      }
      break;
    case Phase::Tone:
      // The first frames after the change: the menu speaks Chinese.
      if (since >= 1 && !chinese_menu)
        chinese_menu = app::i18n::window_language(ctx) == app::Language::SimplifiedChinese &&
                       app::i18n::tr_ui(ctx, "File") == std::string_view("文件");
      // The dialog is laid out anew in the new language: its Tone box is
      // clicked once it stands still.
      if (since >= 20) {
        const auto tables = dialog_tables(ctx);
        if (tables.size() >= 2 && settled.at(first_control(ctx, tables[1]))) {
          click_at(first_control(ctx, tables[1]));
          next(Phase::ChooseWarm, frames_now);
        }
      }
      break;
    case Phase::ChooseWarm:
      if (!tone_list_above) {
        if (ImGuiWindow* list = open_list(ctx); list != nullptr && since >= 5 && settled.at(list_entry(ctx, list, 1))) {
          tone_list_above = above_dialog(ctx, list);
          click_at(list_entry(ctx, list, 1));
          phase_frame = frames_now;
        }
      } else {
        preset = state.view.sound.preset_index();
        if (preset == 1u) next(Phase::Done, frames_now);
      }
      break;
    case Phase::Done:
      break;
    }
  };
  hooks.after_frame = [&](app::Host& host, std::uint64_t frames) {
    frames_now = frames;
    kit::request_repaint(host.context());  // the test counts frames while it waits
    if (phase == Phase::Done || std::chrono::steady_clock::now() > give_up) host.close();
  };
  const auto ran = app::shell::run_window(std::nullopt, hooks);
  for (auto& t : clicks) t.join();
  ASSERT_TRUE(ran) << ran.error();
  EXPECT_TRUE(language_list_above) << "the Language list did not open above the dialog";
  EXPECT_TRUE(chinese_menu) << "the main menu did not switch to Chinese";
  EXPECT_TRUE(tone_list_above) << "the Tone list did not open above the dialog";
  EXPECT_EQ(preset, 1u) << "Warm was not picked";
}

} // namespace
