/*
 * Tests a three-band drive whose processed and dry paths must stay aligned and whose monitor modes
 * expose single parts of the sum. Most tests build a 21-value array from the defaults, run a fixed
 * input through the drive and compare it with bands from a separate splitter, shifted by the
 * 42-frame latency. The shift is part of the contract: a change in latency breaks the exact
 * comparisons. The remaining tests cover gliding weights, silence, retuning, allocation and the
 * check on the parameter count.
 */
#include "fx/multiband/drive.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <numbers>
#include <vector>

#include "base/invariant.hpp"
#include "rates.hpp"
#include "test_support/alloc_counter.hpp"

namespace fx {
namespace {

using testing::kRateF;
using DriveValues = std::array<double, 21>;
// Values 0 and 1 are the crossovers, 2 the parallel mix and 5 the monitor choice. From 6 on come
// three groups of five, one for each band, so the bands default to curves 0, 1 and 2.
constexpr DriveValues kDefaults = {180, 2800, 1, 0, 0.55, 0, 3, 0, 0.22, 0, 0.3, 8, 1, 0.45, 0, 0.4, 4, 2, 0.2, 0, 0.2};
// Offsets inside a band's five values.
constexpr std::size_t kDrive = 0, kCurve = 1, kMix = 2, kLevel = 3, kProtect = 4;

// For example, the mix of the high band is 6 + 5 * 2 + 2 = 18.
std::size_t band_value(std::size_t band, std::size_t field) { return 6 + 5 * band + field; }

// Works on its own copy of v, so calls can be nested to layer changes. If an index appears twice,
// the later entry wins.
DriveValues with(std::initializer_list<std::pair<std::size_t, double>> changes, DriveValues v = kDefaults) {
  for (auto [i, x] : changes) v[i] = x;
  return v;
}

DriveValues all_bands(std::size_t field, double x, DriveValues v = kDefaults) {
  for (std::size_t b = 0; b < 3; ++b) v[band_value(b, field)] = x;
  return v;
}

float input(int n) {
  // The small spike every 97 samples adds wideband content to the two sines.
  return 0.5f * std::sin(0.021f * n) + 0.25f * std::sin(0.7f * n) + (n % 97 == 0 ? 0.3f : 0.0f);
}

// The split bands of `input` as the node sees them, in f32.
std::vector<std::array<float, 3>> reference_bands(int frames, const CrossoverFrequencies& f) {
  ThreeBandSplitter splitter(kRateF, f);
  std::vector<std::array<float, 3>> out;
  for (int n = 0; n < frames; ++n) {
    const BandSamples s = splitter.split(input(n));
    // Each band is narrowed to float before any summing. The exact comparisons depend on this,
    // because a sum made in double could round differently.
    out.push_back({static_cast<float>(s.low), static_cast<float>(s.mid), static_cast<float>(s.high)});
  }
  return out;
}

std::vector<float> run_left(HarmonicDrive& drive, int frames) {
  std::vector<float> out;
  // The right channel gets the same signal three samples ahead, so any leak into the left would
  // spoil the exact comparisons.
  for (int n = 0; n < frames; ++n) out.push_back(drive.process_frame(input(n), input(n + 3)).first);
  return out;
}

TEST(HarmonicDrive, DryPathIsTheSplitDelayedByFortyTwo) {
  // A parallel mix of 0 leaves only the dry path, which still has to be delayed to match the
  // processed one.
  HarmonicDrive drive(kRateF, with({{2, 0.0}}));
  const auto bands = reference_bands(400, drive.crossovers());
  const auto out = run_left(drive, 400);
  for (std::size_t n = 0; n < out.size(); ++n) {
    const float expected = n < 42 ? 0.0f : bands[n - 42][0] + bands[n - 42][1] + bands[n - 42][2];
    ASSERT_EQ(out[n], expected) << n;
  }
}

TEST(HarmonicDrive, WetAlignedWithDry) {
  // No drive, no protection and a fully wet mix, together with the tiny 0.01 amplitude below, keep
  // the curve close to linear. What remains between the two nodes is then mostly timing.
  DriveValues v = all_bands(kMix, 1.0, all_bands(kDrive, 0.0, all_bands(kProtect, 0.0, all_bands(kCurve, 0.0))));
  HarmonicDrive wet(kRateF, v);
  HarmonicDrive dry(kRateF, with({{2, 0.0}}, v));
  for (int n = 0; n < 2400; ++n) {
    const float x = 0.01f * static_cast<float>(std::sin(2.0 * std::numbers::pi * 500.0 * n / kRateF));
    const float w = wet.process_frame(x, x).first;
    const float d = dry.process_frame(x, x).first;
    if (n > 1200) {
      // The tolerance is tight enough to catch a shift: at a rate of 48000, one sample of delay on
      // this sine would already differ by about 6.5e-4.
      ASSERT_NEAR(w, d, 2.5e-4f) << n;
    }
  }
}

TEST(HarmonicDrive, DifferenceMonitor) {
  struct Case {
    double parallel_mix;
    std::array<double, 3> level_db;
  };
  // With every band mix at 0, only the level separates the processed band from the dry one. A
  // level of 6 dB is a gain of 1.995, so at a parallel mix of 0.7 the monitor holds 0.7 * 0.995,
  // about 0.70 of the low band.
  const Case cases[] = {{1.0, {0.0, 0.0, 0.0}}, {0.7, {6.0, 0.0, 0.0}}, {0.4, {0.0, -9.0, 3.0}}};
  for (const Case& c : cases) {
    DriveValues v = with({{5, 1.0}, {2, c.parallel_mix}}, all_bands(kMix, 0.0));
    for (std::size_t b = 0; b < 3; ++b) v[band_value(b, kLevel)] = c.level_db[b];
    HarmonicDrive drive(kRateF, v);
    const auto bands = reference_bands(300, drive.crossovers());
    const auto out = run_left(drive, 300);
    for (std::size_t n = 0; n < out.size(); ++n) {
      float expected = 0.0f;
      for (std::size_t b = 0; b < 3 && n >= 42; ++b) {
        const float d = bands[n - 42][b];
        const float e = static_cast<float>(std::pow(10.0, c.level_db[b] / 20.0));
        expected += static_cast<float>(c.parallel_mix) * (d * e - d);
      }
      if (c.level_db == std::array<double, 3>{0.0, 0.0, 0.0}) {
        // With equal levels the two paths must cancel to exactly 0, not merely to something small.
        ASSERT_EQ(out[n], 0.0f) << n;
      } else {
        ASSERT_NEAR(out[n], expected, 1e-6f) << n;
      }
    }
  }
}

TEST(HarmonicDrive, LowMonitorIsTheProcessedLowBandAlone) {
  const DriveValues base = with({{5, 2.0}, {band_value(0, kMix), 0.6}, {band_value(0, kDrive), 18.0}});
  HarmonicDrive a(kRateF, base);
  // Only mid and high settings differ from the base, so with the low band monitored the two
  // outputs must be identical.
  HarmonicDrive b(kRateF, with({{band_value(1, kDrive), 30.0}, {band_value(1, kLevel), 12.0}, {band_value(2, kMix), 1.0},
                               {band_value(2, kCurve), 0.0}},
                              base));
  const auto out_a = run_left(a, 600);
  const auto out_b = run_left(b, 600);
  EXPECT_EQ(out_a, out_b);

  // With the low band's mix at 0 it is the delayed low band itself.
  HarmonicDrive plain(kRateF, with({{band_value(0, kMix), 0.0}}, base));
  const auto bands = reference_bands(300, plain.crossovers());
  const auto out = run_left(plain, 300);
  for (std::size_t n = 42; n < out.size(); ++n) ASSERT_EQ(out[n], bands[n - 42][0]) << n;
  EXPECT_NE(out_a, out);
}

TEST(HarmonicDrive, WeightsGlideAndSettleExactly) {
  HarmonicDrive drive(kRateF, kDefaults);
  EXPECT_EQ(drive.monitor_weight(0), 1.0);
  EXPECT_EQ(drive.curve_weight(2, 2), 1.0);
  // One frame later the new monitor weight must have started to move but still be under 0.05: a
  // change glides and does not jump.
  drive.set_parameters(with({{5, 3.0}, {band_value(0, kCurve), 2.0}}));
  drive.process_frame(0.1f, 0.1f);
  EXPECT_GT(drive.monitor_weight(3), 0.0);
  EXPECT_LT(drive.monitor_weight(3), 0.05);
  EXPECT_GT(drive.curve_weight(0, 0), 0.95);
  for (int n = 0; n < 4000; ++n) drive.process_frame(0.1f, 0.1f);
  // Exact values, so the glide has to snap to its target at the end instead of approaching it
  // forever.
  for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(drive.monitor_weight(i), i == 3 ? 1.0 : 0.0) << i;
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(drive.curve_weight(0, i), i == 2 ? 1.0 : 0.0) << i;

  // A monitor above 4 leaves every weight at 0; reset ends a glide at once.
  drive.set_parameters(with({{5, 9.0}, {band_value(0, kCurve), 2.0}}));
  drive.process_frame(0.1f, 0.1f);
  drive.reset();
  for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(drive.monitor_weight(i), 0.0) << i;
  EXPECT_EQ(drive.process_frame(0.3f, 0.3f), std::make_pair(0.0f, 0.0f));
}

TEST(HarmonicDrive, SilenceIsExact) {
  HarmonicDrive drive(kRateF, all_bands(kDrive, 36.0));
  EXPECT_TRUE(drive.is_silent());
  for (int n = 0; n < 100; ++n) ASSERT_EQ(drive.process_frame(0.0f, 0.0f), std::make_pair(0.0f, 0.0f));
  EXPECT_TRUE(drive.is_silent());
  run_left(drive, 200);
  EXPECT_FALSE(drive.is_silent());
  int frames = 0;
  // Bounds the wait at 480000 frames in case the tail never reaches silence.
  while (!drive.is_silent() && frames < 48000 * 10) {
    drive.process_frame(0.0f, 0.0f);
    ++frames;
  }
  EXPECT_TRUE(drive.is_silent()) << frames;
  // A NaN in the states must not pass for silence, since comparisons with NaN are false, and reset
  // has to remove it.
  drive.process_frame(std::nanf(""), 0.0f);
  EXPECT_FALSE(drive.is_silent());
  drive.reset();
  EXPECT_TRUE(drive.is_silent());
}

TEST(HarmonicDrive, TransientProtectionLowersTheMixOnAttacks) {
  // Difference monitor, drive mix 1: the output is only what the drive adds.
  const DriveValues v = with({{5, 1.0}}, all_bands(kMix, 1.0, all_bands(kDrive, 24.0)));
  HarmonicDrive open(kRateF, all_bands(kProtect, 0.0, v));
  HarmonicDrive guarded(kRateF, all_bands(kProtect, 1.0, v));
  double open_energy = 0.0, guarded_energy = 0.0;
  for (int n = 0; n < 120; ++n) {
    const float x = n >= 10 ? 0.8f * std::sin(0.05f * n) : 0.0f;
    const float a = open.process_frame(x, x).first;
    const float b = guarded.process_frame(x, x).first;
    // The step enters at frame 10 and leaves 42 frames later, at 52. The window covers the first
    // 20 frames of the attack, where protection must at least halve the added energy.
    if (n >= 52 && n < 72) {
      open_energy += a * a;
      guarded_energy += b * b;
    }
  }
  EXPECT_LT(guarded_energy, 0.5 * open_energy);
}

TEST(HarmonicDrive, CrossoversFollowTheClampedValues) {
  HarmonicDrive drive(kRateF, with({{0, 5000.0}}));
  const CrossoverFrequencies clamped = drive.crossovers();
  // The low crossover may come no closer than a factor of 2^(1/6) below the high one: 2800 /
  // 1.12246 is about 2494.5 Hz. Asking for 6000 afterwards meets the same limit and changes
  // nothing.
  EXPECT_NEAR(clamped.low_hz, 2800.0 / 1.122462048309373, 1e-9);
  run_left(drive, 50);
  drive.set_parameters(with({{0, 6000.0}}));
  EXPECT_EQ(drive.crossovers(), clamped);
  drive.set_parameters(with({{0, 300.0}, {1, 4000.0}}));
  EXPECT_EQ(drive.crossovers(), crossover_frequencies(kRateF, 300.0, 4000.0));
  // Retuning keeps the splitter states: no reset click.
  EXPECT_FALSE(drive.is_silent());
}

TEST(HarmonicDrive, AllocatesOnlyAtConstruction) {
  test_support::AllocationCounter counter;
  auto drive = std::make_unique<HarmonicDrive>(kRateF, kDefaults);
  // The count includes the one allocation that make_unique needs for the object itself.
  EXPECT_EQ(counter.count(), 7u);
  counter.reset();
  for (int n = 0; n < 300; ++n) {
    // Retunes the low crossover on every frame and steps through the five monitor choices, so
    // parameter changes are counted along with the audio path.
    drive->set_parameters(with({{0, 180.0 + n}, {5, static_cast<double>(n % 5)}}));
    drive->process_frame(input(n), input(n + 1));
    static_cast<void>(drive->is_silent());
  }
  drive->reset();
  EXPECT_EQ(counter.count(), 0u);
}

TEST(HarmonicDrive, WrongParameterCount) {
  try {
    // One value short of the 21 expected. Construction has to throw, and reaching the next line
    // fails the test.
    HarmonicDrive drive(kRateF, std::array<double, 20>{});
    FAIL();
  } catch (const base::InvariantFailure& failure) {
    EXPECT_EQ(failure.message(), "harmonic drive descriptor shape");
  }
}

} // namespace
} // namespace fx
