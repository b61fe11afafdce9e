/*
 * Checks the chord entry field from its rules up to its drawing. Text and picks become intents
 * rather than direct edits of the document, and the kind of intent depends on whether a
 * progression step is selected. The field's text lives in the view together with a record of the
 * source it was loaded from; synchronise compares that record with the document and replaces the
 * text only when the source differs. The drawing tests then confirm that showing the field loads
 * the text and emits nothing by itself.
 */
#include "app/views/progression/chord_entry.hpp"

#include <gtest/gtest.h>

#include "../view_fixtures.hpp"
#include "kit/layer.hpp"
#include "kit/theme.hpp"

namespace {

using engine::domain::Document;
using harmony::PitchClass;

// Each call allocates a separate token, so a second call can stand for a different document even
// when the content is the same.
app::TokenRef new_token() { return std::make_shared<const app::DocumentToken>(); }

Document with_draft(std::optional<std::string> chord) {
  Document doc;
  doc.draft.chord = std::move(chord);
  return doc;
}

// Confirming depends on the chord's meaning, not its spelling: C^ equals Cmaj7 and surrounding
// spaces are ignored. Blank or unreadable text is never offered in these cases, but a valid chord
// may replace a draft that is itself unreadable, as with Cxyz and C.
TEST(ChordEntry, ConfirmOfferedOnlyForAChange) {
  const struct {
    std::optional<std::string> draft;
    const char* text;
    bool offered;
  } cases[] = {
      {"Cmaj7", "Cmaj7", false}, {"Cmaj7", "C^", false},   {"Cmaj7", "  Cmaj7 ", false}, {"Cmaj7", "   ", false},
      {"Cmaj7", "", false},      {"Cmaj7", "C7", true},    {std::nullopt, "C", true},    {"C", "Cxyz", false},
      {std::nullopt, "Xq7", false},
      {"Cxyz", "Cxyz", false},   {"Cxyz", "C", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(app::chord_entry::offers_confirm(c.text, with_draft(c.draft)), c.offered)
        << c.draft.value_or("none") << " / '" << c.text << "'";
}

TEST(ChordEntry, PicksBuildSymbols) {
  const auto token = new_token();
  // std::get throws if the intent holds another alternative, so this also checks that an
  // unselected step leads to EnterChord.
  const auto sym = [](const app::Intent& i) { return std::get<app::intent::EnterChord>(i).symbol; };
  // A new root keeps the quality but drops the slash bass: Am7/G with D gives Dm7.
  EXPECT_EQ(sym(app::chord_entry::pick_root(with_draft("Am7/G"), token, PitchClass::D)), "Dm7");
  EXPECT_EQ(sym(app::chord_entry::pick_root(with_draft(std::nullopt), token, PitchClass::D)), "D");
  const auto* m7 = harmony::find_chord_quality("m7");
  ASSERT_NE(m7, nullptr);
  // With no draft chord the key's tonic serves as the root, C here and G in the next case.
  EXPECT_EQ(sym(app::chord_entry::pick_colour(with_draft(std::nullopt), token, *m7)), "Cm7");
  Document in_g = with_draft(std::nullopt);
  in_g.key.tonic = PitchClass::G;
  EXPECT_EQ(sym(app::chord_entry::pick_colour(in_g, token, *m7)), "Gm7");
  // The colour keeps the root and the bass, the intent's bass target first.
  EXPECT_EQ(sym(app::chord_entry::pick_colour(with_draft("A/E"), token, *m7)), "Am7/E");
  Document target = with_draft("A");
  target.draft_intent.bass = PitchClass::Cs;
  EXPECT_EQ(sym(app::chord_entry::pick_colour(target, token, *m7)), "Am7/C#");
  EXPECT_EQ(app::chord_entry::current(target).bass, PitchClass::Cs);
}

TEST(ChordEntry, StepSelectedUsesTheProgressionTarget) {
  const auto token = new_token();
  Document doc;
  doc.steps = {viewtest::step("C", true)};
  doc.cursor = 0;
  const auto intent = app::chord_entry::chord_intent(doc, token, "F ");
  const auto* step = std::get_if<app::intent::SetStepChord>(&intent);
  ASSERT_NE(step, nullptr);
  // The symbol is passed on as typed, with its trailing space.
  EXPECT_EQ(step->symbol, "F ");
  EXPECT_EQ(step->target.kind, app::TargetKind::Progression);
  EXPECT_TRUE(step->target.matches(doc, token));
  const auto bass = app::chord_entry::pick_bass(doc, token, std::nullopt);
  // Pitch classes run from 0 to 11, so 12 is free to mean no separate bass; E below gives 4.
  EXPECT_EQ(bass.bass, 12);
  EXPECT_TRUE(bass.step);
  EXPECT_EQ(app::chord_entry::pick_bass(with_draft("C"), token, PitchClass::E).bass, 4);
  EXPECT_FALSE(app::chord_entry::pick_bass(with_draft("C"), token, PitchClass::E).step);
}

TEST(ChordEntry, TextReloadsOnlyWhenItsSourceChanges) {
  const auto token = new_token();
  auto view = app::ViewState::create();
  Document doc;
  doc.draft.chord = "Am7";
  doc.steps = {viewtest::step("C", true), viewtest::step("G", true)};

  app::chord_entry::synchronise(view, doc, token);
  EXPECT_EQ(view.chord_entry_text, "Am7");
  // The document and token stay the same over the next three calls, so the typed text must not be
  // overwritten.
  view.chord_entry_text = "Dm7 typed";
  for (int frame = 0; frame < 3; ++frame) app::chord_entry::synchronise(view, doc, token);
  EXPECT_EQ(view.chord_entry_text, "Dm7 typed") << "unconfirmed typing survives other frames";

  Document step = doc;
  step.cursor = 1;
  step.draft.chord = "G";
  app::chord_entry::synchronise(view, step, token);
  EXPECT_EQ(view.chord_entry_text, "G") << "another step selected";

  view.chord_entry_text = "typed";
  Document undone = step;
  undone.draft.chord = "G7";
  app::chord_entry::synchronise(view, undone, token);
  EXPECT_EQ(view.chord_entry_text, "G7") << "the draft's chord changed (an undo)";

  view.chord_entry_text = "typed";
  // Only the token differs from the previous call, which is enough to reload the text and discard
  // the typing.
  app::chord_entry::synchronise(view, undone, new_token());
  EXPECT_EQ(view.chord_entry_text, "G7") << "another document adopted";

  // Never loaded with text already in the box: the text stays.
  auto fresh = app::ViewState::create();
  fresh.chord_entry_text = "Bb";
  app::chord_entry::synchronise(fresh, doc, token);
  EXPECT_EQ(fresh.chord_entry_text, "Bb");
  // The source is marked as loaded even though the text was kept, so later calls can detect a
  // change against it.
  EXPECT_TRUE(fresh.chord_entry_source.loaded);
}

TEST(ChordEntry, DrawingWithoutInputPushesNothing) {
  kit::test::Harness h({1000, 200});
  const auto token = new_token();
  Document doc = with_draft("Cmaj7");
  auto view = app::ViewState::create();
  std::vector<app::Intent> intents;
  for (int frame = 0; frame < 2; ++frame) h.frame([&] { app::chord_entry::show(h.ctx(), doc, token, view, intents); });
  EXPECT_EQ(view.chord_entry_text, "Cmaj7");
  EXPECT_TRUE(intents.empty());
}

TEST(ChordEntry, ARefusedTextIsShownAtTheFieldWithoutAConfirmButton) {
  EXPECT_FALSE(app::chord_entry::refusal("  "));
  EXPECT_FALSE(app::chord_entry::refusal(" Am7 "));
  ASSERT_TRUE(app::chord_entry::refusal("Xq7"));
  EXPECT_EQ(app::chord_entry::refusal("Xq7")->display_text(), "invalid root: Xq7");

  kit::test::Harness h({1000, 200});
  const auto token = new_token();
  const Document doc = with_draft("C");
  auto view = app::ViewState::create();
  view.chord_entry_text = "Xq7";
  // The record is filled in to match the document. Otherwise the first draw could treat the draft
  // as a new source and replace the refused text with C.
  view.chord_entry_source.loaded = true;
  view.chord_entry_source.symbol = "C";
  view.chord_entry_source.token = token;
  std::vector<app::Intent> intents;
  // Draws two frames with the current text and resets both results first, so one call cannot leak
  // into the next. The error colour is searched for in the raw vertices, so any other element
  // drawn in that colour would count as well.
  const auto drawn = [&](bool& danger_drawn, bool& button_shown) {
    kit::set_access_recording(true, h.ctx());
    for (int frame = 0; frame < 2; ++frame) h.frame([&] { app::chord_entry::show(h.ctx(), doc, token, view, intents); });
    const ImU32 danger = kit::Theme::current(h.ctx()).danger.imu32();
    danger_drawn = false;
    for (const ImDrawVert& v : h.draw_list()->VtxBuffer) danger_drawn = danger_drawn || v.col == danger;
    button_shown = false;
    for (const kit::AccessReport& r : kit::access_reports(h.ctx())) button_shown = button_shown || r.label == "Use chord";
  };
  bool danger = false, button = false;
  drawn(danger, button);
  EXPECT_TRUE(danger) << "the field and its message in the error colour";
  EXPECT_FALSE(button) << "no confirm button for a refused chord";
  // G7 is readable and differs from the draft C, so the error colour goes and the button appears.
  view.chord_entry_text = "G7";
  drawn(danger, button);
  EXPECT_FALSE(danger);
  EXPECT_TRUE(button);
  view.chord_entry_text = "Xq7";
  EXPECT_EQ(view.chord_entry_text, "Xq7");
  EXPECT_TRUE(intents.empty());
}

} // namespace
