/*
 * Checks how the transport view decides what Play acts on, when it can play or loop, and how a
 * tempo edit becomes an intent. Each test fills a Document and a TransportInput by hand and keeps
 * the chosen scope in a ViewState. The results are then read from return values, from the intents
 * that show pushes, or from the recorded access reports. Button and drawing calls run inside a
 * harness frame, while the scope and tempo functions also work without one.
 */
#include "app/views/transport/playback.hpp"

#include <algorithm>

#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include "kit/layer.hpp"

#include "../view_fixtures.hpp"

namespace {

using app::PlaybackScope;
using app::TransportScope;
using engine::domain::Document;

// Each scope depends on one input, and the disabled rows often supply a different one to show that
// it does not help. "whole without steps" has draft frets and "current chord fretless" has steps,
// yet both stay disabled. With two steps, index 2 is the first one past the end.
TEST(Transport, PlayEnablingPerScopeWithALiveSession) {
  kit::test::Harness h;
  Document doc;
  doc.steps = {viewtest::step("C", true), viewtest::step("G", false)};
  Document candidate;
  // The flags choose the inputs of a row: steps picks the two-step document or an empty one, and
  // result and current go straight into TransportInput. The name only labels failures.
  struct Case {
    const char* name;
    TransportScope scope;
    bool steps, draft_frets, candidate, result, current;
    bool enabled;
  } cases[] = {
      {"whole with steps", {PlaybackScope::WholeProgression, 0}, true, false, false, false, false, true},
      {"whole without steps", {PlaybackScope::WholeProgression, 0}, false, true, false, false, false, false},
      {"current chord with frets", {PlaybackScope::CurrentChord, 0}, false, true, false, false, false, true},
      {"current chord fretless", {PlaybackScope::CurrentChord, 0}, true, false, false, false, false, false},
      {"step with frets", {PlaybackScope::SingleStep, 0}, true, false, false, false, false, true},
      {"step without frets", {PlaybackScope::SingleStep, 1}, true, true, false, false, false, false},
      {"step past the end", {PlaybackScope::SingleStep, 2}, true, true, false, false, false, false},
      {"harmony held", {PlaybackScope::SelectedHarmony, 0}, false, false, true, false, false, true},
      {"harmony none", {PlaybackScope::SelectedHarmony, 0}, true, true, false, false, false, false},
      {"current arrangement", {PlaybackScope::CurrentArrangement, 0}, true, false, false, true, true, true},
      {"current arrangement stale", {PlaybackScope::CurrentArrangement, 0}, true, true, false, true, false, false},
      {"proposed arrangement", {PlaybackScope::ProposedArrangement, 0}, true, false, false, true, false, true},
      {"proposed without result", {PlaybackScope::ProposedArrangement, 0}, true, true, false, false, false, false},
  };
  h.frame([&] {
    for (const auto& c : cases) {
      // A copy for each row, since the draft is changed below and the shared document has to stay
      // as it was.
      Document d = c.steps ? doc : Document{};
      // Cleared first so that draft_frets alone decides whether the current chord has a shape.
      d.draft.frets.reset();
      if (c.draft_frets) d.draft.frets = viewtest::open_c();
      // The candidate is default-built, so the harmony rows differ only in whether the pointer is
      // null.
      app::playback::TransportInput in{&d, false, c.result, c.current, c.candidate ? &candidate : nullptr, {}};
      auto view = app::ViewState::create();
      app::playback::set_scope(view, c.scope);
      // Style 1 has to come out as Arpeggio in the expected intent, which ties the stored number
      // to the enum.
      view.transport_style = 1;
      const auto b = app::playback::play_button(h.ctx(), view, in);
      EXPECT_EQ(b.enabled, c.enabled) << c.name;
      EXPECT_FALSE(b.stop) << c.name;
      // The intent is compared for disabled rows too: "step past the end" still carries step 2, so
      // callers must look at enabled before using push.
      const app::Intent expected = app::intent::Play{c.scope.kind, c.scope.step, app::PlayStyle::Arpeggio};
      EXPECT_EQ(b.push, expected) << c.name;
      // While playing the button stops, whatever the scope.
      in.playing = true;
      const auto stop = app::playback::play_button(h.ctx(), view, in);
      EXPECT_TRUE(stop.enabled && stop.stop) << c.name;
      EXPECT_EQ(stop.push, app::Intent(app::intent::StopPlayback{})) << c.name;
    }
  });
}

// The draft has frets and a new view starts on the current chord, a pairing the table above
// expects to be enabled. Only the reason text differs, so it alone turns Play off, and it becomes
// the hover text.
TEST(Transport, StandInSessionDisablesPlayWithItsReason) {
  kit::test::Harness h;
  Document doc;
  doc.draft.frets = viewtest::open_c();
  h.frame([&] {
    app::playback::TransportInput in{&doc, false, false, false, nullptr, "No audio output device"};
    const auto b = app::playback::play_button(h.ctx(), app::ViewState::create(), in);
    EXPECT_FALSE(b.enabled);
    EXPECT_FALSE(b.stop);
    EXPECT_EQ(b.hover, "No audio output device");
  });
}

TEST(Transport, LoopOnlyForTheWholeProgression) {
  auto view = app::ViewState::create();
  EXPECT_EQ(app::playback::scope_of(view).kind, PlaybackScope::CurrentChord);
  EXPECT_FALSE(app::playback::loop_enabled(view));
  app::playback::set_scope(view, {PlaybackScope::WholeProgression, 0});
  EXPECT_TRUE(app::playback::loop_enabled(view));
  app::playback::set_scope(view, {PlaybackScope::SingleStep, 0});
  EXPECT_FALSE(app::playback::loop_enabled(view));
  // Written straight to the field, because set_scope takes a typed scope.
  view.transport_scope = 99; // unknown kinds read as the current chord
  EXPECT_EQ(app::playback::scope_of(view).kind, PlaybackScope::CurrentChord);
  EXPECT_FALSE(app::playback::loop_enabled(view));
}

// choose_scope records the user's pick, while set_scope only moves the scope for a while.
// reset_unplayable_scope goes back to the pick once the current scope cannot play. One view passes
// through all the detours in turn, so each of them must leave the pick intact for the next.
TEST(Transport, ThePickedScopeComesBackAfterAPreviewOrAReopenedProject) {
  Document doc;
  doc.steps = {viewtest::step("C", true), viewtest::step("F", true), viewtest::step("G", true)};
  Document candidate;
  // No result and no candidate, so the arrangement and harmony scopes cannot play here, while both
  // picks can: index 2 is the last of three steps.
  const app::playback::TransportInput plain{&doc, false, false, false, nullptr, {}};
  for (const TransportScope picked : {TransportScope{PlaybackScope::WholeProgression, 0},
                                      TransportScope{PlaybackScope::SingleStep, 2}}) {
    auto view = app::ViewState::create();
    app::playback::choose_scope(view, picked);
    // A comparison side played, then the comparison closed.
    app::playback::set_scope(view, {PlaybackScope::ProposedArrangement, 0});
    // The input has a result here, so the proposed arrangement is still playable and the reset
    // must not touch it.
    app::playback::reset_unplayable_scope(view, {&doc, false, true, false, nullptr, {}});
    EXPECT_EQ(app::playback::scope_of(view).kind, PlaybackScope::ProposedArrangement);
    app::playback::reset_unplayable_scope(view, plain);
    EXPECT_EQ(app::playback::scope_of(view), picked) << "after the comparison";
    // A harmony candidate previewed, then dropped (the workspace sets the current chord).
    app::playback::set_scope(view, {PlaybackScope::SelectedHarmony, 0});
    app::playback::reset_unplayable_scope(view, {&doc, false, false, false, &candidate, {}});
    // This goes through set_scope, so the current chord does not become the pick and the reset
    // below still returns to the earlier one.
    app::playback::set_scope(view, {PlaybackScope::CurrentChord, 0});
    app::playback::reset_unplayable_scope(view, plain);
    EXPECT_EQ(app::playback::scope_of(view), picked) << "after the candidate";
    // A new, empty project, then the project opened again.
    const Document empty;
    // Without steps a picked step 2 cannot play, so the scope falls back to the current chord, but
    // the pick is remembered for when the steps return.
    app::playback::reset_unplayable_scope(view, {&empty, false, false, false, nullptr, {}});
    if (picked.kind == PlaybackScope::SingleStep) EXPECT_EQ(app::playback::scope_of(view).kind, PlaybackScope::CurrentChord);
    app::playback::reset_unplayable_scope(view, plain);
    EXPECT_EQ(app::playback::scope_of(view), picked) << "after reopening";
  }
  // The current chord picked on purpose stays.
  auto view = app::ViewState::create();
  // The same scope as after the dropped candidate, but set through choose_scope, so it is the pick
  // and the reset has nothing else to go back to.
  app::playback::choose_scope(view, {PlaybackScope::CurrentChord, 0});
  app::playback::reset_unplayable_scope(view, plain);
  EXPECT_EQ(app::playback::scope_of(view).kind, PlaybackScope::CurrentChord);
}

// No scope is picked with choose_scope here, so an unplayable one falls back to the current chord.
// Step numbers count from 0 and labels from 1: step 1 reads "Step 2 · F".
TEST(Transport, UnplayableScopesResetBeforeDrawing) {
  kit::test::Harness h;
  Document doc;
  // F has no frets and its scope is still kept: the reset asks whether the step exists, not
  // whether Play would be enabled for it.
  doc.steps = {viewtest::step("C", true), viewtest::step("F", false)};
  Document candidate;
  // The candidate's label takes its chord name from here.
  candidate.draft.chord = "Em";
  struct Case {
    const char* name;
    TransportScope scope;
    bool candidate, result;
    TransportScope after;
    const char* label;
  } cases[] = {
      {"step kept", {PlaybackScope::SingleStep, 1}, false, false, {PlaybackScope::SingleStep, 1}, "Step 2 · F"},
      {"step deleted", {PlaybackScope::SingleStep, 2}, false, false, {PlaybackScope::CurrentChord, 0}, "Current chord"},
      {"no candidate", {PlaybackScope::SelectedHarmony, 0}, false, false, {PlaybackScope::CurrentChord, 0},
       "Current chord"},
      {"candidate", {PlaybackScope::SelectedHarmony, 0}, true, false, {PlaybackScope::SelectedHarmony, 0},
       "Candidate Em"},
      {"no result", {PlaybackScope::ProposedArrangement, 0}, false, false, {PlaybackScope::CurrentChord, 0},
       "Current chord"},
      {"result", {PlaybackScope::CurrentArrangement, 0}, false, true, {PlaybackScope::CurrentArrangement, 0},
       "Current fingerings"},
      {"whole kept", {PlaybackScope::WholeProgression, 0}, false, false, {PlaybackScope::WholeProgression, 0},
       "Whole progression"},
  };
  h.frame([&] {
    for (const auto& c : cases) {
      auto view = app::ViewState::create();
      app::playback::set_scope(view, c.scope);
      app::playback::TransportInput in{&doc, false, c.result, false, c.candidate ? &candidate : nullptr, {}};
      app::playback::reset_unplayable_scope(view, in);
      EXPECT_EQ(app::playback::scope_of(view), c.after) << c.name;
      // The label is taken from the scope after the reset, so a deleted step must read "Current
      // chord".
      EXPECT_EQ(app::playback::scope_label(h.ctx(), app::playback::scope_of(view), in), c.label) << c.name;
    }
  });
}

// The edited copy is clamped to 30 to 240 before it is compared with the stored tempo. With 240
// stored, 241 clamps to 240 and pushes nothing; with 96 stored, 300 pushes 240.
TEST(Transport, TempoClampsAndPushesOnlyChanges) {
  struct Case {
    std::uint16_t stored;
    int copy;
    std::optional<std::uint16_t> pushed;
  } cases[] = {{96, 96, {}}, {96, 120, 120}, {96, 300, 240}, {240, 241, {}}, {30, 10, {}}, {96, 29, 30}};
  for (const auto& c : cases) {
    const auto got = app::playback::tempo_change(c.stored, c.copy);
    // Stops here on a mismatch, so that c.pushed is not read below while empty.
    ASSERT_EQ(got.has_value(), c.pushed.has_value()) << c.copy;
    if (got) { EXPECT_EQ(got->bpm, *c.pushed); }
  }
}

// A tempo typed into the field (Ctrl+click, the text, Enter) outside 30 to
// 240 is taken as the nearest bound, however many digits it has.
TEST(Transport, ATypedTempoClampsToTheNearestBound) {
  // The long numbers catch wrapping: 4294967296 is 2^32 and would become 0 in 32 bits, giving 30
  // instead of 240. -2147483649 is one below the 32-bit minimum and would wrap to a large positive
  // value, giving 240 instead of 30. 96 equals the stored tempo, so nothing is pushed.
  const struct {
    const char* typed;
    std::optional<std::uint16_t> pushed;
  } cases[] = {
      {"4294967296", 240}, {"999999", 240}, {"18446744073709551617", 240}, {"99999999999999999999999999999", 240},
      {"-4294967296", 30}, {"-2147483649", 30}, {"0", 30},   {"29", 30},
      {"120", 120},        {"96", std::nullopt},
  };
  for (const auto& c : cases) {
    kit::test::Harness h({1400, 200});
    Document doc;
    doc.bpm = 96;
    auto view = app::ViewState::create();
    std::vector<app::Intent> intents;
    ImRect field{};
    const auto frame = [&] {
      h.frame([&] {
        app::playback::show(h.ctx(), {&doc, false, false, false, nullptr, {}}, view, intents);
        // Has to follow show directly, because ImGui reports the rectangle of the last item
        // submitted.
        field = ImRect(ImGui::GetItemRectMin(), ImGui::GetItemRectMax()); // the tempo comes last
      });
    };
    // The first frame only finds out where the field is. Each later input change gets a frame of
    // its own, so that press, release, text and Enter are seen in that order.
    frame();
    h.mouse_move(field.GetCenter());
    frame();
    h.modifiers(true, false, false);
    h.mouse_button(0, true);
    frame();
    h.mouse_button(0, false);
    h.modifiers(false, false, false);
    frame();
    h.type_text(c.typed);
    frame();
    h.key(ImGuiKey_Enter, true);
    frame();
    h.key(ImGuiKey_Enter, false);
    frame();
    std::optional<std::uint16_t> pushed;
    // The intents of all frames pile up in one list, so the last SetTempo counts.
    for (const auto& i : intents)
      if (const auto* tempo = std::get_if<app::intent::SetTempo>(&i)) pushed = tempo->bpm;
    EXPECT_EQ(pushed, c.pushed) << c.typed;
  }
}

TEST(Transport, TheLoopBoxOutsideTheWholeProgressionIsDrawnDisabledAndSaysWhy) {
  kit::test::Harness h({1400, 200});
  Document doc;
  doc.steps = {viewtest::step("C", true)};
  auto view = app::ViewState::create();
  view.looping = true;
  std::vector<app::Intent> intents;
  // Collects the Loop box together with any Label, since the hover explanation is expected to show
  // up as a report of its own.
  const auto frames = [&](int count) {
    kit::set_access_recording(true, h.ctx());
    for (int frame = 0; frame < count; ++frame)
      h.frame([&] { app::playback::show(h.ctx(), {&doc, false, false, false, nullptr, {}}, view, intents); });
    std::vector<kit::AccessReport> found;
    for (const kit::AccessReport& r : kit::access_reports(h.ctx()))
      if (r.label == "Loop" || r.role == kit::Role::Label) found.push_back(r);
    return found;
  };
  for (const auto scope : {PlaybackScope::CurrentChord, PlaybackScope::SingleStep, PlaybackScope::WholeProgression}) {
    app::playback::set_scope(view, {scope, 0});
    // Moves the pointer off the window so that no hover text from the previous scope is reported,
    // leaving the box as the only match.
    h.mouse_move({-100, -100});
    auto reports = frames(2);
    ASSERT_EQ(reports.size(), 1u);
    const kit::AccessReport box = reports[0];
    const bool whole = scope == PlaybackScope::WholeProgression;
    EXPECT_EQ(box.role, kit::Role::Checkbox);
    EXPECT_EQ(box.enabled, whole);
    EXPECT_EQ(box.selected, whole) << "looping only shows ticked where it applies";
    h.mouse_move({(box.min.x + box.max.x) / 2, (box.min.y + box.max.y) / 2});
    // Many more frames than the two above, to give the hover text time to appear.
    reports = frames(40);
    const bool explained = std::any_of(reports.begin(), reports.end(), [](const kit::AccessReport& r) {
      return r.label == "Loop repeats the whole progression. Choose Whole progression to loop.";
    });
    EXPECT_EQ(explained, !whole) << static_cast<int>(scope);
  }
  EXPECT_TRUE(view.looping) << "the preference itself is kept";
}

// The list is kept over three frames, so an intent pushed by any of them would fail the test.
TEST(Transport, DrawingWithoutInputPushesNothing) {
  kit::test::Harness h({1400, 200});
  Document doc;
  doc.steps = {viewtest::step("C", true)};
  auto view = app::ViewState::create();
  std::vector<app::Intent> intents;
  for (int frame = 0; frame < 3; ++frame)
    h.frame([&] {
      app::playback::show(h.ctx(), {&doc, false, false, false, nullptr, "No audio output device"}, view, intents);
    });
  EXPECT_TRUE(intents.empty());
}

} // namespace
