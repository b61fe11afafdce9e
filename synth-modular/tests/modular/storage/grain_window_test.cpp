/*
 * Checks how a grain window is requested, computed and stored. A request turns sample rate and
 * grain settings into a length and shape, or into no window at all; fill_values then computes the
 * samples, and the last test covers the storage plan for grain voices. Most window values are
 * compared exactly, so the expected formulas must keep the same order of operations as the code
 * under test.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>

#include "synth/modular/storage/grain_window.hpp"
#include "synth/sample/grain/voice_storage.hpp"

namespace synth {
namespace {

using sample::GrainWindowShape;
using sample::GranularSettings;

// Width and peak get different values, so a request that mixed them up would be noticed.
GranularSettings window_settings(float duration, GrainWindowShape shape = GrainWindowShape::Hann,
                                 float spread = 0.0f) {
  GranularSettings s;
  s.duration = duration;
  s.window_shape = shape;
  s.duration_spread = spread;
  s.window_width = 0.25f;
  s.window_peak = 0.75f;
  return s;
}

// The length is rate times duration in milliseconds, rounded up: 44100 * 1 / 1000 = 44.1 gives 45.
// A NaN rate counts as 48000, a rate of 1000 is raised to 8000, and a duration of 0 counts as 1
// ms, hence 8 frames.
TEST(GrainWindowRequest, LengthFromTheRateAndTheGrainDuration) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    float rate;
    float duration;
    std::uint64_t length;
  };
  for (const Case c : {Case{48000.0f, 100.0f, 4800}, Case{8000.0f, 1.0f, 8}, Case{nan, 100.0f, 4800},
                       Case{2.0e6f, 1.0f, 1536}, Case{1000.0f, 1.0f, 8}, Case{44100.0f, 1.0f, 45},
                       Case{8000.0f, 0.0f, 8}}) {
    const GrainWindowRequest r = GrainWindowRequest::for_settings(c.rate, window_settings(c.duration));
    ASSERT_TRUE(r.has_window()) << c.rate;
    EXPECT_EQ(r.length, c.length) << c.rate << " " << c.duration;
    EXPECT_EQ(r.width, 0.25f);
    EXPECT_EQ(r.peak, 0.75f);
    EXPECT_EQ(r.window_shape(), GrainWindowShape::Hann);
  }
  // 2e6 Hz counts as 1536000 Hz; never fewer than two frames.
  EXPECT_EQ(GrainWindowRequest::for_settings(2.0e6f, window_settings(100.0f)).length, 153600u);
  EXPECT_GE(GrainWindowRequest::for_settings(-5.0f, window_settings(1.0f)).length, 2u);
}

// A spread as small as 0.01 is enough to get no window, even for Hann, which has one otherwise.
TEST(GrainWindowRequest, TriangleOrASpreadAsksForNoWindow) {
  EXPECT_FALSE(GrainWindowRequest::for_settings(48000.0f, window_settings(100.0f, GrainWindowShape::Triangle))
                   .has_window());
  EXPECT_EQ(GrainWindowRequest::for_settings(48000.0f, window_settings(100.0f, GrainWindowShape::Hann, 0.01f)).shape,
            GrainWindowRequest::kNoWindow);
  EXPECT_TRUE(GrainWindowRequest::for_settings(48000.0f, window_settings(100.0f, GrainWindowShape::Gaussian))
                  .has_window());
  EXPECT_TRUE(
      GrainWindowRequest::for_settings(48000.0f, window_settings(100.0f, GrainWindowShape::Tukey)).has_window());
}

TEST(GrainWindowRequest, SameWindowComparesBits) {
  GrainWindowRequest a{100, 0.5f, 0.5f, 0};
  GrainWindowRequest b = a;
  EXPECT_TRUE(a.same_window(b));
  // The next float above 0.5 is the smallest possible change, so a comparison with a tolerance
  // would fail here. Each case starts again from a copy of a, so only one field differs.
  b.width = std::nextafter(0.5f, 1.0f);
  EXPECT_FALSE(a.same_window(b));
  b = a;
  b.length = 101;
  EXPECT_FALSE(a.same_window(b));
  b = a;
  b.shape = 2;
  EXPECT_FALSE(a.same_window(b));
}

TEST(GrainWindowValues, GaussianOfWidthHalfReachesZeroAtTheEndsAndOneAtThePeak) {
  // The raw Gaussian at the ends, where t is -2 or 2: exp(-0.5 * 4) = exp(-2). Subtracting it and
  // dividing by 1 - edge moves the ends to 0 and keeps the peak at 1. With 101 frames the peak
  // falls exactly on index 50.
  const double edge = std::exp(-0.5 / 0.25);
  const std::vector<double> v = grain_window::fill_values(101, 101, 0.5f, 0.5f, GrainWindowShape::Gaussian, edge);
  ASSERT_EQ(v.size(), 101u);
  EXPECT_EQ(v[0], 0.0);
  EXPECT_EQ(v[100], 0.0);
  EXPECT_EQ(v[50], 1.0);
  // Next to the ends: the formula itself.
  const double t = (2.0 * (1.0 / 100.0) - 1.0) / 0.5;
  EXPECT_EQ(v[1], (std::exp(-0.5 * t * t) - edge) / (1.0 - edge));
}

// Width 0 leaves no ramp, yet the first and last frame are still 0, so the window jumps to 1 at
// index 1.
TEST(GrainWindowValues, TukeyWithoutTaperIsOneInside) {
  const std::vector<double> v = grain_window::fill_values(64, 64, 0.0f, 0.3f, GrainWindowShape::Tukey, 0.0);
  EXPECT_EQ(v[0], 0.0);
  EXPECT_EQ(v[63], 0.0);
  for (std::size_t i = 1; i < 63; ++i) EXPECT_EQ(v[i], 1.0) << i;
}

// The peak lies at 0.25 * 400 = index 100. The strict comparisons on both sides rule out flat
// stretches and a second peak.
TEST(GrainWindowValues, HannWithAnEarlyPeakRisesOverTheFirstQuarter) {
  const std::uint64_t length = 401;
  const std::vector<double> v = grain_window::fill_values(length, length, 0.5f, 0.25f, GrainWindowShape::Hann, 0.0);
  for (std::size_t i = 1; i <= 100; ++i) EXPECT_GT(v[i], v[i - 1]) << i;
  EXPECT_EQ(v[100], 1.0);
  for (std::size_t i = 101; i < length; ++i) EXPECT_LT(v[i], v[i - 1]) << i;
  // The rise follows sin^2 of the skewed position.
  const double w = (40.0 / 400.0) * 0.5 / 0.25;
  EXPECT_EQ(v[40], std::sin(std::numbers::pi * w) * std::sin(std::numbers::pi * w));
}

TEST(GrainWindowValues, ShortAndTruncatedWindows) {
  // Length 3: an end, the value at x = 0.5, an end.
  const std::vector<double> three = grain_window::fill_values(3, 3, 0.5f, 0.5f, GrainWindowShape::Hann, 0.0);
  ASSERT_EQ(three.size(), 3u);
  EXPECT_EQ(three[0], 0.0);
  EXPECT_EQ(three[1], 1.0);
  EXPECT_EQ(three[2], 0.0);
  const std::vector<double> tri = grain_window::fill_values(3, 3, 0.5f, 0.5f, GrainWindowShape::Triangle, 0.0);
  EXPECT_EQ(tri[1], 1.0);

  // A window stored short keeps the positions of its full length.
  const std::vector<double> full = grain_window::fill_values(1000, 1000, 0.5f, 0.5f, GrainWindowShape::Hann, 0.0);
  // The first argument is the number of stored frames, the second the full length. Frame 150
  // therefore lies at 150/999 in both windows, and the short one just stops early without a
  // closing zero.
  const std::vector<double> part = grain_window::fill_values(300, 1000, 0.5f, 0.5f, GrainWindowShape::Hann, 0.0);
  ASSERT_EQ(part.size(), 300u);
  for (std::size_t i = 0; i < part.size(); ++i) ASSERT_EQ(part[i], full[i]) << i;

  // Fewer than two frames: nothing but ends.
  for (const double x : grain_window::fill_values(4, 1, 0.5f, 0.5f, GrainWindowShape::Hann, 0.0)) EXPECT_EQ(x, 0.0);
  EXPECT_TRUE(grain_window::fill_values(0, 10, 0.5f, 0.5f, GrainWindowShape::Hann, 0.0).empty());
}

// Up to three voices need no ring. From four on the capacity is a power of two, so that capacity -
// 1 can serve as index mask.
TEST(GrainVoiceStorage, CountsOutsideOneToSixtyFourAreRefused) {
  EXPECT_EQ(grain_cloud::voice_storage(0).error(), dsp::StorageLayoutError::InvalidShape);
  EXPECT_EQ(grain_cloud::voice_storage(65).error(), dsp::StorageLayoutError::InvalidShape);
  struct Case {
    std::uint64_t count;
    std::uint64_t capacity;
  };
  for (const Case c : {Case{1, 0}, Case{3, 0}, Case{4, 512}, Case{5, 1024}, Case{64, 8192}}) {
    const auto s = grain_cloud::voice_storage(c.count);
    ASSERT_TRUE(s.has_value()) << c.count;
    EXPECT_EQ(s->count, c.count);
    EXPECT_EQ(s->record_bytes, c.count * sizeof(sample::GrainVoice));
    EXPECT_EQ(s->ring_capacity, c.capacity) << c.count;
    // Without the case for 0 the unsigned subtraction would wrap to the largest 64-bit value.
    EXPECT_EQ(s->ring_mask, c.capacity == 0 ? 0 : c.capacity - 1) << c.count;
  }
}

}  // namespace
}  // namespace synth
