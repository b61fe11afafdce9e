/*
 * Checks which frame sets a wavetable bank accepts and how preparation turns raw frames into
 * band-limited levels. The preparation tests run prepare_bank, analyse the resulting frames again,
 * and compare their spectra with the source, using tolerances scaled by the source's largest
 * harmonic. Expected level counts follow from halving the harmonic limit, starting at half the
 * table length. The last test checks the analysis itself on a known tone.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <random>

#include "synth/wavetable/preparation/preparation.hpp"

namespace {

using synth::WavetableBank;
using synth::WavetableBankError;
using synth::WavetableBankLevel;
namespace prep = synth::wavetable_preparation;

// The seed makes a run repeatable, but the distribution's values may differ between standard
// libraries, so the tests compare properties and not stored samples.
std::vector<float> random_frame(std::size_t length, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> d(-1.0f, 1.0f);
  std::vector<float> f(length);
  for (float& x : f) x = d(rng);
  return f;
}

double largest(const prep::FrameSpectrum& s) {
  double m = 0.0;
  for (auto c : s.harmonics) m = std::max(m, std::abs(c));
  return m;
}

TEST(WavetableBankCreate, RefusesWhatTheCyclicReadCannotWrap) {
  struct Case {
    std::vector<WavetableBankLevel> levels;
    WavetableBankError error;
  };
  // Lengths 3, 0 and 6 are refused. The last case hides the bad length in the second frame of the
  // second level, so checking just the first frame would miss it. A single sample, tested below,
  // is accepted.
  const Case cases[] = {
      {{}, WavetableBankError::NoLevels},
      {{{1.0f, {}}}, WavetableBankError::NoFrames},
      {{{1.0f, {std::vector<float>(3)}}}, WavetableBankError::FrameLength},
      {{{1.0f, {std::vector<float>{}}}}, WavetableBankError::FrameLength},
      {{{2.0f, {std::vector<float>(4)}}, {1.0f, {std::vector<float>(4), std::vector<float>(6)}}},
       WavetableBankError::FrameLength},
  };
  for (const Case& c : cases) {
    auto bank = WavetableBank::create(c.levels);
    ASSERT_FALSE(bank.has_value());
    EXPECT_EQ(bank.error(), c.error);
  }
  EXPECT_TRUE(WavetableBank::create({{0.5f, {std::vector<float>(1)}}}).has_value());
}

TEST(WavetableBankPreparation, PowerOfTwoFrameKeepsLevelZeroAndHalvesTheLimit) {
  const std::vector<std::vector<float>> frames{random_frame(2048, 1)};
  const WavetableBank bank = prep::prepare_bank(frames);
  // The limits run 1024, 512, ... 1, which is eleven levels. Each keeps all 2048 samples; higher
  // levels lose harmonics, not length.
  ASSERT_EQ(bank.level_count(), 11u);
  EXPECT_EQ(bank.level(0).frames[0], frames[0]);  // bit for bit
  const prep::FrameSpectrum source = prep::analyse_frame(frames[0]);
  const double peak = largest(source);
  for (std::uint64_t t = 0; t < bank.level_count(); ++t) {
    const WavetableBankLevel& level = bank.level(t);
    const double limit = 1024.0 / std::ldexp(1.0, static_cast<int>(t));
    EXPECT_EQ(level.harmonic_limit, static_cast<float>(limit));
    ASSERT_EQ(level.frames.size(), 1u);
    ASSERT_EQ(level.frames[0].size(), 2048u);
    if (t == 0) continue;
    const prep::FrameSpectrum s = prep::analyse_frame(level.frames[0]);
    EXPECT_NEAR(s.mean, source.mean, 1e-6 * peak);
    for (std::size_t i = 0; i < s.harmonics.size(); ++i) {
      const double h = static_cast<double>(i + 1);
      // The limit itself is kept: level 1 must still hold harmonic 512 and have nothing from 513
      // up.
      if (h <= limit) {
        ASSERT_LE(std::abs(s.harmonics[i] - source.harmonics[i]), 1e-6 * peak) << "level " << t << " h " << h;
      } else {
        ASSERT_LE(std::abs(s.harmonics[i]), 1e-6 * peak) << "level " << t << " h " << h;  // -120 dB
      }
    }
  }
}

TEST(WavetableBankPreparation, OddLengthFrameIsResynthesisedAtThePowerOfTwoAbove) {
  const std::vector<std::vector<float>> frames{random_frame(600, 2)};
  const WavetableBank bank = prep::prepare_bank(frames);
  ASSERT_EQ(bank.level(0).frames[0].size(), 1024u);
  EXPECT_EQ(bank.level(0).harmonic_limit, 512.0f);
  // 600 samples go up to 1024, so the limits run from 512 down to 1 in ten levels.
  EXPECT_EQ(bank.level_count(), 10u);
  const prep::FrameSpectrum source = prep::analyse_frame(frames[0]);
  const prep::FrameSpectrum s = prep::analyse_frame(bank.level(0).frames[0]);
  const double peak = largest(source);
  EXPECT_NEAR(s.mean, source.mean, 1e-6 * peak);
  ASSERT_EQ(source.harmonics.size(), 299u);
  for (std::size_t i = 0; i < s.harmonics.size(); ++i) {
    // The source has (600 - 1) / 2 = 299 harmonics and the longer frame has 511. Resynthesis must
    // leave the extra ones empty.
    const std::complex<double> expected = i < 299 ? source.harmonics[i] : std::complex<double>{};
    ASSERT_LE(std::abs(s.harmonics[i] - expected), 1e-6 * peak) << "h " << i + 1;
  }
}

TEST(WavetableBankPreparation, MixedLengthsShareTheLongestPowerOfTwo) {
  const std::vector<std::vector<float>> frames{random_frame(600, 3), random_frame(2048, 4)};
  const WavetableBank bank = prep::prepare_bank(frames);
  EXPECT_EQ(bank.level_count(), 11u);
  for (const WavetableBankLevel& level : bank.levels()) {
    ASSERT_EQ(level.frames.size(), 2u);
    for (const auto& f : level.frames) EXPECT_EQ(f.size(), 2048u);
  }
  // Resynthesis keeps the power-of-two frame but for its Nyquist bin, which
  // the analysis drops.
  double nyquist = 0.0;
  // The alternating sum divided by the length is the amplitude of the Nyquist component, which is
  // +nyquist at even samples and -nyquist at odd ones. The loop below takes it off the source
  // before comparing.
  for (std::size_t n = 0; n < 2048; ++n) nyquist += (n % 2 ? -1.0 : 1.0) * frames[1][n];
  nyquist /= 2048.0;
  for (std::size_t n = 0; n < 2048; ++n) {
    ASSERT_NEAR(bank.level(0).frames[1][n], frames[1][n] - (n % 2 ? -nyquist : nyquist), 1e-6);
  }
}

TEST(WavetableBankPreparation, TinyFramesGiveOneLevel) {
  const WavetableBank one = prep::prepare_bank(std::vector<std::vector<float>>{{0.25f}});
  // One sample gives the limit 1 / 2 = 0.5, already below 1, so there is nothing to halve. Three
  // samples become four, with limits 2 and 1.
  ASSERT_EQ(one.level_count(), 1u);
  EXPECT_EQ(one.level(0).harmonic_limit, 0.5f);
  EXPECT_EQ(one.level(0).frames[0], std::vector<float>{0.25f});
  const WavetableBank three = prep::prepare_bank(std::vector<std::vector<float>>{{1.0f, 0.0f, -1.0f}});
  ASSERT_EQ(three.level_count(), 2u);
  EXPECT_EQ(three.level(0).frames[0].size(), 4u);
  EXPECT_EQ(three.level(1).harmonic_limit, 1.0f);
}

TEST(WavetableAnalysis, DirectSumsAndTransformAgree) {
  // A 3-harmonic tone sampled at 12 (direct sums) and 16 (transform) points.
  for (std::size_t length : {12u, 16u}) {
    std::vector<float> f(length);
    for (std::size_t n = 0; n < length; ++n) {
      const double phi = static_cast<double>(n) / static_cast<double>(length);
      f[n] = static_cast<float>(0.5 + 0.25 * std::cos(2 * std::numbers::pi * phi) -
                                0.125 * std::sin(2 * std::numbers::pi * 3 * phi));
    }
    const prep::FrameSpectrum s = prep::analyse_frame(f);
    ASSERT_EQ(s.harmonics.size(), (length - 1) / 2);
    EXPECT_NEAR(s.mean, 0.5, 1e-7);
    // The tone is the mean plus twice the real part of c_h e^(2 pi i h phi). So 0.25 cos gives c_1
    // = 0.125, and -0.125 sin of the third harmonic gives c_3 = 0.0625i.
    EXPECT_NEAR(s.harmonics[0].real(), 0.125, 1e-7);
    EXPECT_NEAR(s.harmonics[2].imag(), 0.0625, 1e-7);
    EXPECT_NEAR(std::abs(s.harmonics[1]), 0.0, 1e-7);
  }
}

}  // namespace
