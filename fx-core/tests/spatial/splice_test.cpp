#include "fx/spatial/splice.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

namespace fx::detune {
namespace {

constexpr double kRate = 48000.0;

TEST(FindSplice, SilentReferenceKeepsTheExpectedPosition) {
  const auto silent = [](double p) { return p < 5000.0 ? 0.0f : 1.0f; };
  EXPECT_EQ(find_splice(SpliceReader(silent), 1000.0, {6000.0, 9000.0}, 7777.25, kRate), 7777.25);
  const auto quiet = [](double) { return 1e-5f; };  // E = 32e-10
  EXPECT_EQ(find_splice(SpliceReader(quiet), 0.0, {100.0, 900.0}, 123.0, kRate), 123.0);
}

TEST(FindSplice, ScoresMatchesLessTheirDistancePenalty) {
  // Period 250: the samples at 2500 equal those at 2000.
  const auto repeating = [](double p) { return static_cast<float>(std::sin(2.0 * std::numbers::pi * p / 250.0)); };
  const SpliceReader reader(repeating);
  const SpliceReference ref = SpliceReference::read(reader, 2000.0, kRate);
  EXPECT_EQ(ref.spacing, 12.0);
  const SpliceWindow window{1000.0, 3000.0};
  EXPECT_DOUBLE_EQ(ref.score(reader, 2000.0, 2000.0, window), 1.0);  // the expected position: no penalty
  EXPECT_NEAR(ref.score(reader, 2500.0, 2000.0, window), 1.0 - 0.002 * 500.0 / 2000.0, 1e-12);
  EXPECT_LT(ref.score(reader, 2125.0, 2000.0, window), 0.0);  // half a period off
}

TEST(FindSplice, FindsTheBestMatchNearTheExpectedPositionWithinItsBudget) {
  // A repeating history of period 250: matches lie every 250 samples; the
  // penalty picks the one nearest the expected position.
  const auto repeating = [](double p) {
    return static_cast<float>(std::sin(2.0 * std::numbers::pi * p / 250.0) +
                              0.3 * std::sin(2.0 * std::numbers::pi * p / 125.0 + 0.4));
  };
  int reads = 0;
  const auto counted = [&](double p) {
    ++reads;
    return repeating(p);
  };
  struct Case {
    double expected, match;
  };
  for (const Case c : {Case{5040.0, 5000.0}, Case{5230.0, 5250.0}, Case{4480.0, 4500.0}}) {
    reads = 0;
    const double found = find_splice(SpliceReader(counted), 1000.0, {4000.0, 6000.0}, c.expected, kRate);
    EXPECT_NEAR(found, c.match, 3.0) << c.expected;
    EXPECT_LE(reads, 32 * (1 + 67));
  }
  // A window of one point scores that point only against the expected one.
  const double one = find_splice(SpliceReader(repeating), 1000.0, {5000.0, 5000.0}, 5000.0, kRate);
  EXPECT_EQ(one, 5000.0);
  EXPECT_DEATH((void)find_splice(SpliceReader(repeating), 1000.0, {6000.0, 5000.0}, 5500.0, kRate),
               "splice search window is not ordered");
}

} // namespace
} // namespace fx::detune
