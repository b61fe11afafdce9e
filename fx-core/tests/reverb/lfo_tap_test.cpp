// The cached tap offset of the plate's modulated all-passes against sinf
// at every sample: the plate's own phase sequences through full LFO cycles
// at every rate, every phase near each rounding boundary one binary32 step
// at a time, and a random walk with jumps.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <numbers>
#include <random>

#include "base/numbers.hpp"
#include "fx/reverb/plate.hpp"

namespace fx {
namespace {

TEST(LfoTap, MatchesSinfThroughFullCyclesOfThePlatePhasesAtEveryRate) {
  for (const float rate : {8000.0f, 44100.0f, 48000.0f, 96000.0f, 192000.0f, 384000.0f}) {
    const auto layout = PlateReverbLayout::for_rate(rate);
    ASSERT_TRUE(layout.has_value());
    const auto depth = static_cast<std::size_t>(layout->modulation_depth);
    for (std::size_t line = 0; line < 4; ++line) {
      const float increment = layout->lfo_increments[line];
      LfoTap tap(depth);
      float phase = static_cast<float>(line) * std::numbers::pi_v<float> / 3.0f;
      const auto frames = static_cast<std::size_t>(2.2 * 2.0 * std::numbers::pi / increment);
      for (std::size_t n = 0; n < frames; ++n) {
        ASSERT_EQ(tap.choose(phase), LfoTap::exact(phase, depth)) << rate << " line " << line << " frame " << n;
        phase += increment;
        if (phase > base::kTwoPiF) phase -= base::kTwoPiF;
      }
    }
  }
}

TEST(LfoTap, MatchesSinfOneStepAtATimeAcrossEveryRoundingBoundary) {
  for (const std::size_t depth : {1u, 2u, 3u, 4u, 5u, 8u, 16u, 32u}) {
    for (std::size_t k = 0; k < depth; ++k) {
      // Where (sin p + 1) / 2 · depth = k + 0.5.
      const double level = 2.0 * (static_cast<double>(k) + 0.5) / static_cast<double>(depth) - 1.0;
      const double rising = std::asin(level);
      for (const double crossing : {rising < 0.0 ? rising + 2.0 * std::numbers::pi : rising, std::numbers::pi - rising}) {
        for (const float toward : {-10.0f, 10.0f}) {
          LfoTap tap(depth);
          float phase = static_cast<float>(crossing);
          for (int i = 0; i < 3000; ++i) phase = std::nextafter(phase, -toward);
          for (int i = 0; i < 6000; ++i) {
            ASSERT_EQ(tap.choose(phase), LfoTap::exact(phase, depth)) << depth << " " << k << " " << phase;
            phase = std::nextafter(phase, toward);
          }
        }
      }
    }
  }
}

TEST(LfoTap, MatchesSinfOnARandomWalkWithJumps) {
  std::mt19937 random(3);
  std::uniform_real_distribution<float> step(-0.002f, 0.002f);
  std::uniform_real_distribution<float> anywhere(-10.0f, 10.0f);
  std::uniform_int_distribution<int> jump(0, 999);
  for (const std::size_t depth : {0u, 1u, 4u, 7u, 16u, 32u}) {
    LfoTap tap(depth);
    float phase = 0.0f;
    for (int n = 0; n < 400000; ++n) {
      phase = jump(random) == 0 ? anywhere(random) : phase + step(random);
      ASSERT_EQ(tap.choose(phase), LfoTap::exact(phase, depth)) << depth << " " << phase;
    }
  }
}

} // namespace
} // namespace fx
