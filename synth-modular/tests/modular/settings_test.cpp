/*
 * Checks how settings values are made valid and how small lookup rules behave at their edges:
 * clamping and defaults, parameter identity, ranges in a sorted key list, and modulation targets
 * against a source count. The tests share no state; each compares literal inputs with literal
 * results, so a changed limit or default has to be changed here too.
 */
#include "synth/modular/settings.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "base/numbers.hpp"

namespace {

using synth::ContourEnvelopeSettings;
using synth::KeyPair;
using synth::ParameterId;

using base::kNaNF;
using base::kInfF;

TEST(ContourEnvelopeSettings, NonfiniteValuesTakeDefaultsAndOthersAreClamped) {
  const ContourEnvelopeSettings nan{kNaNF, kNaNF, kNaNF, kNaNF, kNaNF, kNaNF, kNaNF, kNaNF, kNaNF};
  EXPECT_EQ(ContourEnvelopeSettings::sanitized(nan),
            (ContourEnvelopeSettings{0.0f, 5.0f, 0.0f, 150.0f, 0.7f, 250.0f, 0.0f, 0.0f, 0.0f}));
  // Infinity counts as nonfinite, not as very large: it gives the default and not the nearest
  // limit, whatever its sign.
  const ContourEnvelopeSettings inf{kInfF, -kInfF, kInfF, -kInfF, kInfF, -kInfF, kInfF, -kInfF, kInfF};
  EXPECT_EQ(ContourEnvelopeSettings::sanitized(inf), ContourEnvelopeSettings{});
  // Finite values go to the nearest limit: -1 to 0, 3e4 to 20000, 1.5 to 1, while the sixth field
  // reaches up to 30000 and the last three stay within -8 to 8.
  const ContourEnvelopeSettings out_of_range{-1.0f, 3e4f, -5.0f, 2e4f, 1.5f, 4e4f, 9.0f, -9.0f, 8.0f};
  EXPECT_EQ(ContourEnvelopeSettings::sanitized(out_of_range),
            (ContourEnvelopeSettings{0.0f, 20000.0f, 0.0f, 20000.0f, 1.0f, 30000.0f, 8.0f, -8.0f, 8.0f}));
}

// Each element is limited to plus or minus 1e6 by itself, and a nonfinite one becomes 0 without
// touching its neighbours.
TEST(ControlTriple, ClampsAndZeroesNonfiniteValues) {
  EXPECT_EQ(synth::controls::clamp_triple(kInfF, -2e6f, 3.0f), (std::array<float, 3>{0.0f, -1000000.0f, 3.0f}));
  EXPECT_EQ(synth::controls::clamp_triple(kNaNF, 2e6f, -kInfF), (std::array<float, 3>{0.0f, 1000000.0f, 0.0f}));
}

// The pairs around 170/171 and 212/213 mark where the index starts and stops to count.
TEST(ParameterIdEquality, OnlyIndexedKindsCompareTheIndex) {
  struct Case {
    ParameterId a;
    ParameterId b;
    bool equal;
  };
  const Case cases[] = {
      {{20, 1}, {20, 2}, true},   {{171, 1}, {171, 2}, false}, {{171, 3}, {171, 3}, true},
      {{212, 0}, {212, 1}, false}, {{170, 0}, {170, 9}, true},  {{213, 0}, {213, 9}, true},
      {{20, 1}, {21, 1}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(ParameterId::eq(c.a, c.b), c.equal) << int{c.a.kind};
}

// Keys compare by first, then second. {1, 2} covers the half-open range 1 to 3, while the missing
// {1, 3} gives 3 and 3, an empty range at the place where it would be inserted.
TEST(KeyRange, EqualRangesOfASortedList) {
  const std::vector<KeyPair> list{{1, 1}, {1, 2}, {1, 2}, {2, 0}};
  struct Case {
    KeyPair key;
    std::size_t lower;
    std::size_t upper;
  };
  const Case cases[] = {{{1, 2}, 1, 3}, {{0, 9}, 0, 0}, {{1, 1}, 0, 1}, {{2, 0}, 3, 4}, {{1, 3}, 3, 3}, {{9, 0}, 4, 4}};
  for (const Case& c : cases) {
    EXPECT_EQ(synth::key_range::lower(list, c.key), c.lower) << c.key.first << "," << c.key.second;
    EXPECT_EQ(synth::key_range::upper(list, c.key), c.upper) << c.key.first << "," << c.key.second;
  }
  EXPECT_EQ(synth::key_range::lower({}, {1, 1}), 0u);
  EXPECT_EQ(synth::key_range::upper({}, {1, 1}), 0u);
}

TEST(ModulationPlan, EveryTargetNamesAnExistingSource) {
  const synth::ModulationTarget first[] = {{0}, {2}};
  const synth::ModulationTarget second[] = {{1}, {3}};
  const std::span<const synth::ModulationTarget> lists[] = {first, second};
  // The highest target is 3, so four sources suffice and three do not. With no targets, even zero
  // sources are fine.
  EXPECT_TRUE(synth::modulation_plan::targets_reference_sources(lists, 4));
  EXPECT_FALSE(synth::modulation_plan::targets_reference_sources(lists, 3));
  EXPECT_FALSE(synth::modulation_plan::targets_reference_sources(lists, 0));
  EXPECT_TRUE(synth::modulation_plan::targets_reference_sources({}, 0));
}

}  // namespace
