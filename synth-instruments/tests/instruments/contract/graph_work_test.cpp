/*
 * Tests the work counters that decide whether a synthesis graph or one more voice fits a budget.
 * Work is a fixed array of counts, one per dimension; it is scaled by voices, added to other work
 * and compared with the limits in dimension order. Both operations stop at the largest 64-bit
 * value, so an overflow can't turn into a small count and pass the check. The remaining tests fix
 * the exact texts for violations, dimensions and admission errors.
 */
#include "synth/instruments/contract/graph_work.hpp"

#include <gtest/gtest.h>

#include "synth/errors/texts.hpp"

namespace synth {
namespace {

// Turns a dimension into its slot in the counts and limits arrays, so a test can name the slot it
// sets.
constexpr auto index(GraphWorkDimension d) { return static_cast<std::size_t>(d); }

TEST(GraphWork, ScaleAndAddSaturateAtTheLargestCount) {
  GraphWork model;
  // Doubling 2^63 + 1 would wrap around to 2; the expected result is the maximum instead.
  model.counts[0] = (std::uint64_t{1} << 63) + 1;
  model.counts[1] = 7;
  model.counts[18] = 1;
  const GraphWork two = model.saturating_scale(2);
  EXPECT_EQ(two.counts[0], 18446744073709551615ull);
  EXPECT_EQ(two.counts[1], 14u);
  EXPECT_EQ(model.saturating_scale(0), GraphWork{});

  GraphWork near_top;
  // Adding 3 to this would wrap to 1, so the sum has to stop at the top. Slot 1 adds 0 and 21 as
  // usual.
  near_top.counts[18] = UINT64_MAX - 1;
  const GraphWork sum = near_top.saturating_add(model.saturating_scale(3));
  EXPECT_EQ(sum.counts[18], UINT64_MAX);
  EXPECT_EQ(sum.counts[1], 21u);
}

TEST(GraphWorkBudget, EqualPassesOneMoreIsRefusedAndTheEarlierDimensionIsNamed) {
  GraphWorkBudget budget;
  // A default budget accepts even the largest counts in these dimensions.
  EXPECT_FALSE(budget.check(GraphWork{{UINT64_MAX, UINT64_MAX}}).has_value());

  budget.limits[index(GraphWorkDimension::MomentSteps)] = 10;
  budget.limits[index(GraphWorkDimension::NoiseSteps)] = 5;
  GraphWork work;
  work.counts[index(GraphWorkDimension::MomentSteps)] = 10;
  work.counts[index(GraphWorkDimension::NoiseSteps)] = 5;
  // Both counts equal their limits, which still passes: a limit is the largest amount allowed.
  EXPECT_FALSE(budget.check(work).has_value());

  work.counts[index(GraphWorkDimension::NoiseSteps)] = 6;
  EXPECT_EQ(budget.check(work), (GraphWorkViolation{GraphWorkDimension::NoiseSteps, 5, 6}));

  work.counts[index(GraphWorkDimension::MomentSteps)] = 11;
  // Both dimensions are now over, by one each, and the report names MomentSteps because it comes
  // before NoiseSteps in the enumeration.
  EXPECT_EQ(budget.check(work), (GraphWorkViolation{GraphWorkDimension::MomentSteps, 10, 11}));
}

TEST(GraphWorkBudget, ASaturatedScaleIsRefusedByAnyLimitBelowTheTop) {
  GraphWork model;
  model.counts[index(GraphWorkDimension::GrainSteps)] = (std::uint64_t{1} << 63) + 1;
  GraphWorkBudget budget;
  // This limit is one below the top. A wrapped product of 2 would pass it, whereas the saturated
  // count exceeds it by one and is reported as the proposed amount.
  budget.limits[index(GraphWorkDimension::GrainSteps)] = UINT64_MAX - 1;
  EXPECT_EQ(budget.check(model.saturating_scale(2)),
            (GraphWorkViolation{GraphWorkDimension::GrainSteps, UINT64_MAX - 1, UINT64_MAX}));
}

TEST(GraphWorkBudgetError, TextsAndDebugForms) {
  const GraphWorkBudgetError exceeded{
      GraphWorkBudgetError::Exceeded{{GraphWorkDimension::MomentSteps, 10, 12}}};
  // The display text puts the debug form of the violation inside a sentence, so a change to the
  // debug form changes this message too.
  EXPECT_EQ(display_text(exceeded),
            "current graph work already exceeds the proposed budget: GraphWorkViolation { dimension: MomentSteps, "
            "limit: 10, proposed: 12 }");
  EXPECT_EQ(debug_text(exceeded),
            "Exceeded(GraphWorkViolation { dimension: MomentSteps, limit: 10, proposed: 12 })");
  const GraphWorkBudgetError unmodelled{GraphWorkBudgetError::UnmodelledTrack{3}};
  EXPECT_EQ(display_text(unmodelled), "track 3 has no immutable graph work model");
  EXPECT_EQ(debug_text(unmodelled), "UnmodelledTrack(3)");
}

TEST(GraphWorkDimension, PrintsEveryEnumeratorByName) {
  const char* names[] = {"GraphSamples",  "NodeEvaluations", "CableEvaluations",     "ParameterSlots",
                         "SvfSteps",      "LadderSteps",     "FmSteps",              "WavetableSteps",
                         "MomentSteps",   "MomentCandidateLimit", "MomentComponentLimit", "AdditiveSteps",
                         "EnvelopeSteps", "MorphSteps",      "SampleSteps",          "GrainSteps",
                         "UnisonSteps",   "SlewSteps",       "NoiseSteps"};
  // A dimension added without a name here stops the build. The list must also follow the
  // enumeration order, since the loop casts each position to a dimension.
  static_assert(std::size(names) == GraphWork::kDimensionCount);
  for (std::size_t i = 0; i < std::size(names); ++i) {
    EXPECT_EQ(debug_text(static_cast<GraphWorkDimension>(i)), names[i]);
  }
}

TEST(AdmissionErrorText, MatchesTheAdmissionTable) {
  using E = AdmissionError;
  const std::pair<E, const char*> cases[] = {
      {E::Layout{dsp::StorageLayoutError::CapacityOverflow},
       "synthesis storage exceeds an addressable allocation layout"},
      {E::Layout{dsp::StorageLayoutError::InvalidShape},
       "synthesis storage does not match a valid construction shape"},
      {E::LimitExceeded{{10, 1}, {0, 0}, {5, 1}}, "synthesis memory budget exceeded"},
      {E::UnsupportedInstrument{}, "this instrument has no admitted synthesis storage layout"},
      {E::UnadmittedAssets{}, "prepared source payloads have not been admitted to this resource pool"},
      {E::UnadmittedPreparation{}, "compiled patch and document have not been admitted to this resource pool"},
  };
  for (const auto& [error, text] : cases) EXPECT_EQ(display_text(error), text);
}

TEST(VoiceWorkAdmission, OneMoreVoiceAgainstTheBudget) {
  // With no budget set, even the largest cost per voice is admitted, whatever the number of active
  // voices.
  VoiceWorkAdmission unbounded;
  unbounded.per_voice.counts[0] = UINT64_MAX;
  EXPECT_FALSE(unbounded.check_one_more(100).has_value());

  VoiceWorkAdmission admission;
  admission.budget = GraphWorkBudget{};
  admission.budget->limits[0] = 10;
  admission.others.counts[0] = 4;
  admission.per_voice.counts[0] = 3;
  EXPECT_FALSE(admission.check_one_more(1).has_value());  // 4 + 3 × 2
  // The argument counts voices already active, and the check covers one more: 4 + 3 × 3 is 13,
  // over the limit of 10.
  EXPECT_EQ(admission.check_one_more(2), (GraphWorkViolation{GraphWorkDimension::GraphSamples, 10, 13}));
}

}  // namespace
}  // namespace synth
