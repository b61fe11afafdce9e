/*
 * Checks the stereo image node from parameter resolution through to its audio output. Named values
 * are turned into a positional list, which either builds a settled node or goes through update()
 * to start a ramp. Exact comparisons cover the paths that must pass the input unchanged, while the
 * filter tests drive a side-only sine and compare its measured gain with the analog formula. Ramp
 * tests count samples, so at 48000 Hz they depend on the length of 384 asserted here.
 */
#include "fx/graph/stereo_image.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "base/numbers.hpp"
#include "graph/signal.hpp"

namespace fx {
namespace {

using base::kNaN;

// Values in descriptor order: width, bass Hz, bass slope, mid dB, shelf Hz,
// shelf dB, monitor, output dB.
struct ImageValues {
  // These defaults leave the signal alone, so a test names just the values it changes. Designated
  // initializers must follow this declaration order.
  double width = 1, bass_hz = 0, bass_slope = 0, mid_db = 0, shelf_hz = 3500, shelf_db = 0, monitor = 0,
         output_db = 0;
  std::array<double, 8> list() const { return {width, bass_hz, bass_slope, mid_db, shelf_hz, shelf_db, monitor, output_db}; }
};

// Construction applies the values at once, with no ramp, so tests can expect the full effect on
// the first sample. Changes made through update() fade in instead.
StereoImageNode make(ImageValues v, float rate = 48000.0f) { return StereoImageNode(rate, v.list()); }

TEST(StereoImageSettings, Resolve) {
  const double bass_low[] = {1, 0.1};
  EXPECT_EQ(StereoImageSettings::resolve(48000.0f, bass_low).bass_hz, 0.25);
  const double bass_off[] = {1, 5e-7};
  EXPECT_EQ(StereoImageSettings::resolve(48000.0f, bass_off).bass_hz, 0.0);
  const double bass_high[] = {1, 900};
  EXPECT_EQ(StereoImageSettings::resolve(48000.0f, bass_high).bass_hz, 600.0);
  const double shelf[] = {1, 0, 0, 0, 20000};
  EXPECT_EQ(StereoImageSettings::resolve(32000.0f, shelf).shelf_hz, 12000.0);
  // The ceiling depends on the rate: 3600 is 0.45 of 8000, while 0.45 of 32000 would be 14400,
  // above the fixed limit of 12000.
  EXPECT_EQ(StereoImageSettings::resolve(8000.0f, shelf).shelf_hz, 3600.0);
  // One bad value per position: NaN falls back to the default, a tiny gain of 1e-10 snaps to
  // exactly 0, and 20 and -30 are clamped to 12 and -24.
  const double odd[] = {kNaN, kNaN, 0.5, 1e-10, kNaN, 20, 1.6, -30};
  const StereoImageSettings s = StereoImageSettings::resolve(48000.0f, odd);
  EXPECT_EQ(s.width, 1.0);
  EXPECT_EQ(s.bass_hz, 0.0);
  EXPECT_EQ(s.bass_slope, 1.0);  // half away from zero
  EXPECT_EQ(s.mid_db, 0.0);
  EXPECT_EQ(s.shelf_hz, 3500.0);
  EXPECT_EQ(s.shelf_db, 12.0);
  EXPECT_EQ(s.monitor_normal, 0.0);  // 1.6 rounds to monitor 2: side only
  EXPECT_EQ(s.monitor_side, 1.0);
  EXPECT_EQ(s.output_db, -24.0);
  // Missing values take the defaults.
  const StereoImageSettings empty = StereoImageSettings::resolve(48000.0f, {});
  EXPECT_EQ(empty, StereoImageSettings{});
}

TEST(StereoImageNode, DefaultsPassTheInputExactly) {
  StereoImageNode node = make({});
  EXPECT_EQ(node.ramp_length(), 384u);
  // Forming mid and side and adding them back would lose the small channel next to the large one,
  // such as 3e-7 beside 1000000, so exact equality needs a path that skips that arithmetic.
  const float pairs[][2] = {{0.25f, -0.5f}, {1.0f, 1e-8f}, {1e-8f, -1.0f}, {1000000.0f, 3e-7f}, {0.1f, 0.3f}};
  for (const auto& p : pairs) {
    EXPECT_EQ(node.process_sample(p[0], p[1]), (StereoFrame{p[0], p[1]}));
  }
  // A non-finite sample is replaced by zero in its own channel, and the other channel still
  // passes.
  EXPECT_EQ(node.process_sample(std::numeric_limits<float>::quiet_NaN(), 0.5f), (StereoFrame{0.0f, 0.5f}));
  EXPECT_EQ(node.process_sample(0.5f, std::numeric_limits<float>::infinity()), (StereoFrame{0.5f, 0.0f}));
  EXPECT_TRUE(node.is_silent());
}

TEST(StereoImageNode, WidthAndMonitor) {
  StereoImageNode mono = make({.width = 0});
  const StereoFrame m = mono.process_sample(0.75f, 0.25f);
  EXPECT_EQ(m.left, 0.5f);
  EXPECT_EQ(m.right, 0.5f);
  // Mid is 0.5 and side 0.25. Width 2 doubles the side to 0.5, which gives 0.5 + 0.5 = 1 on the
  // left and 0.5 - 0.5 = 0 on the right.
  StereoImageNode wide = make({.width = 2});
  EXPECT_EQ(wide.process_sample(0.75f, 0.25f), (StereoFrame{1.0f, 0.0f}));

  StereoImageNode mid = make({.monitor = 1});
  EXPECT_EQ(mid.process_sample(0.75f, 0.25f), (StereoFrame{0.5f, 0.5f}));
  StereoImageNode side = make({.monitor = 2});
  EXPECT_EQ(side.process_sample(0.75f, 0.25f), (StereoFrame{0.25f, 0.25f}));
  // The -6 dB and +6 dB gains cancel, but only to within rounding, hence the tolerance. The
  // channels still match exactly because the side is zero.
  StereoImageNode trimmed = make({.mid_db = -6, .output_db = 6});
  const StereoFrame t = trimmed.process_sample(0.5f, 0.5f);
  EXPECT_NEAR(t.left, 0.5, 1e-6);
  EXPECT_EQ(t.left, t.right);
}

TEST(StereoImageNode, MonitorChangeFadesOverEightMilliseconds) {
  StereoImageNode node = make({});
  node.update(ImageValues{.monitor = 1}.list());
  // L = 1, R = 0: stereo gives (1, 0), mid gives (0.5, 0.5).
  StereoFrame y{};
  for (int i = 1; i <= 384; ++i) {
    y = node.process_sample(1.0f, 0.0f);
    if (i == 192) {
      EXPECT_NEAR(y.left, 0.75, 1e-6);
    }
    // Reaching the target before step 384 would mean the ramp ended early.
    if (i < 384) {
      ASSERT_NE(y, (StereoFrame{0.5f, 0.5f})) << i;
    }
  }
  EXPECT_EQ(y, (StereoFrame{0.5f, 0.5f}));
  EXPECT_EQ(node.process_sample(1.0f, 0.0f), (StereoFrame{0.5f, 0.5f}));
}

// Side gain in dB of a side-only sine through a settled node.
double side_gain_db(StereoImageNode& node, double frequency) {
  std::vector<float> out;
  std::vector<float> in;
  for (std::size_t n = 0; n < 96000; ++n) {
    // Opposite channels make the mid zero, so the node sees a pure side signal, and half the
    // output difference recovers it.
    const float x = testing::sine(frequency, 48000.0, n) * 0.5f;
    const StereoFrame y = node.process_sample(x, -x);
    // The first second lets the filters settle. The second that remains holds whole cycles of any
    // integer frequency, as the amplitude measurement requires.
    if (n >= 48000) {
      out.push_back((y.left - y.right) * 0.5f);
      in.push_back(x);
    }
  }
  return testing::db(testing::amplitude_at(out, frequency, 48000.0) / testing::amplitude_at(in, frequency, 48000.0));
}

TEST(StereoImageNode, BassMonoAndSideShelfResponses) {
  // Butterworth high-passes on the side at 120 Hz: -12 dB/octave, then -24.
  const double r = 30.0 / 120.0;
  StereoImageNode twelve = make({.bass_hz = 120});
  // With r = 0.25 the second-order formula gives about -24.1 dB, and the fourth-order one below
  // about -48.2 dB.
  EXPECT_NEAR(side_gain_db(twelve, 30.0), testing::db(r * r / std::sqrt(1 + std::pow(r, 4))), 0.05);
  StereoImageNode twenty_four = make({.bass_hz = 120, .bass_slope = 1});
  EXPECT_NEAR(side_gain_db(twenty_four, 30.0), testing::db(std::pow(r, 4) / std::sqrt(1 + std::pow(r, 8))), 0.05);
  StereoImageNode high = make({.bass_hz = 120});
  EXPECT_NEAR(side_gain_db(high, 4000.0), 0.0, 0.01);
  // Mid is untouched by the bass section.
  StereoImageNode mid = make({.bass_hz = 120});
  const StereoFrame m = mid.process_sample(0.25f, 0.25f);
  EXPECT_EQ(m, (StereoFrame{0.25f, 0.25f}));

  StereoImageNode shelf = make({.shelf_hz = 2000, .shelf_db = 6});
  EXPECT_NEAR(side_gain_db(shelf, 15000.0), 6.0, 0.1);
  StereoImageNode shelf_low = make({.shelf_hz = 2000, .shelf_db = 6});
  EXPECT_NEAR(side_gain_db(shelf_low, 50.0), 0.0, 0.05);
}

TEST(StereoImageNode, BassOffFadesThenClearsItsStates) {
  StereoImageNode node = make({.bass_hz = 150});
  for (std::size_t n = 0; n < 1000; ++n) node.process_sample(testing::sine(50.0, 48000.0, n), 0.0f);
  EXPECT_FALSE(node.is_silent());
  node.update(ImageValues{.bass_hz = 0}.list());
  // The filters must keep running while the bass section fades out, so the node may not report
  // silence for 383 samples. The input stays nonzero, so silence after sample 384 comes from
  // clearing the states and not from decay.
  for (int i = 1; i < 384; ++i) {
    node.process_sample(0.1f, -0.1f);
    ASSERT_FALSE(node.is_silent()) << i;
  }
  node.process_sample(0.1f, -0.1f);
  EXPECT_TRUE(node.is_silent());
  // Back on the fast path: the input passes exactly.
  EXPECT_EQ(node.process_sample(0.3f, 1e-9f), (StereoFrame{0.3f, 1e-9f}));
}

TEST(StereoImageNode, SlopeCrossfadeAndReset) {
  StereoImageNode a = make({.bass_hz = 200});
  StereoImageNode b = make({.bass_hz = 200, .bass_slope = 1});
  for (std::size_t n = 0; n < 2000; ++n) {
    const float x = testing::sine(90.0, 48000.0, n);
    a.process_sample(x, -x);
    b.process_sample(x, -x);
  }
  // Only the slope changes. An exact match with b at the end requires the second high-pass stage
  // in a to have been running already, with the same state.
  a.update(ImageValues{.bass_hz = 200, .bass_slope = 1}.list());
  StereoFrame ya{}, yb{};
  for (std::size_t n = 2000; n < 2000 + 384; ++n) {
    const float x = testing::sine(90.0, 48000.0, n);
    ya = a.process_sample(x, -x);
    yb = b.process_sample(x, -x);
  }
  // Both run the same filters; once the slope ramp has arrived their outputs agree.
  EXPECT_EQ(ya, yb);

  // Reset clears the filter states but keeps the updated settings, since the node it is compared
  // with is built with the new slope.
  a.reset();
  EXPECT_TRUE(a.is_silent());
  StereoImageNode fresh = make({.bass_hz = 200, .bass_slope = 1});
  for (std::size_t n = 0; n < 100; ++n) {
    const float x = testing::sine(300.0, 48000.0, n);
    ASSERT_EQ(a.process_sample(x, 0.0f), fresh.process_sample(x, 0.0f)) << n;
  }
}

TEST(StereoImageNode, OutputIsClampedToTheBinary32Range) {
  StereoImageNode node = make({.width = 2, .shelf_hz = 500, .shelf_db = 12, .output_db = 12});
  StereoFrame y{};
  // Width 2 alone would take the side to 6e38, above the binary32 maximum of about 3.4e38.
  // Checking the tenth frame also lets earlier filter state feed back first.
  for (int i = 0; i < 10; ++i) y = node.process_sample(3.0e38f, -3.0e38f);
  EXPECT_TRUE(std::isfinite(y.left));
  EXPECT_TRUE(std::isfinite(y.right));
}

} // namespace
} // namespace fx
