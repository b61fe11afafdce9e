/*
 * Checks the workspace view at two levels. The layout, drop, language and harmony tests call the
 * view's helper functions directly with hand-made values, while the frame tests draw through
 * `run`, which calls `show` inside a harness frame and hands back the intents that frame produced.
 * The test keeps the `ViewState` across frames, so what a frame writes into it, such as the
 * comparison area, can be read afterwards. `Slots` callbacks take the place of panels and push
 * their own intents into the frame.
 */
#include "app/views/workspace.hpp"

#include <gtest/gtest.h>

#include "harness.hpp"
#include "kit/components/button.hpp"

namespace app::workspace {
namespace {

// The rows sit on both sides of the switch: 1049 is still narrow and 1050 is already wide. Having
// steps changes only the progression height, from 128 to 172 when narrow and from 106 to 182 when
// wide.
TEST(WorkspaceLayout, MarginsAndHeightsSwitchAt1050) {
  struct Case {
    float width;
    bool steps;
    Margins musical, chord;
    float progression;
  } cases[] = {
      {1049, true, {22, 22, 4, 4}, {22, 22, 4, 4}, 172}, {1049, false, {22, 22, 4, 4}, {22, 22, 4, 4}, 128},
      {1050, true, {22, 22, 9, 9}, {22, 22, 7, 7}, 182}, {1050, false, {22, 22, 9, 9}, {22, 22, 7, 7}, 106},
  };
  for (const auto& c : cases) {
    const auto m = panel_metrics(c.width, c.steps);
    EXPECT_EQ(m.narrow, c.width < 1050) << c.width;
    EXPECT_EQ(m.musical_context, c.musical) << c.width;
    EXPECT_EQ(m.chord_entry, c.chord) << c.width;
    EXPECT_EQ(m.progression_height, c.progression) << c.width << " " << c.steps;
    EXPECT_EQ(m.status_height, 29);
    EXPECT_EQ(m.progression, (Margins{22, 22, 7, 7}));
  }
}

TEST(WorkspaceLayout, ComparisonAreaTopDependsOnTheRoomBelowChordEntry) {
  // musical-context bottom 100, chord-entry bottom 200.
  const Rect tight = comparison_area(0, 1400, 100, 200, 200 + 309 + 8);
  // The bottom is 517 - 8 = 509, which leaves 509 - 200 = 309 below chord entry. That is one too
  // few, so the area starts 4 below musical context, at 104.
  EXPECT_EQ(tight, (Rect{8, 104, 1392, 509}));
  const Rect roomy = comparison_area(0, 1400, 100, 200, 200 + 310 + 8);
  // One more unit leaves 510 - 200 = 310, enough to start 6 below chord entry, at 206. Both
  // rectangles hold left, top, right and bottom, with 8 kept free at the left, right and bottom.
  EXPECT_EQ(roomy, (Rect{8, 206, 1392, 510}));
}

// A default `Input` is not ready and refuses a drop by itself, so tests of another condition start
// from this one.
Input ready_input() {
  Input in;
  in.ready = true;
  return in;
}

TEST(WorkspaceDrop, EveryBlockerAloneRefusesTheDrop) {
  EXPECT_TRUE(drop_allowed(ready_input(), ViewState::create()));
  // Functions that return a pointer are used because some flags sit in nested members, such as
  // `export_dialog.open`, which a pointer to member of `ViewState` cannot name.
  bool* (*const flags[])(ViewState&) = {
      [](ViewState& v) { return &v.about_open; },          [](ViewState& v) { return &v.settings_open; },
      [](ViewState& v) { return &v.recovery_open; },       [](ViewState& v) { return &v.transformation_open; },
      [](ViewState& v) { return &v.export_dialog.open; },         [](ViewState& v) { return &v.harmony_open; },
      [](ViewState& v) { return &v.editors.intent.open; }, [](ViewState& v) { return &v.editors.tuning.open; },
      [](ViewState& v) { return &v.personal_shapes_open; }, [](ViewState& v) { return &v.editors.hand.open; }};
  for (auto flag : flags) {
    // A fresh state each round leaves just one flag set, so a refusal cannot come from an earlier
    // round.
    ViewState v = ViewState::create();
    *flag(v) = true;
    EXPECT_TRUE(any_overlay_open(v));
    EXPECT_FALSE(drop_allowed(ready_input(), v));
  }
  bool Input::*blockers[] = {&Input::closing, &Input::decision_pending, &Input::file_operation_active};
  for (auto b : blockers) {
    Input in = ready_input();
    in.*b = true;
    EXPECT_FALSE(drop_allowed(in, ViewState::create()));
  }
  EXPECT_FALSE(drop_allowed(Input{}, ViewState::create()));
}

TEST(WorkspaceDrop, FirstDroppedFileWithAPath) {
  // The empty path comes first to show that it is skipped rather than returned; of the two real
  // paths the earlier wins.
  const std::vector<std::filesystem::path> files{"", "/tmp/a.tavrino", "/tmp/b.tavrino"};
  EXPECT_EQ(first_dropped_path(files), std::filesystem::path("/tmp/a.tavrino"));
  EXPECT_EQ(first_dropped_path(std::span<const std::filesystem::path>{}), std::nullopt);
}

TEST(WorkspaceLanguage, ChineseOnlyWhenChosenOrSystemChinese) {
  using engine::AppLanguage;
  // The second argument, the system's language, counts only while the choice is `System`; an
  // explicit choice wins over it in both directions.
  EXPECT_EQ(effective_language(AppLanguage::System, Language::SimplifiedChinese), Language::SimplifiedChinese);
  EXPECT_EQ(effective_language(AppLanguage::System, Language::English), Language::English);
  EXPECT_EQ(effective_language(AppLanguage::English, Language::SimplifiedChinese), Language::English);
  EXPECT_EQ(effective_language(AppLanguage::SimplifiedChinese, Language::English), Language::SimplifiedChinese);
}

struct Drawn {
  std::vector<Intent> intents;
};

std::vector<Intent> run(kit::test::Harness& h, const Input& in, ViewState& view, const Slots& slots) {
  std::vector<Intent> out;
  h.frame([&] { out = show(in, view, slots); });
  return out;
}

TEST(WorkspaceFrame, DropAndCloseRequestBecomeIntents) {
  kit::test::Harness h({1400, 900});
  engine::domain::Document doc;
  const std::vector<std::filesystem::path> files{"/tmp/song.tavrino"};
  Input in = ready_input();
  in.document = &doc;
  in.dropped_files = files;
  in.close_requested = true;
  ViewState view = ViewState::create();
  auto intents = run(h, in, view, {});
  ASSERT_EQ(intents.size(), 2u);
  EXPECT_EQ(intents[0], Intent(intent::OpenProjectPath{"/tmp/song.tavrino"}));
  EXPECT_EQ(intents[1], Intent(intent::RequestClose{}));
  // An open overlay refuses the drop, yet the close request still comes through, so one of the two
  // intents is left.
  view.settings_open = true;
  intents = run(h, in, view, {});
  ASSERT_EQ(intents.size(), 1u);
  EXPECT_EQ(intents[0], Intent(intent::RequestClose{}));
}

TEST(WorkspaceFrame, ProgressionPanelHeightSetsTheComparisonBottom) {
  for (float width : {1400.0f, 1000.0f}) {
    kit::test::Harness h({width, 900});
    engine::domain::Document doc;
    Input in = ready_input();
    in.document = &doc;
    ViewState view = ViewState::create();
    run(h, in, view, {});
    ASSERT_TRUE(view.comparison_area);
    // With no steps the bottom is 900 - 29 - 106 - 8 = 757 at width 1400, and 900 - 29 - 128 - 8 =
    // 735 at width 1000.
    EXPECT_FLOAT_EQ((*view.comparison_area)[3], 900 - 29 - (width < 1050 ? 128 : 106) - 8) << width;
    // A single step is enough to change the panel's height. The same view is drawn again, so the
    // area has to be worked out anew: its bottom becomes 681 at width 1400 and 691 at width 1000.
    doc.steps.emplace_back();
    run(h, in, view, {});
    EXPECT_FLOAT_EQ((*view.comparison_area)[3], 900 - 29 - (width < 1050 ? 172 : 182) - 8) << width;
    EXPECT_FLOAT_EQ((*view.comparison_area)[0], 8);
    EXPECT_FLOAT_EQ((*view.comparison_area)[2], width - 8);
  }
}

TEST(WorkspaceFrame, WhileClosingThePromptAnswersAndPanelsDoNot) {
  kit::test::Harness h({1400, 900});
  engine::domain::Document doc;
  Input in = ready_input();
  in.document = &doc;
  in.closing = true;
  in.decision_pending = true;
  ViewState view = ViewState::create();
  ImRect panel_button, cancel_button;
  bool settings_drawn = false;
  Slots slots;
  slots.progression = [&](Frame& f) {
    // The harness's own full-screen window stays behind the workspace.
    if (ImGuiWindow* w = ImGui::FindWindowByName("harness")) ImGui::BringWindowToDisplayBack(w);
    if (kit::Button::ui({.label = "Add"}).clicked) f.intents.emplace_back(intent::AddStep{});
    // ImGui keeps only the latest item's rectangle here, so it is read straight after the button,
    // before another item replaces it.
    panel_button = ImGui::GetCurrentContext()->LastItemData.Rect;
  };
  slots.unsaved_prompt = [&](Frame& f) {
    ImGui::SetNextWindowPos(ImVec2(600, 400));
    ImGui::Begin("unsaved-project", nullptr, ImGuiWindowFlags_AlwaysAutoResize);
    if (kit::Button::ui({.label = "Cancel"}).clicked) f.intents.emplace_back(intent::CancelPendingDecision{});
    cancel_button = ImGui::GetCurrentContext()->LastItemData.Rect;
    ImGui::End();
  };
  slots.settings = [&](Frame&) { settings_drawn = true; };
  view.settings_open = true;
  // This frame has to come before the first click, because it fills `panel_button`. Settings stay
  // undrawn although their flag is set, since the window is closing.
  run(h, in, view, slots);
  EXPECT_FALSE(settings_drawn);
  // A click takes three frames: move, press and release. Only the release frame's intents are
  // returned, as that is when the button reports its click.
  auto click = [&](ImVec2 at) {
    h.mouse_move(at);
    run(h, in, view, slots);
    h.mouse_button(0, true);
    run(h, in, view, slots);
    h.mouse_button(0, false);
    return run(h, in, view, slots);
  };
  EXPECT_TRUE(click(panel_button.GetCenter()).empty());
  // The same panel button answers once the window is not closing.
  in.closing = false;
  const auto added = click(panel_button.GetCenter());
  ASSERT_EQ(added.size(), 1u);
  EXPECT_EQ(added[0], Intent(intent::AddStep{}));
  in.closing = true;
  // A rectangle that was never filled would send the click to the window's corner, so the test
  // stops here with the position instead of failing less clearly below.
  ASSERT_GT(cancel_button.GetWidth(), 0.0f) << cancel_button.Min.x << "," << cancel_button.Min.y;
  const auto answered = click(cancel_button.GetCenter());
  ASSERT_EQ(answered.size(), 1u);
  EXPECT_EQ(answered[0], Intent(intent::CancelPendingDecision{}));
}

TEST(WorkspaceHarmony, GlueDropsTargetsAndTakesOverSketches) {
  engine::domain::Document doc;
  const TokenRef token = std::make_shared<const DocumentToken>();
  engine::domain::Document sketch = doc;
  sketch.bpm = 120;

  // A pending sketch becomes the target; audition when automatic.
  for (bool audition : {true, false}) {
    ViewState v = ViewState::create();
    v.harmony_open = true;
    v.auto_audition = audition;
    v.harmony_preview = sketch;
    std::vector<Intent> intents;
    EXPECT_TRUE(harmony_after(v, true, doc, token, intents));
    EXPECT_TRUE(v.harmony_target);
    EXPECT_FALSE(v.harmony_preview);
    EXPECT_EQ(v.strip_focus, StripFocus::HarmonyTarget);
    if (audition) {
      ASSERT_EQ(intents.size(), 1u);
      EXPECT_EQ(intents[0], Intent(intent::PlayHarmonyCandidate{sketch}));
    } else {
      EXPECT_TRUE(intents.empty());
    }
  }
  // Closed by itself, or closed since the frame began: target and focus go.
  for (int way : {0, 1}) {
    ViewState v = ViewState::create();
    v.harmony_target = AuthoringTarget::for_progression(doc, token);
    v.strip_focus = StripFocus::HarmonyTarget;
    v.harmony_preview = sketch;
    // Way 0 leaves the panel open but marked as closed by itself. Way 1 leaves `harmony_open` as
    // created, so only the `true` passed below tells that it was open when the frame began. Both
    // discard the pending sketch without playing it.
    if (way == 0) {
      v.harmony_open = true;
      v.harmony_closed_itself = true;
    }
    std::vector<Intent> intents;
    EXPECT_FALSE(harmony_after(v, true, doc, token, intents));
    EXPECT_FALSE(v.harmony_target);
    EXPECT_FALSE(v.harmony_preview);
    EXPECT_EQ(v.strip_focus, StripFocus::Plain);
    EXPECT_TRUE(intents.empty());
  }
  // A target over another document is dropped before drawing.
  ViewState v = ViewState::create();
  v.harmony_target = AuthoringTarget::for_progression(doc, token);
  harmony_before(v, doc, token);
  EXPECT_TRUE(v.harmony_target);
  // The document is the same in both calls; a different token alone is enough to drop the target.
  harmony_before(v, doc, std::make_shared<const DocumentToken>());
  EXPECT_FALSE(v.harmony_target);
}

} // namespace
} // namespace app::workspace
