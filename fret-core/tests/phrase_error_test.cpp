/*
 * Pins the default Weights and the exact sentences that display_text returns for PhraseError and
 * ArrangementBudget values. The errors sit in a table beside their full expected text, and one
 * loop compares them. The tests share no state, so they can run in any order, and a reworded
 * message fails here until its row is changed too.
 */
#include <gtest/gtest.h>

#include "fret/error/error.hpp"

namespace fret {
namespace {

TEST(Weights, Defaults) {
  const Weights w = Weights::defaults();
  // The comparison is by position, so both arrays must list the weights in the same order:
  // voice_entry_exit is second and must be 48. A weight missing from this list goes unchecked.
  const std::array<std::uint16_t, 11> got{w.voice_semitone, w.voice_entry_exit, w.bass_semitone,
                                          w.top_semitone,   w.hand_fret,        w.pressed_fret,
                                          w.press_coordinate, w.changed_string, w.static_span,
                                          w.static_fingers, w.static_barre};
  const std::array<std::uint16_t, 11> expected{4, 48, 2, 3, 6, 2, 2, 2, 1, 1, 1};
  EXPECT_EQ(got, expected);
}

TEST(PhraseError, DisplayTexts) {
  using E = PhraseError;
  // Steps and voicings are stored from 0 and printed from 1, while counts and limits print as they
  // are: InvalidCandidate{1, 4} reads "Step 2, voicing 5", but PhraseTooLong{65} reads 65. The
  // step comes first in the braces even where the sentence names the voicing first, as in
  // MissingLockedVoicing{0, 9}. The UINT64_MAX row expects 2^64, which a 64-bit addition of 1
  // would wrap to 0.
  const std::vector<std::pair<PhraseError, std::string>> cases{
      {E::EmptyPhrase{}, "Add a progression step before arranging"},
      {E::NoRoute{}, "No route satisfies the supplied physical transition constraints"},
      {E::ConstrainedPhraseTooLong{40, 32}, "A constrained phrase has 40 steps; the limit is 32"},
      {E::PhraseTooLong{65}, "A phrase has 65 steps; the limit is 64"},
      {E::NoEligibleVoicings{2}, "Step 3 has no eligible voicings"},
      {E::TooManyVoicings{0, 300}, "Step 1 has 300 voicings; the limit is 256"},
      {E::InvalidVoicing{"Fret zero must be represented as Open"},
       "Fret zero must be represented as Open"},
      {E::InvalidCandidate{1, 4, "String frets and sounding pitches disagree or exceed their range"},
       "Step 2, voicing 5: String frets and sounding pitches disagree or exceed their range"},
      {E::MissingLockedVoicing{0, 9}, "The locked voicing 10 does not exist at step 1"},
      {E::UnavailableSelection{3, 0},
       "Voicing 1 is unavailable or conflicts with the locked choice at step 4"},
      {E::SelectionLength{4, 3}, "A selection needs 4 steps, received 3"},
      {E::InvalidBudgets{"Arrangement budgets exceed their supported bounds"},
       "Arrangement budgets exceed their supported bounds"},
      {E::Cancelled{}, "Phrase arrangement was cancelled"},
      {E::BudgetExceeded{ArrangementBudget::CandidateEdges, 1234567, 1000000},
       "This phrase requires 1234567 CandidateEdges evaluations; the configured limit is 1000000. "
       "No candidate set was silently reduced"},
      {E::BudgetReached{ArrangementBudget::PathSearch, 16000000, 16000000},
       "Phrase arrangement reached the PathSearch budget (16000000/16000000); no partial result "
       "was applied"},
      {E::NoEligibleVoicings{UINT64_MAX}, "Step 18446744073709551616 has no eligible voicings"},
  };
  for (const auto& [error, text] : cases) EXPECT_EQ(display_text(error), text);
}

TEST(ArrangementBudget, DisplayTexts) {
  EXPECT_EQ(display_text(ArrangementBudget::CandidateEdges), "CandidateEdges");
  EXPECT_EQ(display_text(ArrangementBudget::PathSearch), "PathSearch");
}

} // namespace
} // namespace fret
