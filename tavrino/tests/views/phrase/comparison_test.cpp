/*
 * Checks the text and button states that the phrase comparison view derives from a
 * PhraseArrangement, then clicks through its dialog. The helpers build one arrangement whose
 * before and after sides are equal; each test that needs a difference edits its own copy and reads
 * the summary, rows, warnings or explanation again. The movement plans are fixed data and are not
 * recomputed from the shapes, so changing a fret alters verdicts and pitches but leaves the
 * movement totals alone. Step indexes in the data start at 0, while the text shown counts from 1.
 */
#include "app/views/phrase/comparison.hpp"

#include <gtest/gtest.h>

#include "app/i18n/labels.hpp"
#include "harness.hpp"
#include "views/view_fixtures.hpp"

namespace {

namespace domain = engine::domain;
namespace pc = app::views::phrase_comparison;

using viewtest::frets_of;
using viewtest::some_hand;

domain::Document comparison_progression() { return viewtest::c_am_f_g(); }

// Gives each movement one entering voice, no leaving voice and one held string, so totals over a
// plan can be checked by counting its transitions. Bass, top and hand movement stay unset.
fret::PlanTransition comparison_transition(std::uint64_t from, std::uint64_t to, std::uint16_t semitones) {
  fret::PlanTransition t;
  t.from_step = from;
  t.to_step = to;
  t.transition.semitones = semitones;
  t.transition.entered = 1;
  t.transition.departed = 0;
  t.transition.held_strings = {4};
  return t;
}

// The loop adds 0→1, 1→2 and 2→3 at 2 semitones each; a looping plan also gets 3→0 at 5. The
// looping sum is therefore 2+2+2+5 = 11 semitones, with 4 entering voices and 4 held positions,
// which the explanation text must repeat.
fret::PhrasePlan plan(bool looping, std::uint64_t total) {
  fret::PhrasePlan p;
  p.looping = looping;
  p.total = total;
  for (std::uint64_t i = 0; i + 1 < 4; ++i) p.transitions.push_back(comparison_transition(i, i + 1, 2));
  if (looping) p.transitions.push_back(comparison_transition(3, 0, 5));
  return p;
}

// Copies the progression into both sides so that the starting point has no changed shape. The
// candidate counts follow step order: row 0 reports 48 and row 1 reports 12.
engine::search::PhraseArrangement same_fingerings(bool looping) {
  engine::search::PhraseArrangement a;
  a.before = comparison_progression();
  a.after = a.before;
  a.proposed = plan(looping, 120);
  a.current = plan(looping, 120);
  a.candidate_counts = {48, 12, 30, 48};
  return a;
}

class PhraseComparison : public ::testing::Test {
protected:
  kit::test::Harness harness;
  // Must stay declared after the harness, because members are initialised in declaration order and
  // this pointer comes from it.
  ImGuiContext* ctx = harness.ctx();
};

// Only the frets decide the verdict: a different symbol and an authored hand still count as the
// same fingering, while one changed or newly opened string does not. Two shapes without frets are
// equal, but a shape with six muted strings (-1) differs from one with no frets at all.
TEST_F(PhraseComparison, FingeringVerdict) {
  const domain::Shape none{std::string("C"), std::nullopt, std::nullopt};
  const domain::Shape c{std::string("C"), frets_of({-1, 3, 2, 0, 1, 0}), std::nullopt};
  const domain::Shape c_other_symbol{std::string("Cadd"), frets_of({-1, 3, 2, 0, 1, 0}), some_hand()};
  const domain::Shape moved{std::string("C"), frets_of({-1, 3, 2, 0, 1, 3}), std::nullopt};
  const domain::Shape opened{std::string("C"), frets_of({0, 3, 2, 0, 1, 0}), std::nullopt};
  const domain::Shape rests{std::nullopt, frets_of({-1, -1, -1, -1, -1, -1}), std::nullopt};
  const struct {
    const domain::Shape *a, *b;
    bool same;
  } cases[] = {{&none, &none, true},   {&c, &c_other_symbol, true}, {&c, &moved, false}, {&c, &opened, false},
               {&none, &c, false},     {&c, &none, false},          {&rests, &rests, true}, {&rests, &none, false}};
  for (const auto& k : cases) EXPECT_EQ(pc::same_fingering(*k.a, *k.b), k.same);
}

TEST_F(PhraseComparison, UnchangedProposalReadsZeroChanges) {
  const engine::search::PhraseArrangement a = same_fingerings(false);
  EXPECT_EQ(pc::summary(ctx, a), "0 of 4 shapes change · one pass");
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(pc::step_row(ctx, a, i).verdict, "Unchanged fingering");
  EXPECT_TRUE(pc::warnings(ctx, a).empty());

  // One pass: the first row has no movement into it.
  const pc::StepRow first = pc::step_row(ctx, a, 0);
  EXPECT_FALSE(first.has_report);
  // The two lines are the whole list here, as the movement lines are added only when a transition
  // leads into the step. C3 comes from fret 3 on the A string, 45 + 3 = 48, and E4 is the open top
  // string.
  EXPECT_EQ(first.details, (std::vector<std::string>{"48 candidate shapes compared", "Bass C3 · highest E4"}));
  EXPECT_TRUE(first.connections.empty());
}

TEST_F(PhraseComparison, WrappingArrangementReturnsToStepOne) {
  engine::search::PhraseArrangement a = same_fingerings(true);
  // Only the third shape changes, hence 1 of 4. Both plans are untouched, so the current and
  // proposed explanation lines below stay identical.
  a.after.steps[2].shape.frets = frets_of({-1, -1, 3, 2, 1, 1});
  EXPECT_EQ(pc::summary(ctx, a), "1 of 4 shapes change · includes the return to step 1");
  const pc::StepRow first = pc::step_row(ctx, a, 0);
  ASSERT_TRUE(first.has_report);
  // The 3→0 transition gives the first row its movement report. Unset bass, highest and hand
  // values print as a dash, which keeps them apart from a measured zero.
  EXPECT_EQ(first.details[2], "From step 4: bass — · highest — · hand —");
  EXPECT_EQ(pc::step_row(ctx, a, 2).verdict, "Changed fingering");
  const std::vector<std::string> lines = pc::explanation(ctx, a);
  EXPECT_EQ(lines[0], "Current: 11 semitones · 4 entering / 0 leaving voices · 4 held positions");
  EXPECT_EQ(lines[1], "Proposed: 11 semitones · 4 entering / 0 leaving voices · 4 held positions");
}

TEST_F(PhraseComparison, UnresolvedCurrentStep) {
  engine::search::PhraseArrangement a = same_fingerings(false);
  a.before.steps[1].shape.frets.reset();
  // Without a current plan its button is disabled and its line drops out of the explanation, so
  // the proposed line moves up to index 0.
  a.current.reset();
  const pc::HearButtons with_audio = pc::hear_buttons(a, app::PlaybackScope::ProposedArrangement, std::nullopt);
  EXPECT_FALSE(with_audio.current.enabled);
  EXPECT_TRUE(with_audio.proposed.enabled);
  EXPECT_TRUE(with_audio.proposed.selected);
  EXPECT_FALSE(with_audio.current.selected);

  const std::vector<std::string> lines = pc::explanation(ctx, a);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0].rfind("Proposed: ", 0), 0u);
  // The 120 is the total given to the proposed plan; the missing current total reads as
  // unresolved.
  EXPECT_EQ(lines[3], "Movement cost: unresolved → 120. Voice ×4, entry/exit ×48, bass ×2, highest ×3, hand ×6, "
                      "pressed-fret movement ×2, changed press positions ×2, changed strings ×2; span, assigned "
                      "fingers and barre ×1.");
  const pc::StepRow row = pc::step_row(ctx, a, 1);
  // One side without frets counts as a changed fingering, not as an unknown one.
  EXPECT_FALSE(row.current_frets);
  EXPECT_EQ(row.verdict, "Changed fingering");
}

