/*
 * Checks parse_version and compare against fixed strings: accepted versions must give back their
 * exact text, malformed ones must fail, and a hand-sorted list sets the order that compare has to
 * report.
 */
#include <gtest/gtest.h>

#include "update/release/semver.hpp"

namespace {

using update::release::compare;
using update::release::parse_version;

TEST(Semver, StrictParsing) {
  // The last entry holds 2^64-1, which must still parse; one more, in the rejected list below,
  // must fail rather than wrap to 0.
  for (const char* good : {"0.0.0", "1.2.3", "10.20.30", "1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-0.3.7",
                           "1.0.0-x-y-z.--", "1.0.0+20130313144700", "1.0.0-beta+exp.sha.5114f85", "1.0.0+001",
                           "18446744073709551615.0.0"}) {
    const auto v = parse_version(good);
    ASSERT_TRUE(v) << good;
    EXPECT_EQ(v->text(), good);
  }
  for (const char* bad : {"", "1", "1.2", "1.2.3.4", "v1.2.3", " 1.2.3", "1.2.3 ", "01.2.3", "1.02.3", "1.2.03",
                          "1.2.3-", "1.2.3+", "1.2.3-01", "1.2.3-a..b", "1.2.3-a_b", "1.2.3+a..b", "1.2.-3",
                          "18446744073709551616.0.0", "1.2.3-\xc3\xa9"}) {
    EXPECT_FALSE(parse_version(bad)) << bad;
  }
}

TEST(Semver, PrecedenceInOrder) {
  // Each is lower than the next.
  const char* ordered[] = {"0.2.2-beta.1", "0.2.2", "0.2.3", "0.10.0", "1.0.0-alpha", "1.0.0-alpha.1",
                           "1.0.0-alpha.beta", "1.0.0-beta", "1.0.0-beta.2", "1.0.0-beta.11", "1.0.0-rc.1",
                           "1.0.0", "1.0.0+build.1", "1.0.0+build.2", "2.0.0"};
  // Fifteen versions give 14 neighbouring pairs. 0.2.3 before 0.10.0 and beta.2 before beta.11
  // hold only if numbers compare by value, as text order would reverse both.
  for (std::size_t i = 0; i + 1 < std::size(ordered); ++i) {
    const auto a = parse_version(ordered[i]);
    const auto b = parse_version(ordered[i + 1]);
    ASSERT_TRUE(a && b);
    EXPECT_TRUE(compare(*a, *b) < 0) << ordered[i] << " < " << ordered[i + 1];
    EXPECT_TRUE(compare(*b, *a) > 0) << ordered[i + 1] << " > " << ordered[i];
  }
  // Build metadata takes part in the order above, so equality is tested with the same metadata on
  // both sides.
  EXPECT_TRUE(compare(*parse_version("1.0.0+7"), *parse_version("1.0.0+7")) == 0);
}

} // namespace
