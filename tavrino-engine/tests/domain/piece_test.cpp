/*
 * Exercises the rules that tie strings across a looping progression, and the edits that must
 * respect them. A tie continues the same string from the step before, and the first step continues
 * from the last one through a return tie. `check_piece` reports the first problem as step, string
 * and reason; `with_string_action` and `with_return_action` return an edited copy or such an
 * error. The cases start from a small progression with matching positions and break one rule at a
 * time.
 */
#include <gtest/gtest.h>

#include "engine/domain/model/document.hpp"
#include "fixture.hpp"

namespace engine::domain {
namespace {

using namespace testing;

// An empty step stands for the sketch or the document as a whole. Problems not bound to a string
// use string 0.
PieceError error(std::optional<std::size_t> step, std::uint8_t string, PieceReason reason) {
  return PieceError{step, string, reason};
}

// C, Am, G; string index 2 (D string) holds fret 2 in the first two steps.
Document piece_progression() {
  Document d;
  d.steps = {step("C", "x 3 2 0 1 0"), step("Am", "x 0 2 2 1 0"), step("G", "3 2 0 0 0 3")};
  return d;
}

TEST(PieceCheck, DisplayTexts) {
  // Steps are shown counting from 1, and strings as 6 minus the index, so step 2 and index 4 read
  // "Step 3 / string 2".
  EXPECT_EQ(display_text(error(2, 4, PieceReason::ChokedSource)),
            "Step 3 / string 2: A Choke breaks this string's earlier source. Release the tie explicitly before "
            "changing its source.");
  EXPECT_EQ(display_text(error(std::nullopt, 1, PieceReason::SketchTie)),
            "Sketch / string 5: An isolated sketch has no previous source. Use Repluck for a fresh start. Release "
            "the tie explicitly before changing its source.");
  EXPECT_EQ(display_text(error(0, 6, PieceReason::InvalidTarget)),
            "Step 1 / string 0: Choose an existing step and physical string. Release the tie explicitly before "
            "changing its source.");
  // For index 7 the subtraction would go below zero; the text stays at string 0.
  EXPECT_EQ(display_text(error(0, 7, PieceReason::InvalidTarget)).substr(0, 18), "Step 1 / string 0:");
}

TEST(PieceCheck, TiesBetweenMatchingPositionsPass) {
  Document d = piece_progression();
  // On both strings the first two steps hold the same fret, 2 here and 1 on string 4, which is
  // what lets a tie pass.
  d.steps[1].performance[2] = T;
  d.steps[1].performance[4] = T; // B string fret 1 in both
  EXPECT_TRUE(d.check_piece());
}

// `edit` is a plain function pointer, so the lambdas in the table cannot capture anything; each
// works only on the document it is given.
struct PieceCase {
  const char* name;
  void (*edit)(Document&);
  PieceError expected;
};

const PieceCase kPieceCases[] = {
    {"unknown tuning name", [](Document& d) { d.tuning = "Open E"; }, error(std::nullopt, 0, PieceReason::InvalidPhysical)},
    {"unknown name with custom tuning",
     [](Document& d) {
       // The name is checked even when a custom tuning supplies the pitches, so the valid pitches
       // below do not rescue it.
       d.tuning = "Open E";
       d.custom_tuning = fret::OpenPitches{40, 45, 50, 55, 59, 64};
     },
     error(std::nullopt, 0, PieceReason::InvalidPhysical)},
    {"capo 13", [](Document& d) { d.capo = 13; }, error(std::nullopt, 0, PieceReason::InvalidPhysical)},
    {"open pitch 97", [](Document& d) { d.custom_tuning = fret::OpenPitches{40, 45, 50, 55, 59, 97}; },
     error(std::nullopt, 0, PieceReason::InvalidPhysical)},
    {"selected performance differs",
     [](Document& d) {
       // Selecting makes the draft performance equal to that of step 1. Changing it without a sync
       // breaks that match, which is reported for the step with string 0 rather than string 3.
       d.select_step(1);
       d.draft_performance[3] = K;
     },
     error(1, 0, PieceReason::SelectionMismatch)},
    {"sketch tie", [](Document& d) { d.draft_performance[1] = T; }, error(std::nullopt, 1, PieceReason::SketchTie)},
    {"return tie without a first-step tie", [](Document& d) { d.wrap_ties[3] = true; },
     error(0, 3, PieceReason::ReturnTieWithoutTie)},
    {"return tie without steps",
     [](Document& d) {
       // With no steps left there is no first step to carry the tie, yet the error still names
       // step 0 along with the string.
       d.steps.clear();
       d.wrap_ties[5] = true;
     },
     error(0, 5, PieceReason::ReturnTieWithoutTie)},
    {"first-step tie without return tie", [](Document& d) { d.steps[0].performance[2] = T; },
     error(0, 2, PieceReason::MissingReturnTie)},
    {"tie from a choke",
     [](Document& d) {
       // Both steps hold fret 2 on this string, so the choke alone is what leaves the tie without
       // a source.
       d.steps[0].performance[2] = K;
       d.steps[1].performance[2] = T;
     },
     error(1, 2, PieceReason::ChokedSource)},
    {"tie from a step without frets",
     [](Document& d) {
       d.steps[0].shape.frets.reset();
       d.steps[1].performance[2] = T;
     },
     error(1, 2, PieceReason::TieWithoutFrets)},
    {"tie from a muted string", [](Document& d) { d.steps[1].performance[0] = T; }, error(1, 0, PieceReason::MutedTie)},
    {"tie between fret 3 and fret 5",
     [](Document& d) {
       // Puts fret 5 on string 1 where step 0 has fret 3; both strings sound, but a tie cannot
       // move to another fret.
       d.steps[1].shape.frets = frets("x 5 2 2 1 0");
       d.steps[1].performance[1] = T;
     },
     error(1, 1, PieceReason::MovedTie)},
    {"tied fret above the capo's limit",
     [](Document& d) {
       // The frets match in both steps, so the tie is not a moved one. What remains is that fret
       // 13 is out of reach with the capo at 12.
       d.capo = 12;
       d.steps[0].shape.frets = frets("x 13 x x x x");
       d.steps[1].shape.frets = frets("x 13 x x x x");
       d.steps[1].performance[1] = T;
     },
     error(1, 1, PieceReason::InvalidPhysical)},
    {"strings are checked in order, each across all steps",
     [](Document& d) {
       // Both problems end up in step 2: string 0 has a muted source and string 4 a choked one.
       // The lower string is reported because the strings form the outer order.
       d.steps[2].performance[0] = T; // step 2 string 0 comes from the muted string of Am
       d.steps[1].performance[4] = K;
       d.steps[2].performance[4] = T; // earlier step, higher string
     },
     error(2, 0, PieceReason::MutedTie)},
};

TEST(PieceCheck, FirstProblemIsReported) {
  for (const PieceCase& c : kPieceCases) {
    // A fresh progression for each case keeps one edit from leaking into the next.
    Document d = piece_progression();
    c.edit(d);
    const auto result = d.check_piece();
    // This has to be an `ASSERT`, since the next line reads `error()`, which a passing check would
    // not have.
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error(), c.expected) << c.name << ": " << display_text(result.error());
  }
}

TEST(PieceCheck, OneStepReturnTieTiesTheStepToItself) {
  Document d;
  d.steps = {step("C", "x 3 2 0 1 0")};
  // With a single step, the step before step 0 is step 0 itself, so fret 3 trivially matches. The
  // muted string 0 below fails all the same, because there is no sound to continue.
  d.wrap_ties[1] = true;
  d.steps[0].performance[1] = T;
  EXPECT_TRUE(d.check_piece());
  d.wrap_ties[0] = true;
  d.steps[0].performance[0] = T;
  EXPECT_EQ(d.check_piece().error(), error(0, 0, PieceReason::MutedTie));
}

TEST(PieceCheck, WithStringActionSetsTheCurrentShape) {
  Document d = piece_progression();
  // The string index is checked first: 6 is one past the last string, and the answer is
  // `InvalidTarget` rather than `SketchTie`.
  EXPECT_EQ(d.with_string_action(6, T).error(), error(std::nullopt, 6, PieceReason::InvalidTarget));
  EXPECT_EQ(d.with_string_action(1, T).error(), error(std::nullopt, 1, PieceReason::SketchTie));
  // A choke needs no source, so it is allowed on a sketch. It changes the draft and leaves the
  // steps alone.
  const auto choked = d.with_string_action(5, K);
  ASSERT_TRUE(choked);
  EXPECT_EQ(choked->draft_performance[5], K);
  EXPECT_EQ(choked->steps, d.steps);

  d.select_step(1);
  // The error stores the string in a `uint8_t`, so 300 is capped at 255; plain truncation would
  // give 44.
  EXPECT_EQ(d.with_string_action(300, T).error(), error(1, 255, PieceReason::InvalidTarget));
  // With a step selected, the action goes into the step and the draft together, which keeps the
  // match that `check_piece` demands.
  const auto tied = d.with_string_action(2, T);
  ASSERT_TRUE(tied);
  EXPECT_EQ(tied->steps[1].performance[2], T);
  EXPECT_EQ(tied->draft_performance[2], T);
  EXPECT_EQ(d.with_string_action(1, T).error(), error(1, 1, PieceReason::MovedTie));
}

TEST(PieceCheck, WithReturnActionSetsAndReleasesInOneEdit) {
  Document d = piece_progression();
  // Makes the last step fit the first on string 1, fret 3 in both, but not on string 4, where 3
  // meets 1.
  d.steps[2].shape.frets = frets("x 3 2 0 3 3");
  EXPECT_EQ(d.with_return_action(6, true).error(), error(0, 6, PieceReason::InvalidTarget));
  // The string is valid here, but an empty document has no first step to tie.
  EXPECT_EQ(Document{}.with_return_action(1, true).error(), error(0, 1, PieceReason::InvalidTarget));
  EXPECT_EQ(d.with_return_action(4, true).error(), error(0, 4, PieceReason::MovedTie));

  // With step 0 selected, the edit must also reach the draft performance, or the selected step and
  // its draft would disagree.
  d.select_step(0);
  const auto tied = d.with_return_action(1, true);
  ASSERT_TRUE(tied) << display_text(tied.error());
  EXPECT_TRUE(tied->wrap_ties[1]);
  EXPECT_EQ(tied->steps[0].performance[1], T);
  EXPECT_EQ(tied->draft_performance[1], T);

  // The return flag and the first step's tie require each other, so both are released in one edit.
  // The string goes back to a repluck, which makes the result equal to `d` again.
  const auto released = tied->with_return_action(1, false);
  ASSERT_TRUE(released);
  EXPECT_FALSE(released->wrap_ties[1]);
  EXPECT_EQ(released->steps[0].performance[1], R);
  EXPECT_EQ(*released, d);
}

TEST(PieceCheck, CandidateKeepsTies) {
  Document d = piece_progression();
  // Sets up one tie inside the progression and one across its end. Step 0 is then the source on
  // string 4 and the continuation on string 2.
  d.steps[1].performance[4] = T; // step 1 continues step 0 on the B string
  d.steps[2].shape.frets = frets("x 3 2 0 1 3");
  d.wrap_ties[2] = true;
  d.steps[0].performance[2] = T; // step 0 continues the last step on the D string
  ASSERT_TRUE(d.check_piece()) << display_text(d.check_piece().error());

  EXPECT_FALSE(d.candidate_keeps_ties(3, frets("x x x x x x")));
  EXPECT_FALSE(d.candidate_keeps_ties(0, frets("x 3 2 0 3 0"))) << "step 1 continues string 4 of step 0";
  EXPECT_FALSE(d.candidate_keeps_ties(0, frets("x 3 4 0 1 0"))) << "step 0 continues string 2";
  // Strings 2 and 4 keep frets 2 and 1, so the untied strings 0 and 5 are free to change.
  EXPECT_TRUE(d.candidate_keeps_ties(0, frets("3 3 2 0 1 3")));
  EXPECT_FALSE(d.candidate_keeps_ties(2, frets("x 3 4 0 1 3"))) << "the return tie holds the last step";
  // Only string 2 of the last step is tied, so the others may move or even be muted.
  EXPECT_TRUE(d.candidate_keeps_ties(2, frets("3 5 2 7 x x")));
  // Without frets the step has no position that its tie could hold, so even a muted candidate
  // passes, although the tie is still set.
  d.steps[1].shape.frets.reset();
  EXPECT_TRUE(d.candidate_keeps_ties(1, frets("x x x x x x")));
}

TEST(PieceCheck, WithoutStringActions) {
  Document d = piece_progression();
  d.steps[1].performance = {K, R, T, R, T, K};
  d.wrap_ties = {true, false, true, false, false, true};
  d.draft_performance[0] = K;
  // Clears actions in the steps, the draft and the return flags at once, since clearing only some
  // would leave ties that no longer pair up. Shapes stay as they are.
  const Document plain = d.without_string_actions();
  EXPECT_EQ(plain.wrap_ties, (std::array<bool, 6>{}));
  EXPECT_EQ(plain.draft_performance, Performance{});
  for (const Step& s : plain.steps) EXPECT_EQ(s.performance, Performance{});
  EXPECT_EQ(plain.steps[1].shape, d.steps[1].shape);
}

} // namespace
} // namespace engine::domain