TEST_F(PhraseComparison, HearButtonsWithoutAudioAreDisabledWithTheReason) {
  const engine::search::PhraseArrangement a = same_fingerings(false);
  const pc::HearButtons b =
      pc::hear_buttons(a, app::PlaybackScope::CurrentArrangement, "No audio output device");
  EXPECT_FALSE(b.current.enabled);
  EXPECT_FALSE(b.proposed.enabled);
  // Selection follows the playback scope alone, so a disabled button can still be the selected
  // one.
  EXPECT_TRUE(b.current.selected);
  EXPECT_EQ(b.reason, "No audio output device");
}

TEST_F(PhraseComparison, Warnings) {
  engine::search::PhraseArrangement a = same_fingerings(false);
  a.before.steps[1].shape.authored_fingering = some_hand();
  a.before.steps[3].shape.authored_fingering = some_hand();
  a.before.steps[2].shape.authored_fingering = some_hand();
  // Step index 2 keeps a hand on both sides and so is left out of the cleared list; indexes 1 and
  // 3 lose theirs and are named as steps 2 and 4.
  a.after.steps[2].shape.authored_fingering = some_hand();
  a.retained_only_steps = {0, 2};
  a.limit_reached = true;
  EXPECT_EQ(pc::warnings(ctx, a),
            (std::vector<std::string>{"Authored hands are cleared on 2, 4 because their fret positions change.",
                                      "Kept the authored shape at steps 1, 3: this search found no alternatives.",
                                      "Some fingering searches reached their limit. More alternatives may exist."}));
  EXPECT_TRUE(pc::step_row(ctx, a, 1).hand_line);
  EXPECT_FALSE(pc::step_row(ctx, a, 0).hand_line);
}

