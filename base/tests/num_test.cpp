/*
 * Checks text conversion, clamping, casting, identity counting and thread naming at the edges of
 * their ranges. Each test stands alone and shares no state with the others. Expected values are
 * mostly written as literals or taken from numeric_limits, so a change in rounding, saturation or
 * NaN handling shows up as a plain mismatch. The thread test is the one that depends on order,
 * since its results are written on another thread.
 */
#include "base/float_text.hpp"
#include "base/identity.hpp"
#include "base/num.hpp"
#include "base/sanitize.hpp"
#include "base/thread.hpp"

#include <cmath>
#include <cstdint>
#include <limits>

#include <gtest/gtest.h>

namespace {

TEST(FloatText, ShortestPositionalDigits) {
  struct Case { double v; const char* text; const char* debug; };
  const Case cases[] = {
      {0.72, "0.72", "0.72"},
      {110.0, "110", "110.0"},
      {0.0, "0", "0.0"},
      {-0.0, "-0", "-0.0"},
      {1e21, "1000000000000000000000", "1000000000000000000000.0"},
      {1.5e-7, "0.00000015", "0.00000015"},
      {-36.5, "-36.5", "-36.5"},
      {48000.0, "48000", "48000.0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base::float_text(c.v), c.text);
    EXPECT_EQ(base::float_debug_text(c.v), c.debug);
  }
  // Widening 0.3f to double first would give 0.30000001192092896, so the float overload has to
  // search for digits at its own precision.
  EXPECT_EQ(base::float_text(0.3f), "0.3");  // single precision keeps its own shortest digits
  EXPECT_EQ(base::float_text(std::nan("")), "NaN");
  EXPECT_EQ(base::float_text(-std::numeric_limits<double>::infinity()), "-inf");
}

TEST(FloatText, ReadsBackToTheSameValue) {
  // The list includes the smallest subnormal and the largest finite double. The comparison is
  // exact, so losing even one significant digit fails.
  for (double v : {0.1, 1.0 / 3.0, 123456.789, 5e-324, 1.7976931348623157e308}) {
    EXPECT_EQ(std::strtod(base::float_text(v).c_str(), nullptr), v);
  }
}

TEST(Num, NanAwareMinMaxClamp) {
  const double nan = std::nan("");
  EXPECT_EQ(base::fmin(nan, 2.0), 2.0);
  EXPECT_EQ(base::fmax(3.0, nan), 3.0);
  EXPECT_EQ(base::fmin(1.0, 2.0), 1.0);
  // Unlike fmin and fmax, which drop a NaN operand in favour of the number, fclamp lets a NaN
  // value through.
  EXPECT_TRUE(std::isnan(base::fclamp(nan, 0.0, 1.0)));
  EXPECT_EQ(base::fclamp(5.0, 0.0, 1.0), 1.0);
  EXPECT_EQ(base::fclamp(-5.0, 0.0, 1.0), 0.0);
}

TEST(Num, SanitiseTakesTheFallbackForNonFiniteThenClamps) {
  const float inf = std::numeric_limits<float>::infinity();
  EXPECT_EQ(base::fsanitize(std::nanf(""), 5.0f, 0.5f, 20.0f), 5.0f);
  EXPECT_EQ(base::fsanitize(inf, 0.5f, -16.0f, 16.0f), 0.5f);
  EXPECT_EQ(base::fsanitize(-inf, 0.5f, -16.0f, 16.0f), 0.5f);
  EXPECT_EQ(base::fsanitize(40.0f, 1.0f, 0.25f, 16.0f), 16.0f);
  EXPECT_EQ(base::fsanitize(-250.0f, 0.0f, -100.0f, 100.0f), -100.0f);
  EXPECT_EQ(base::fsanitize(3.0f, 1.0f, 0.0f, 4.0f), 3.0f);
  // A fallback outside the range is clamped as well.
  EXPECT_EQ(base::fsanitize(std::nan(""), 9.0, 0.0, 1.0), 1.0);
}

TEST(Num, SaturatingCasts) {
  EXPECT_EQ(base::saturating_cast<std::int32_t>(std::nan("")), 0);
  EXPECT_EQ(base::saturating_cast<std::int32_t>(1e20), std::numeric_limits<std::int32_t>::max());
  EXPECT_EQ(base::saturating_cast<std::int32_t>(-1e20), std::numeric_limits<std::int32_t>::min());
  EXPECT_EQ(base::saturating_cast<std::uint8_t>(-3.0), 0);
  EXPECT_EQ(base::saturating_cast<std::uint8_t>(300.0), 255);
  // 9.3e18 lies just above the signed 64-bit maximum of about 9.22e18, and 1.9e19 just above the
  // unsigned one of about 1.84e19.
  EXPECT_EQ(base::saturating_cast<std::int64_t>(9.3e18), std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(base::saturating_cast<std::uint64_t>(1.9e19), std::numeric_limits<std::uint64_t>::max());
  // In-range values truncate towards zero, so -2.9 becomes -2 and not -3.
  EXPECT_EQ(base::saturating_cast<std::int32_t>(-2.9f), -2);
}

TEST(Identity, ReportsExhaustionInsteadOfWrapping) {
  // Starting one below the maximum leaves exactly one identity to hand out. The next call returns
  // empty, and last() still reports the maximum.
  base::IdentityCounter counter(std::numeric_limits<std::uint64_t>::max() - 1);
  EXPECT_EQ(counter.next(), std::numeric_limits<std::uint64_t>::max());
  EXPECT_FALSE(counter.next().has_value());
  EXPECT_EQ(counter.last(), std::numeric_limits<std::uint64_t>::max());
}

TEST(NamedThread, KeepsTheFullNameAndGivesTheSystemFifteenBytes) {
  std::string inside;
  // The block ends t's lifetime before the strings are read. The checks below rely on its
  // destructor having waited for the body, which writes both strings by reference.
  std::string os;
  {
    base::NamedThread t("tavrino-recommendations", [&](std::stop_token) {
      inside = base::current_thread_name();
      os = base::os_thread_name();
    });
    EXPECT_EQ(t.name(), "tavrino-recommendations");
  }
  EXPECT_EQ(inside, "tavrino-recommendations");
  EXPECT_EQ(os, "tavrino-recomme");
}

} // namespace
