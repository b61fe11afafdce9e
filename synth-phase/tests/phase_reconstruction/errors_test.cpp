/*
 * Fixes the exact wording of the integration and moment source errors, and the arithmetic of the
 * render work counters. Errors have two text forms: display_text gives a short sentence, while
 * debug_text gives nested records with field names and work counters. The counter tests add work
 * records and failed blocks to a tally and check its slots by number, so the order of the fields
 * is part of what they hold in place.
 */
#include "synth/phase_reconstruction/errors.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "synth/diagnostic.hpp"

namespace {

using synth::MomentBoundFailure;
using synth::MomentSourceError;
using synth::PhaseMixtureFailure;
using synth::PhaseMixtureIntegrationError;
using synth::PhaseMixtureWork;
using synth::PhaseReturnFailure;
using synth::PhaseReturnStage;
using synth::RenderWorkCounters;

TEST(PhaseMixtureIntegrationErrorText, NamesFailureIntervalBoundsAndCandidates) {
  PhaseMixtureWork work;
  work.candidate_panels = 12;
  EXPECT_EQ(synth::display_text(PhaseMixtureIntegrationError{PhaseMixtureFailure::DepthLimit, 4, 0.5, 0.75, work}),
            "moving wavetable integration DepthLimit at interval 4, [0.5, 0.75] after 12 candidates");
}

// Whole numbers lose their fraction in this form, as in 48000 or [0, 1], while 44100.5 keeps it.
// The expected lookup rates are 32 times the nominal ones: 32 * 48000 = 1536000 and 32 * 44100 =
// 1411200.
TEST(MomentSourceErrorText, EachVariantReadsAsTheUserSeesIt) {
  PhaseMixtureWork work;
  work.candidate_panels = 7;
  struct Case {
    MomentSourceError error;
    std::string text;
  };
  const Case cases[] = {
      {{MomentSourceError::UnsupportedArithmetic{}},
       "moment source requires supported IEEE rounding and underflow controls"},
      {{MomentSourceError::LookupRateMismatch{1536000.0, 48000.0}},
       "moment source requires lookup rate 1536000 Hz, received 48000 Hz"},
      {{MomentSourceError::LookupRateMismatch{1411200.0, 44100.5}},
       "moment source requires lookup rate 1411200 Hz, received 44100.5 Hz"},
      {{MomentSourceError::Integration{{PhaseMixtureFailure::WorkBudgetExceeded, 3, 0.0, 1.0, work}}},
       "moving wavetable integration WorkBudgetExceeded at interval 3, [0, 1] after 7 candidates"},
      {{MomentSourceError::Integration{{PhaseMixtureFailure::AccuracyNotMet, 31, 0.96875, 1.0, {}}}},
       "moving wavetable integration AccuracyNotMet at interval 31, [0.96875, 1] after 0 candidates"},
      {{MomentSourceError::Prefilter{12, {}}}, "nonfinite moment prefilter output at dense interval 12"},
      {{MomentSourceError::Return{{PhaseReturnStage::FinalReturn, 0}, {}}}, "nonfinite phase return at FinalReturn, lane 0"},
      {{MomentSourceError::Return{{PhaseReturnStage::Input, 17}, {}}}, "nonfinite phase return at Input, lane 17"},
      {{MomentSourceError::Bounds{{MomentBoundFailure::Return{{PhaseReturnStage::Halfband3, 2}}}, {}}},
       "nonfinite moment source bound at Return(PhaseReturnFailure { stage: Halfband3, lane: 2 })"},
      {{MomentSourceError::Bounds{{MomentBoundFailure::Output{}}, {}}}, "nonfinite moment source bound at Output"},
      {{MomentSourceError::Bounds{{MomentBoundFailure::Prefilter{4}}, {}}},
       "nonfinite moment source bound at Prefilter { interval_index: 4 }"},
  };
  // The unqualified call is found through the argument's type, which lives in synth.
  for (const Case& c : cases) EXPECT_EQ(display_text(c.error), c.text);
}

TEST(MomentSourceErrorText, DiagnosticFormNestsRecordsWithEveryCounter) {
  PhaseMixtureWork work;
  work.candidate_panels = 7;
  // Larger than 2^32 - 1 = 4294967295, so a counter printed through 32 bits would show a different
  // number.
  work.zero_components = 5000000000ULL;
  work.reader_moment_fallbacks = 2;
  const MomentSourceError error{
      MomentSourceError::Integration{{PhaseMixtureFailure::DepthLimit, 3, 0.0, 1e-5, work}}};
  const std::string text = debug_text(error);
  // Searching backwards from position 0 can match just at the start, so this asks whether the text
  // begins with the given prefix.
  EXPECT_EQ(text.rfind("Integration(PhaseMixtureIntegrationError { failure: DepthLimit, interval_index: 3, "
                       "begin: 0.0, end: 1e-5, work: PhaseMixtureWork { candidate_panels: 7, stable_panels: 0, ",
                       0),
            0u)
      << text;
  EXPECT_NE(text.find(", zero_components: 5000000000, affine_attempts: 0, "), std::string::npos) << text;
  // The last counter is followed by three closing marks: the work record, the error record and the
  // variant.
  EXPECT_NE(text.find(", reader_moment_cells: 0, reader_moment_fallbacks: 2 } })"), std::string::npos) << text;

  const MomentSourceError rate{MomentSourceError::LookupRateMismatch{1536000.0, 48000.0}};
  EXPECT_EQ(debug_text(rate), "LookupRateMismatch { expected: 1536000.0, actual: 48000.0 }");
}

// The table brackets both switches to exponent form. 1e-4 is still written out and 9.5e-5 is not;
// 9999999999999998.0, the largest double below 1e16, is written out and 1e16 is not. Digits are
// the shortest that identify the value, so the smallest subnormal reads 5e-324.
TEST(DiagnosticForm, FloatsKeepAFractionAndUseExponentsOutsideTheMiddleRange) {
  struct Case {
    double value;
    const char* text;
  };
  const Case cases[] = {
      {48000.0, "48000.0"}, {0.0, "0.0"},          {-0.0, "-0.0"},    {0.5, "0.5"},
      {1e-4, "0.0001"},     {9.5e-5, "9.5e-5"},    {1e16, "1e16"},    {9999999999999998.0, "9999999999999998.0"},
      {-1.25e20, "-1.25e20"}, {5e-324, "5e-324"},  {1.0 / 0.0, "inf"}, {0.1, "0.1"},
  };
  for (const Case& c : cases) EXPECT_EQ(synth::diagnostic::float_form(c.value), c.text) << c.value;
}

// In slot 0 the sum would wrap to 3, so it must stop at UINT64_MAX and raise the flag, while slot
// 5 adds normally.
TEST(RenderWorkCounters, MergeSaturatesAndKeepsTheFlag) {
  RenderWorkCounters a;
  a.counters[0] = UINT64_MAX - 1;
  a.counters[5] = 10;
  RenderWorkCounters b;
  b.counters[0] = 5;
  b.counters[5] = 20;
  a.merge(b);
  EXPECT_EQ(a.counters[0], UINT64_MAX);
  EXPECT_EQ(a.counters[5], 30u);
  EXPECT_TRUE(a.overflow);

  RenderWorkCounters flagged;
  flagged.overflow = true;
  RenderWorkCounters c;
  c.counters[1] = 1;
  // Merging two unflagged tallies must not raise the flag; the next merge shows that it spreads
  // from the argument.
  c.merge(RenderWorkCounters{});
  EXPECT_FALSE(c.overflow);
  c.merge(flagged);
  EXPECT_TRUE(c.overflow);
  EXPECT_EQ(c.counters[1], 1u);

  // The other direction: merging an unflagged tally must not clear a flag already set.
  RenderWorkCounters d;
  d.overflow = true;
  d.merge(RenderWorkCounters{});
  EXPECT_TRUE(d.overflow);
}

TEST(RenderWorkCounters, AddingWorkCountsTheRecordAndWidensEachCounterInOrder) {
  RenderWorkCounters tally;
  // Slot 0 counts records, not work, so an empty record still adds 1 there and leaves the others
  // at 0.
  tally.add_phase_mixture_work(PhaseMixtureWork{});
  EXPECT_EQ(tally.counters[0], 1u);
  for (std::size_t i = 1; i < RenderWorkCounters::kCounterCount; ++i) EXPECT_EQ(tally.counters[i], 0u);

  PhaseMixtureWork work;
  // The 32-bit maximum fits in a 64-bit slot, so this alone must not saturate anything.
  work.candidate_panels = UINT32_MAX;
  work.zero_components = UINT64_MAX;
  work.affine_attempts = 3;
  work.reader_moment_fallbacks = 9;
  tally.add_phase_mixture_work(work);
  EXPECT_EQ(tally.counters[0], 2u);
  EXPECT_EQ(tally.counters[1], UINT32_MAX);
  EXPECT_EQ(tally.counters[11], UINT64_MAX);
  EXPECT_EQ(tally.counters[12], 3u);
  EXPECT_EQ(tally.counters[32], 9u);
  EXPECT_FALSE(tally.overflow);
  // The second full-size addition to slot 11 is what overflows; the first started from 0 and
  // fitted exactly.
  tally.add_phase_mixture_work(work);
  EXPECT_EQ(tally.counters[11], UINT64_MAX);
  EXPECT_TRUE(tally.overflow);
}

// A rate mismatch carries no work but still counts as a record, giving 3 in slot 0. The stable
// panels come from the other two errors: 4 + 4 = 8 in slot 2.
TEST(RenderWorkCounters, FailedBlocksAddTheirWorkOrNone) {
  PhaseMixtureWork work;
  work.stable_panels = 4;
  RenderWorkCounters tally;
  tally.add_failed_block({MomentSourceError::LookupRateMismatch{1536000.0, 48000.0}});
  tally.add_failed_block({MomentSourceError::Integration{{PhaseMixtureFailure::DepthLimit, 0, 0.0, 1.0, work}}});
  tally.add_failed_block({MomentSourceError::Return{{PhaseReturnStage::Halfband1, 0}, work}});
  EXPECT_EQ(tally.counters[0], 3u);
  EXPECT_EQ(tally.counters[2], 8u);
}

}  // namespace
