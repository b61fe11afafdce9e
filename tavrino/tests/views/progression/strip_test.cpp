/*
 * Checks the progression strip in three ways: by the model it decides on (card texts, enabled
 * commands, fills and borders), by the clamping of an edited beat count, and by drawing it with
 * simulated mouse input. The decision tests build a Document, point a StripInput at it and compare
 * the result inside a harness frame, whose ImGui context the calls take. The drawing tests gather
 * what the strip pushes in a vector of intents, and compare that vector rather than looking for a
 * change in the document.
 */
#include "app/views/progression/strip.hpp"

#include <gtest/gtest.h>

#include <imgui_internal.h>

#include "../view_fixtures.hpp"

namespace {

using engine::domain::Document;
using engine::domain::StringAction;

const app::progression::StripColours kStripColours{
    {1, 1, 1, 255}, {2, 2, 2, 255}, {3, 3, 3, 255}, {4, 4, 4, 255},
    {5, 5, 5, 255}, {6, 6, 6, 255}, {7, 7, 7, 255}, {8, 8, 8, 255},
};

TEST(ProgressionStrip, CardTexts) {
  kit::test::Harness h;
  Document doc;
  auto kept = viewtest::step("C", false);
  kept.intent.keep_shape = true;
  auto tied = kept;
  // Index 0 is string 6 and index 5 is string 1, so these six actions read "Tie S6,5 · Choke S1".
  // Repluck adds nothing to the text.
  tied.performance = {StringAction::Tie, StringAction::Tie, StringAction::Repluck,
                      StringAction::Repluck, StringAction::Repluck, StringAction::Choke};
  auto choked = viewtest::step("Am", false, 16);
  // Index 3 is string 6 - 3 = 3, hence "Choke S3" on the card.
  choked.performance[3] = StringAction::Choke;
  auto rest = viewtest::step("C", true, 2);
  // Default frets make the step a rest: "Rest" replaces the chord name C, and "choose shape" is
  // not asked for.
  rest.shape.frets = fret::Frets{};
  doc.steps = {kept, tied, choked, rest};
  h.frame([&] {
    const char* expected[] = {
        "1   C\n4 beats · choose shape · kept",
        "2   C\n4 beats · choose shape · kept\nTie S6,5 · Choke S1",
        "3   Am\n16 beats · choose shape\nChoke S3",
        "4   Rest\n2 beats",
    };
    for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(app::progression::card_text(h.ctx(), doc, i), expected[i]) << i;
  });
}

TEST(ProgressionStrip, CommandRowEnabling) {
  kit::test::Harness h;
  struct Case {
    const char* name;
    // The step limit shows in two rows: 63 steps still allow adding, 64 do not. The hint is
    // expected only for an empty strip that is not compact.
    std::size_t steps;
    bool draft_frets, searching, arranging, compact, selected;
    bool add, arrange, hint;
  } cases[] = {
      {"empty wide", 0, true, false, false, false, false, true, false, true},
      {"empty compact", 0, true, false, false, true, false, true, false, false},
      {"64 steps", 64, true, false, false, false, true, false, true, false},
      {"63 steps", 63, true, false, false, false, true, true, true, false},
      {"searching", 2, true, true, false, false, false, false, true, false},
      {"fretless draft", 2, false, false, false, false, false, false, true, false},
      {"arranging", 2, true, false, true, false, false, true, false, false},
  };
  h.frame([&] {
    for (const auto& c : cases) {
      Document doc;
      doc.steps.assign(c.steps, viewtest::step("C", true));
      if (c.draft_frets) doc.draft.frets = viewtest::open_c();
      // The cursor is an index, so 64 steps put it at 63. Rows without steps leave selected false,
      // which keeps the unsigned 0 - 1 from wrapping round.
      if (c.selected) doc.cursor = c.steps - 1;
      app::progression::StripInput in{&doc, c.searching, c.arranging, {}, c.compact};
      const auto m = app::progression::decide(h.ctx(), in, kStripColours);
      EXPECT_EQ(m.add_enabled, c.add) << c.name;
      EXPECT_EQ(m.arrange_enabled, c.arrange) << c.name;
      EXPECT_EQ(m.arranging, c.arranging) << c.name;
      EXPECT_EQ(m.hint, c.hint) << c.name;
      // Duplicate and the other step actions follow the selection alone, also at 64 steps.
      EXPECT_EQ(m.step_selected, c.selected) << c.name;
      EXPECT_EQ(m.cards.size(), c.steps) << c.name;
    }
  });
}

TEST(ProgressionStrip, SelectionAndPlayheadBorders) {
  kit::test::Harness h;
  Document doc;
  doc.steps = {viewtest::step("C", true, 3), viewtest::step("F", true), viewtest::step("G", true)};
  doc.cursor = 0;
  h.frame([&] {
    app::progression::StripInput in{&doc, false, false, {}, false};
    in.audio.playing = true;
    in.audio.follows_steps = true;
    // The playing step is index 2 and the cursor is at 0, so the two markings fall on different
    // cards and card 1 shows the plain look.
    in.audio.step = 2;
    auto m = app::progression::decide(h.ctx(), in, kStripColours);
    // The beat count belongs to the selected step, the one built with 3 beats.
    EXPECT_EQ(m.beats, 3);
    EXPECT_TRUE(m.cards[0].selected);
    EXPECT_EQ(m.cards[0].fill, kStripColours.selected_fill);
    EXPECT_EQ(m.cards[0].text_colour, kStripColours.selected_text);
    EXPECT_EQ(m.cards[1].fill, kStripColours.card_fill);
    EXPECT_FLOAT_EQ(m.cards[2].border, 2.5f);
    EXPECT_EQ(m.cards[2].border_colour, kStripColours.playing_border);
    EXPECT_FLOAT_EQ(m.cards[1].border, 1.0f);
    // A playback that does not follow the steps, or a stopped one, marks no card.
    for (auto [playing, follows] : {std::pair{true, false}, std::pair{false, true}}) {
      // The step stays at 2 throughout; a single missing flag must be enough to remove the playing
      // border.
      in.audio.playing = playing;
      in.audio.follows_steps = follows;
      m = app::progression::decide(h.ctx(), in, kStripColours);
      for (const auto& card : m.cards) {
        EXPECT_FLOAT_EQ(card.border, 1.0f);
        EXPECT_EQ(card.border_colour, kStripColours.card_border);
      }
    }
  });
}

TEST(ProgressionStrip, BeatsClampAndPushOnlyChanges) {
  struct Case {
    std::uint8_t stored;
    // The edited copy is clamped to 1..16 before it is compared with the stored count. With 4
    // stored, 40 becomes 16 and is pushed; with 16 stored, 17 also becomes 16, equals the stored
    // value and pushes nothing.
    int copy;
    std::optional<std::uint8_t> pushed;
  } cases[] = {{4, 4, {}}, {4, 5, 5}, {4, 40, 16}, {16, 17, {}}, {1, -3, {}}, {3, 0, 1}};
  for (const auto& c : cases) {
    const auto got = app::progression::beats_change(c.stored, c.copy);
    // Stopping on a mismatch also protects the line below: once both sides agree, a result means
    // that pushed holds a value to dereference.
    ASSERT_EQ(got.has_value(), c.pushed.has_value()) << c.copy;
    if (got) { EXPECT_EQ(got->beats, *c.pushed); }
  }
}

TEST(ProgressionStrip, DrawingWithoutInputPushesNothing) {
  kit::test::Harness h({1400, 300});
  Document doc;
  doc.steps = {viewtest::step("C", true), viewtest::step("G", false)};
  doc.cursor = 1;
  doc.draft.frets = viewtest::open_c();
  std::vector<app::Intent> intents;
  int transport = 0;
  for (int frame = 0; frame < 3; ++frame)
    h.frame([&] {
      // The last argument is called once in each drawn frame, so three frames count to 3.
      app::progression::show(h.ctx(), {&doc, false, true, {}, false}, kStripColours, intents, [&] { ++transport; });
    });
  EXPECT_TRUE(intents.empty());
  EXPECT_EQ(transport, 3);
}

} // namespace

