/*
 * Pins down how parameter values are brought into range, stored and validated in binary32 and
 * binary64. Domains replace or clamp a single value, with a frequency limit that follows the
 * sample rate; macro and slot containers then hand values back tagged with their precision. Voice
 * settings and 64-bit domains are instead accepted or refused as they stand. Broken ranges, wrong
 * precisions and bad indices stop the process, which the death tests match by message.
 */
#include "synth/modular/laws/parameter.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "base/numbers.hpp"
#include "synth/numeric/double_double.hpp"

namespace synth {
namespace {

using base::kNaNF;
using base::kInfF;

const ParameterDomain kCutoff{"Cutoff", 20.0f, 20000.0f, 1200.0f, 5.0f, {}, ParameterUnit::Hertz, ParameterScale::Set};
const ParameterDomain kSteps{"Steps", 1.0f, 32.0f, 8.0f, 0.0f, {}, ParameterUnit::Count, ParameterScale::Integer};
const ParameterDomain kMix{"Mix", 0.0f, 1.0f, 0.5f, 0.0f, {}, ParameterUnit::Number, ParameterScale::Linear};

TEST(ParameterDomain, CutoffCapFollowsTheRate) {
  struct Case {
    float rate;
    float expected;
  };
  // The cap is 0.45 x the rate: 32000 gives 14400. Rates under 8000 count as 8000, so 4000 still
  // gives 3600. At 500000 the domain's own maximum of 20000 is the lower limit.
  for (const Case c : {Case{32000.0f, 14400.0f}, Case{8000.0f, 3600.0f}, Case{4000.0f, 3600.0f},
                       Case{500000.0f, 20000.0f}, Case{kNaNF, 20000.0f}}) {
    EXPECT_EQ(kCutoff.clamp_at_rate(30000.0f, c.rate), c.expected) << c.rate;
    EXPECT_EQ(kCutoff.clamp_checked(ParameterValue::binary64(30000.0), c.rate),
              ParameterValue::binary64(c.expected));
  }
  EXPECT_EQ(ParameterDomain::frequency_cap(kNaNF), 21600.0f);
  EXPECT_EQ(ParameterDomain::frequency_cap(kInfF), 21600.0f);
  // With a maximum of 100000 the rate cap becomes the tighter bound, so the fallback for a NaN
  // rate shows: 0.45 x 48000 = 21600.
  const ParameterDomain open{"Freq", 20.0f, 100000.0f, 440.0f, 0.0f, {}, ParameterUnit::Hertz, ParameterScale::Linear};
  EXPECT_EQ(open.clamp_at_rate(90000.0f, kNaNF), 21600.0f);
}

TEST(ParameterDomain, NonFiniteValuesTakeTheDefault) {
  // Infinities are not clamped to the nearer bound: like NaN they give 1200, the domain's default.
  for (const float v : {kNaNF, kInfF, -kInfF}) {
    EXPECT_EQ(kCutoff.clamp_at_rate(v, 48000.0f), 1200.0f);
    EXPECT_EQ(kCutoff.clamp_checked(ParameterValue::binary64(v), 48000.0f), ParameterValue::binary64(1200.0));
  }
}

TEST(ParameterDomain, IntegerScaleRoundsAfterClampingAndBinary64StaysWide) {
  EXPECT_EQ(kSteps.clamp_at_rate(7.5f, 48000.0f), 8.0f);
  EXPECT_EQ(kSteps.clamp_at_rate(0.2f, 48000.0f), 1.0f);
  // Halves go up, not to the even neighbour: 6.5 becomes 7, where ties-to-even would give 6.
  EXPECT_EQ(kSteps.clamp_at_rate(6.5f, 48000.0f), 7.0f);
  EXPECT_EQ(kSteps.clamp_checked(ParameterValue::binary64(7.5), 48000.0f), ParameterValue::binary64(8.0));
  const ParameterValue wide = kMix.clamp_checked(ParameterValue::binary64(0.1), 48000.0f);
  EXPECT_TRUE(wide.is_binary64());
  // The value must not pass through binary32 on the way, which would turn it into about
  // 0.10000000149.
  EXPECT_EQ(wide.value, 0.1);
  const ParameterValue narrow = kMix.clamp_checked(ParameterValue::binary32(0.1f), 48000.0f);
  EXPECT_FALSE(narrow.is_binary64());
  EXPECT_EQ(narrow.as_f32(), 0.1f);
}

TEST(ParameterDomainDeathTest, BrokenRangeStops) {
  const ParameterDomain broken{"Broken", 5.0f, 1.0f, 2.0f, 0.0f, {}, ParameterUnit::Number, ParameterScale::Linear};
  EXPECT_DEATH(broken.clamp_at_rate(2.0f, 48000.0f), "min > max, or either was NaN. min = 5, max = 1");
}

TEST(MacroValues, PrecisionOfTheBank) {
  MacroValues wide(ValuePrecision::Binary64);
  wide.set(0, MappingValue::binary64(0.1));
  // A binary64 bank takes a binary32 value by widening it, so the rounding error of 0.1f stays in
  // and the value reads back tagged as binary64. The reverse direction is refused, as the death
  // test below shows.
  wide.set(7, MappingValue::binary32(0.1f));
  EXPECT_EQ(wide.get(0), ParameterValue::binary64(0.1));
  EXPECT_EQ(wide.get(7), ParameterValue::binary64(static_cast<double>(0.1f)));
  MacroValues narrow(ValuePrecision::Binary32);
  narrow.set(3, MappingValue::binary32(0.25f));
  EXPECT_EQ(narrow.get(3), ParameterValue::binary32(0.25f));
}

TEST(MacroValuesDeathTest, WrongPrecisionOrIndexStops) {
  MacroValues narrow(ValuePrecision::Binary32);
  // The message is matched as a regular expression, so its parentheses are escaped.
  EXPECT_DEATH(narrow.set(0, MappingValue::binary64(0.5)),
               "assertion failed: matches!\\(value, MappingValue::Binary32\\(_\\)\\)");
  EXPECT_DEATH(narrow.set(8, MappingValue::binary32(0.5f)), "macro index");
}

TEST(ParameterValues, ReadsInEitherPrecision) {
  const float f[] = {0.5f, 0.1f};
  const double d[] = {0.1, 3.0};
  const ParameterValues narrow = ParameterValues::binary32(f);
  const ParameterValues wide = ParameterValues::binary64(d);
  EXPECT_EQ(narrow.get(1), ParameterValue::binary32(0.1f));
  EXPECT_EQ(narrow.get_f64(1), static_cast<double>(0.1f));
  EXPECT_EQ(wide.get(0), ParameterValue::binary64(0.1));
  EXPECT_EQ(wide.get_f64(1), 3.0);
  // Both arrays hold two slots, so index 2 is the first one out of range.
  EXPECT_DEATH((void)wide.get(2), "parameter slot");
}

TEST(ScaledReadOut, SubnormalResultsRoundCorrectly) {
  // The read-out scales by 2^-512, so 3 x 2^-563 becomes 1.5 x 2^-1074, halfway between two
  // subnormals, and the tie goes to the even one, 2 x 2^-1074.
  EXPECT_EQ(DoubleDouble::unscaled_value({3.0 * 0x1p-563, 0.0}), 2.0 * 0x1p-1074);
  // The tiny negative low part puts the exact sum just under that tie, so the result must be 1 x
  // 2^-1074. Adding the two parts in binary64 first would lose it and round up again.
  EXPECT_EQ(DoubleDouble::unscaled_value({3.0 * 0x1p-563, -0x1p-700}), 0x1p-1074);
  EXPECT_EQ(DoubleDouble::unscaled_value({0.75, 0.0}), 0.75 * 0x1p-512);
}

TEST(VoiceSettings, GlideAndReferenceChecks) {
  struct Case {
    VoicePerformanceSettings settings;
    bool valid;
  };
  // The rows sit on and just past each limit. The reference runs from 1e-6 to 1e6 with both ends
  // allowed. Linear glide takes 0 to 1e9, and 1000000064 is the next float above; negative zero
  // passes as zero. Exponential glide takes 0.01 to 60000, and 60000.00390625 is again the next
  // float. With glide Off the two numbers are not checked, so NaN passes. The separate linear and
  // exponential pairs are checked even when no glide is selected by the row.
  const Case cases[] = {
      {{}, true},
      {{.reference_hz = 0.0}, false},
      {{.reference_hz = 2e6}, false},
      {{.reference_hz = 1e-6}, true},
      {{.reference_hz = 1e6}, true},
      {{.reference_hz = std::nan("")}, false},
      {{.glide = GlideLaw{GlideKind::Linear, 0.0f, 1e9f}}, true},
      {{.glide = GlideLaw{GlideKind::Linear, 0.0f, 1000000064.0f}}, false},
      {{.glide = GlideLaw{GlideKind::Linear, -0.0f, 1.0f}}, true},
      {{.glide = GlideLaw{GlideKind::Linear, -1e-30f, 1.0f}}, false},
      {{.glide = GlideLaw{GlideKind::Exponential, 0.01f, 60000.0f}}, true},
      {{.glide = GlideLaw{GlideKind::Exponential, 0.0099f, 100.0f}}, false},
      {{.glide = GlideLaw{GlideKind::Exponential, 10.0f, 60000.00390625f}}, false},
      {{.glide = GlideLaw{GlideKind::Off, kNaNF, kNaNF}}, true},
      {{.linear_glide = std::array{1.0f, kInfF}}, false},
      {{.exponential_glide = std::array{0.0f, 10.0f}}, false},
      {{.exponential_glide = std::array{5.0f, 10.0f}}, true},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(voice_settings::validate(cases[i].settings), cases[i].valid) << i;
  }
  // A glide kind of 3 is refused even with ordinary numbers beside it.
  EXPECT_FALSE(glide_law::validate_pair(3, 1.0f, 1.0f));
}

TEST(ParameterDomain64, NarrowDomainChecksTheRoundedValue) {
  const ParameterDomain64 narrow{0.0, 0.1, 0.0, ParameterScale::Linear, false};
  // 0.1 rounds up in binary32, just outside the bound.
  EXPECT_FALSE(narrow.contains(0.1));
  // Floats near 0.1 are about 7.5e-9 apart, so this value rounds to the same float as 0.1 and
  // falls outside too, although it is below the bound in binary64.
  EXPECT_FALSE(narrow.contains(0.09999999999));
  EXPECT_TRUE(narrow.contains(0.05));
  EXPECT_TRUE(kReferenceFrequencyDomain.contains(0.1));
  const ParameterDomain64 whole{0.0, 10.0, 1.0, ParameterScale::Integer, true};
  EXPECT_TRUE(whole.contains(3.0));
  // contains() does not round to an integer first, unlike the clamping calls: 3.5 is refused.
  EXPECT_FALSE(whole.contains(3.5));
}

}  // namespace
}  // namespace synth
