/*
 * Drives template and bank preparation with seeded random, constant and extreme frames and checks
 * the shape of what comes back: level lengths, harmonic counts, the zero record of a constant, the
 * accepted frame counts and the error codes. Tests that need a template go through one helper,
 * which records a failure and hands back null, so they assert on the pointer before reading
 * levels. The generators have fixed seeds, so a failing frame comes back on the next run.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "base/invariant.hpp"
#include "synth/wavetable/preparation/preparation.hpp"

namespace {

namespace prep = synth::wavetable_preparation;

std::vector<float> random_frame(std::size_t length, std::mt19937& rng, float scale = 1.0f) {
  std::uniform_real_distribution<float> d(-scale, scale);
  std::vector<float> f(length);
  for (float& x : f) x = d(rng);
  return f;
}

std::shared_ptr<const synth::WavetableTemplate> prepared(const std::vector<std::vector<float>>& frames) {
  auto t = prep::prepare_template(frames);
  EXPECT_TRUE(t.has_value());
  return t ? *t : nullptr;
}

TEST(WavetableTemplatePreparation, LevelsFollowTheHarmonicCap) {
  std::mt19937 rng(5);
  struct Case {
    std::size_t frame_length;
    std::vector<std::uint64_t> lengths;
    std::vector<std::uint64_t> harmonics;
  };
  // Level 0 holds the harmonics below half the frame length, but at most an eighth of the largest
  // table, 4096 / 8 = 512. A frame of 600 samples has 600 / 2 - 1 = 299 and keeps them all; 2048
  // samples offer 1023 and are cut to 512. Further levels halve the length and keep length / 8,
  // down to 8 cells with one harmonic. The 64-sample case starts at 256, the first power of two
  // not below 8 * 31 = 248.
  const Case cases[] = {
      {2048, {4096, 2048, 1024, 512, 256, 128, 64, 32, 16, 8}, {512, 256, 128, 64, 32, 16, 8, 4, 2, 1}},
      {600, {4096, 2048, 1024, 512, 256, 128, 64, 32, 16, 8}, {299, 256, 128, 64, 32, 16, 8, 4, 2, 1}},
      {64, {256, 128, 64, 32, 16, 8}, {31, 16, 8, 4, 2, 1}},
      {4, {8}, {1}},
  };
  for (const Case& c : cases) {
    const auto t = prepared({random_frame(c.frame_length, rng)});
    ASSERT_TRUE(t);
    ASSERT_EQ(t->level_count(), c.lengths.size()) << c.frame_length;
    for (std::size_t l = 0; l < c.lengths.size(); ++l) {
      EXPECT_EQ(t->level(l).length, c.lengths[l]);
      EXPECT_EQ(t->level(l).frames[0].harmonics.count(), c.harmonics[l]);
      EXPECT_EQ(t->level(l).frames[0].cells.size(), c.lengths[l]);
      // Both comparisons must agree: extra is nonzero on a level that has a successor and zero on
      // the last.
      EXPECT_EQ(t->level(l).extra == 0.0, l + 1 == c.lengths.size());
    }
  }
}

TEST(WavetableTemplatePreparation, ConstantFramesAreSilent) {
  for (const std::vector<float>& frame : {std::vector<float>{0.75f}, std::vector<float>(16, -0.5f)}) {
    const auto t = prepared({frame});
    ASSERT_TRUE(t);
    const synth::WavetableFrame& f = t->level(0).frames[0];
    EXPECT_EQ(f.harmonics.mass(), 0.0);
    EXPECT_TRUE(f.harmonics.silent);
    // A single sample leaves no harmonic, yet the template still has one level of the minimum
    // length 8.
    if (frame.size() == 1) {
      EXPECT_EQ(t->level_count(), 1u);
      EXPECT_EQ(t->level(0).length, 8u);
      EXPECT_EQ(f.harmonics.count(), 0u);
    }
    for (const synth::TableCell& cell : f.cells) {
      for (double v : cell) ASSERT_EQ(v, 0.0);  // the mean is not part of the record
    }
  }
}

TEST(WavetableTemplatePreparation, TakesTheMostFramesTheReadsAddress) {
  std::mt19937 rng(6);
  std::vector<std::vector<float>> frames;
  for (int i = 0; i < 256; ++i) frames.push_back(random_frame(16, rng));
  const auto t = prepared(frames);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->frame_count(), 256u);
  EXPECT_GT(t->bounds().frame_step_bound, 0.0);
}

TEST(WavetableTemplatePreparation, FrameCountsOutsideTheReadsAreBrokenInvariants) {
  EXPECT_THROW((void)prep::prepare_template(std::vector<std::vector<float>>{}), base::InvariantFailure);
  // The frames themselves are well formed, so the count is what must be refused, one above the 256
  // taken in the test before.
  EXPECT_THROW((void)prep::prepare_template(std::vector<std::vector<float>>(257, std::vector<float>(4))),
               base::InvariantFailure);
  EXPECT_THROW((void)prep::prepare_bank(std::vector<std::vector<float>>{}), base::InvariantFailure);
  EXPECT_THROW((void)prep::analyse_frame(std::vector<float>{1.0f, NAN}), base::InvariantFailure);
}

TEST(WavetableTemplatePreparation, HostileFramesGiveATemplateOrACode) {
  std::mt19937 rng(7);
  std::uniform_int_distribution<std::size_t> length(1, 4096);
  for (int round = 0; round < 6; ++round) {
    std::vector<std::vector<float>> frames;
    for (int i = 0; i < 3; ++i) {
      // Odd rounds scale by 1e30; lengths need not be powers of two and may be 1.
      std::vector<float> f = random_frame(length(rng), rng, round % 2 ? 1e30f : 1.0f);
      if (round == 4) {
        for (float& x : f) x = std::ldexp(x, -130);  // subnormal binary32
      }
      if (round == 5 && i == 0) {
        for (std::size_t n = 0; n < f.size(); ++n) f[n] = n % 2 ? -3.4e38f : 3.4e38f;  // near the binary32 limit
      }
      frames.push_back(std::move(f));
    }
    // The bank must come out finite in each round, whereas the template further down may be
    // refused with a code.
    const synth::WavetableBank bank = prep::prepare_bank(frames);
    EXPECT_GE(bank.level_count(), 1u);
    for (const auto& level : bank.levels()) {
      for (const auto& f : level.frames) {
        for (float x : f) ASSERT_TRUE(std::isfinite(x));
      }
    }
    auto t = prep::prepare_template(frames);
    if (t) {
      EXPECT_TRUE(std::isfinite((*t)->bounds().peak_bound));
    } else {
      EXPECT_TRUE(t.error() == synth::WavetableMixtureError::HarmonicPreparation ||
                  t.error() == synth::WavetableMixtureError::TaylorPreparation ||
                  t.error() == synth::WavetableMixtureError::ReaderPreparation);
    }
  }
}

}  // namespace