namespace {

TEST(ProgressionStrip, ClickingACardSelectsItsStep) {
  kit::test::Harness h({1400, 300});
  Document doc;
  doc.steps = {viewtest::step("C", true), viewtest::step("G", true), viewtest::step("Am", true)};
  std::vector<app::Intent> intents;
  const auto frame = [&] {
    h.frame([&] { app::progression::show(h.ctx(), {&doc, false, false, {}, false}, kStripColours, intents, {}); });
  };
  // The scroll window has to be drawn once before it can be found in the context's list and its
  // start position used for aiming.
  frame();
  const ImGuiWindow* scroll = nullptr;
  // ImGui builds a child window's name from its parent's name and an id, so the search is for a
  // part of the name.
  for (const ImGuiWindow* w : h.ctx()->Windows)
    if (std::string_view(w->Name).find("step-scroll") != std::string_view::npos) scroll = w;
  ASSERT_NE(scroll, nullptr);
  // The second card: one card width and the item gap to the right of the first.
  const ImVec2 at(scroll->DC.CursorStartPos.x + 124 + ImGui::GetStyle().ItemSpacing.x + 20,
                  scroll->DC.CursorStartPos.y + 30);
  // Move, press and release each get their own frame, so that ImGui sees the pointer on the card
  // first and then both changes of the button.
  h.mouse_move(at);
  frame();
  h.mouse_button(0, true);
  frame();
  h.mouse_button(0, false);
  frame();
  EXPECT_EQ(intents, std::vector<app::Intent>{app::intent::SelectStep{1}});
}

} // namespace