TEST_F(PhraseComparison, MovementDetailsAndPitchConnections) {
  engine::search::PhraseArrangement a = same_fingerings(false);
  a.after.steps[1].intent.keep_shape = true;
  // The transition 0→1 belongs to the row it arrives at, so these values show up in row 1, not row
  // 0.
  fret::Transition& m = a.proposed.transitions[0].transition;
  m.features.bass = -3;
  m.features.top = 0;
  m.features.hand = 2;
  m.features.changed_strings = 3;
  m.features.kept_presses = 1;
  m.features.lifted_presses = 2;
  m.features.placed_presses = 1;
  // Strings are indexed from the lowest, and the label is 6 minus the index: 1 and 4 read as
  // strings 5 and 2.
  m.held_strings = {1, 4};
  // A motion without a source voice is entering and one without a destination is leaving. The
  // second number is a pitch: 48 to 45 is C3 to A2, matching the bass value of -3.
  m.motions = {{fret::Voice{1, 48}, fret::Voice{1, 45}, -3},
               {std::nullopt, fret::Voice{0, 40}, std::nullopt},
               {fret::Voice{5, 64}, std::nullopt, std::nullopt}};
  const pc::StepRow row = pc::step_row(ctx, a, 1);
  EXPECT_EQ(row.heading, "2 · " + app::i18n::shape_label(ctx, a.after, a.after.steps[1].shape) + " · kept");
  EXPECT_EQ(row.details, (std::vector<std::string>{
                             "12 candidate shapes compared", "Bass A2 · highest E4",
                             "From step 1: bass -3 semitones · highest +0 semitones · hand +2 frets",
                             "3 strings change · held positions 5, 2 · 1 press positions retained, 2 removed, 1 added"}));
  EXPECT_EQ(row.connections, (std::vector<std::string>{"C3 (string 5) → A2 (string 5)", "entering → E2 (string 6)",
                                                       "E4 (string 1) → leaving"}));

  a.proposed.transitions[1].transition.held_strings.clear();
  EXPECT_EQ(pc::step_row(ctx, a, 2).details[3],
            "0 strings change · held positions none · 0 press positions retained, 0 removed, 0 added");

  // Muting both sides keeps the verdict unchanged, and the pitch line says rest because no string
  // sounds.
  a.after.steps[3].shape.frets = frets_of({-1, -1, -1, -1, -1, -1});
  a.before.steps[3].shape.frets = a.after.steps[3].shape.frets;
  const pc::StepRow rests = pc::step_row(ctx, a, 3);
  EXPECT_EQ(rests.details[1], "Bass rest · highest rest");
  EXPECT_EQ(rests.verdict, "Unchanged fingering");
}

TEST_F(PhraseComparison, DialogButtonsAndCloseControl) {
  const engine::search::PhraseArrangement a = same_fingerings(false);
  std::vector<app::Intent> intents;
  pc::ShowInputs in{&a, app::PlaybackScope::WholeProgression, std::nullopt, std::nullopt};
  for (int i = 0; i < 3; ++i) harness.frame([&] { pc::show(ctx, in, intents); });
  EXPECT_TRUE(intents.empty());
  ImGuiWindow* window = ImGui::FindWindowByName("Compare fingerings###phrase-comparison");
  ASSERT_NE(window, nullptr);
  // The window's close control sits at the right of its title bar.
  const ImRect title = window->TitleBarRect();
  // The control is one font size wide and inset by the frame padding, so half a font size further
  // left reaches its centre.
  const ImVec2 close(title.Max.x - ImGui::GetStyle().FramePadding.x - ImGui::GetFontSize() * 0.5f,
                     (title.Min.y + title.Max.y) * 0.5f);
  harness.mouse_move(close);
  harness.frame([&] { pc::show(ctx, in, intents); });
  // Move, press and release each get their own frame, since ImGui compares input between frames
  // and a button fires when it is released over the item it was pressed on.
  harness.mouse_button(0, true);
  harness.frame([&] { pc::show(ctx, in, intents); });
  harness.mouse_button(0, false);
  harness.frame([&] { pc::show(ctx, in, intents); });
  ASSERT_EQ(intents.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<app::intent::CancelSearch>(intents[0]));
}

} // namespace
