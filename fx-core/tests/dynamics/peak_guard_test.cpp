/*
 * Runs sanitize on sets of limiter settings and compares each field: NaN is replaced by the
 * default, and finite values are clamped to the field's range.
 */
#include "fx/dynamics/peak_guard.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace fx {
namespace {

TEST(PeakGuardSettings, SanitizeReplacesAndClamps) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    PeakGuardSettings in;
    PeakGuardSettings out;
  };
  // A release of 2 ms rises to 5 and one of 4000 drops to 1000. The last case lies within the
  // limits and must come back unchanged.
  const Case cases[] = {
      {{nan, nan, nan, nan}, {-0.4455280005931854f, 60.0f, 0.0f, 0.0f}},
      {{-30.0f, 2.0f, 150.0f, -5.0f}, {-18.0f, 5.0f, 100.0f, 0.0f}},
      {{3.0f, 4000.0f, -1.0f, 250.0f}, {0.0f, 1000.0f, 0.0f, 100.0f}},
      {{-6.0f, 80.0f, 5.0f, 30.0f}, {-6.0f, 80.0f, 5.0f, 30.0f}},
  };
  for (const Case& c : cases) {
    PeakGuardSettings s = c.in;
    s.sanitize();
    EXPECT_EQ(s.ceiling_db, c.out.ceiling_db);
    EXPECT_EQ(s.release_ms, c.out.release_ms);
    EXPECT_EQ(s.hold_ms, c.out.hold_ms);
    EXPECT_EQ(s.program_release_percent, c.out.program_release_percent);
  }
  // Widening a float to double is exact, so this pins the stored binary32 value.
  EXPECT_EQ(static_cast<double>(PeakGuardSettings::kDefaultCeilingDb), -0.4455280005931854);
}

} // namespace
} // namespace fx
