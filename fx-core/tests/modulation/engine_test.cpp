#include "fx/modulation/engine.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <limits>
#include <numbers>
#include <vector>

#include "base/numbers.hpp"
#include "graph/signal.hpp"
#include "test_support/alloc_counter.hpp"

namespace fx {
namespace {

using base::kNaNF;

ChorusSettings chorus(std::size_t voices, float depth, float mix, float base_ms = 14.0f, float excursion_ms = 6.0f,
                      float rate_hz = 0.8f, float spread = 0.7f) {
  return {voices, rate_hz, depth, spread, mix, base_ms, excursion_ms};
}

TEST(ChorusEngine, LineFramesAndSettings) {
  EXPECT_EQ(chorus_line_frames(44100.0f), 2654u);
  EXPECT_EQ(chorus_line_frames(48000.0f), 2888u);
  EXPECT_EQ(chorus_line_frames(8000.0f), 488u);
  EXPECT_EQ(chorus_line_frames(22050.5f), 1332u);  // 1323.03 rounds up

  struct Case {
    std::size_t voices;
    std::size_t expected;
  };
  for (const Case c : {Case{0, 1}, Case{1, 1}, Case{4, 4}, Case{9, 4}}) {
    EXPECT_EQ(chorus(c.voices, 0.5f, 0.5f).sanitised().voices, c.expected) << c.voices;
  }
  const ChorusSettings odd = ChorusSettings{2, kNaNF, 7.0f, -1.0f, kNaNF, 0.0f, 99.0f}.sanitised();
  EXPECT_EQ(odd.rate_hz, 0.8f);
  EXPECT_EQ(odd.depth, 1.0f);
  EXPECT_EQ(odd.spread, 0.0f);
  EXPECT_EQ(odd.mix, 0.35f);
  EXPECT_EQ(odd.base_delay_ms, 1.0f);
  EXPECT_EQ(odd.excursion_ms, 12.0f);
}

TEST(ChorusEngine, NineVoicesRenderAsFour) {
  const ChorusSettings four = chorus(4, 0.8f, 0.7f);
  ChorusEngine a(chorus_line_frames(48000.0f), 48000.0f, four);
  ChorusEngine b(chorus_line_frames(48000.0f), 48000.0f, chorus(9, 0.8f, 0.7f));
  for (std::size_t n = 0; n < 6000; ++n) {
    float x = testing::sine(440.0, 48000.0, n), y = x;
    a.process({&x, 1});
    b.process({&y, 1});
    ASSERT_EQ(x, y) << n;
  }
}

TEST(ChorusEngine, ImpulseThroughTheFixedDelay) {
  // One voice, no modulation: the impulse comes back whole at 14 ms.
  ChorusEngine engine(chorus_line_frames(48000.0f), 48000.0f, chorus(1, 0.0f, 1.0f));
  for (std::size_t n = 0; n < 1000; ++n) {
    float x = n == 0 ? 1.0f : 0.0f;
    engine.process({&x, 1});
    ASSERT_EQ(x, n == 672 ? 1.0f : 0.0f) << n;
  }

  // Between samples the read is Catmull-Rom: the impulse spreads over the
  // four taps around the delay with the cubic's weights.
  ChorusEngine fractional(chorus_line_frames(48000.0f), 48000.0f, chorus(1, 0.0f, 1.0f, 14.01f));
  const double d = static_cast<double>(14.01f * 48000.0f / 1000.0f);
  const std::size_t a = static_cast<std::size_t>(d);
  const double t = d - static_cast<double>(a);
  const double weights[4] = {-0.5 * t + t * t - 0.5 * t * t * t, 1.0 - 2.5 * t * t + 1.5 * t * t * t,
                             0.5 * t + 2.0 * t * t - 1.5 * t * t * t, -0.5 * t * t + 0.5 * t * t * t};
  for (std::size_t n = 0; n < 1000; ++n) {
    float x = n == 0 ? 1.0f : 0.0f;
    fractional.process({&x, 1});
    const double expected = (n + 1 >= a && n <= a + 2) ? weights[n + 1 - a] : 0.0;
    ASSERT_NEAR(x, expected, 2e-6) << n;
  }
}

// The mean delay of the voices in samples, from the engine's phase before a
// sample, as the sweep defines it.
double mean_delay(const ChorusSettings& s, double phase, double rate, double frames) {
  double sum = 0.0;
  for (std::size_t i = 0; i < s.voices; ++i) {
    const double base = (1.0 + 0.27 * static_cast<double>(i)) * s.base_delay_ms;
    const double lfo = std::sin(phase + static_cast<double>(i) * s.spread * 2.0 * std::numbers::pi /
                                            static_cast<double>(s.voices));
    const double d = (lfo * s.excursion_ms * s.depth + base) * rate / 1000.0;
    sum += std::fmin(frames - 4.0, std::fmax(d, 2.0));
  }
  return sum / static_cast<double>(s.voices);
}

TEST(ChorusEngine, VoicesSweepAroundTheirBaseDelays) {
  // A ramp read at delay d comes out as the ramp d samples ago, so the
  // output tells the delay; Catmull-Rom is exact on a straight line.
  const ChorusSettings cases[] = {
      chorus(1, 1.0f, 1.0f, 10.0f, 5.0f, 3.0f),
      chorus(2, 1.0f, 1.0f, 10.0f, 5.0f, 2.0f, 0.5f),
      chorus(4, 0.6f, 1.0f, 8.0f, 3.0f, 5.0f, 1.0f),
      chorus(4, 1.0f, 1.0f, 30.0f, 12.0f, 4.0f, 1.0f),  // the last voice reaches the end of the line
  };
  const double rate = 48000.0;
  for (const ChorusSettings& s : cases) {
    const std::size_t frames = chorus_line_frames(48000.0f);
    ChorusEngine engine(frames, 48000.0f, s);
    for (std::size_t n = 0; n < 16000; ++n) {
      const double phase = engine.phase();
      float x = static_cast<float>(n) / 1024.0f;
      engine.process({&x, 1});
      if (n < frames) continue;
      const double delay = static_cast<double>(n) - static_cast<double>(x) * 1024.0;
      ASSERT_NEAR(delay, mean_delay(s, phase, rate, static_cast<double>(frames)), 0.05)
          << s.voices << " voices, sample " << n;
    }
  }
}

TEST(ChorusEngine, MixGlidesToADryPassExactly) {
  ChorusEngine engine(chorus_line_frames(48000.0f), 48000.0f, chorus(3, 0.5f, 0.35f));
  engine.set(chorus(3, 0.5f, 0.0f));
  std::size_t n = 0;
  for (; n < 200000 && engine.mix_current() != 0.0f; ++n) {
    float x = testing::sine(330.0, 48000.0, n);
    engine.process({&x, 1});
  }
  ASSERT_EQ(engine.mix_current(), 0.0f);
  // 15 ms: after 720 samples the glide is still well away from its end.
  EXPECT_GT(n, 720u);
  for (std::size_t k = 0; k < 4000; ++k, ++n) {
    const float in = testing::sine(330.0, 48000.0, n);
    float x = in;
    engine.process({&x, 1});
    ASSERT_EQ(x, in) << k;
  }

  ChorusEngine depth(chorus_line_frames(48000.0f), 48000.0f, chorus(1, 0.0f, 1.0f));
  depth.set(chorus(1, 1.0f, 1.0f));
  float x = 0.0f;
  for (int i = 0; i < 1200; ++i) depth.process({&x, 1});  // 25 ms
  EXPECT_NEAR(depth.depth_current(), 1.0 - std::exp(-1.0), 2e-3);
}

TEST(ChorusEngine, SilenceCountsAndReset) {
  const std::size_t frames = chorus_line_frames(8000.0f);
  ChorusEngine engine(frames, 8000.0f, chorus(2, 0.7f, 0.5f));
  EXPECT_TRUE(engine.is_silent());
  float x = 0.25f;
  engine.process({&x, 1});
  EXPECT_FALSE(engine.is_silent());
  for (std::size_t n = 1; n < frames; ++n) {
    x = 0.0f;
    engine.process({&x, 1});
    ASSERT_FALSE(engine.is_silent()) << n;
  }
  x = 0.0f;
  engine.process({&x, 1});  // the impulse is overwritten
  EXPECT_TRUE(engine.is_silent());

  // Subnormal input is stored as zero.
  x = 1e-40f;
  engine.process({&x, 1});
  EXPECT_TRUE(engine.is_silent());

  std::vector<float> first(300), again(300);
  ChorusEngine fresh(frames, 8000.0f, chorus(2, 0.7f, 0.5f));
  for (std::size_t n = 0; n < 300; ++n) {
    first[n] = testing::sine(200.0, 8000.0, n);
    engine.process({&first[n], 1});
  }
  engine.reset();
  EXPECT_TRUE(engine.is_silent());
  EXPECT_EQ(engine.phase(), 0.0f);
  for (std::size_t n = 0; n < 300; ++n) {
    float a = testing::sine(200.0, 8000.0, n), b = a;
    engine.process({&a, 1});
    fresh.process({&b, 1});
    ASSERT_EQ(a, b) << n;
  }
}

PhaserEngine phaser(std::size_t stages, float depth, float feedback, float mix, float rate_hz = 0.3f,
                    float rate = 48000.0f) {
  PhaserEngine engine(stages, rate);
  engine.set(rate_hz, depth, feedback, mix);
  return engine;
}

// Steady-state amplitude of a sine through the engine.
double steady_amplitude(PhaserEngine& engine, double frequency, double rate) {
  std::vector<float> out;
  for (std::size_t n = 0; n < 9600; ++n) {
    const float y = engine.process(testing::sine(frequency, rate, n));
    if (n >= 4800) out.push_back(y);
  }
  return testing::amplitude_at(out, frequency, rate);
}

TEST(PhaserEngine, DepthZeroHoldsTheStagesAt1100Hz) {
  // Each second-order stage turns 1100 Hz by half a cycle: after three the
  // wet path is inverted and an even mix cancels it; after two it adds.
  PhaserEngine three = phaser(3, 0.0f, 0.0f, 0.5f);
  EXPECT_LT(steady_amplitude(three, 1100.0, 48000.0), 1e-3);
  PhaserEngine two = phaser(2, 0.0f, 0.0f, 0.5f);
  EXPECT_NEAR(steady_amplitude(two, 1100.0, 48000.0), 1.0, 1e-3);
  PhaserEngine off = phaser(3, 0.0f, 0.0f, 0.5f);
  EXPECT_GT(steady_amplitude(off, 3000.0, 48000.0), 0.1);

  // With no depth the LFO rate changes nothing.
  PhaserEngine slow = phaser(6, 0.0f, 0.4f, 0.7f, 0.01f), fast = phaser(6, 0.0f, 0.4f, 0.7f, 16.0f);
  for (std::size_t n = 0; n < 5000; ++n) {
    const float x = testing::sine(700.0, 48000.0, n);
    ASSERT_EQ(slow.process(x), fast.process(x)) << n;
  }
}

TEST(PhaserEngine, SweepReachesTwoKilohertzAtTheCrest) {
  // At the LFO's crest the stages sit at 1100 + 900 Hz.
  PhaserEngine engine = phaser(3, 1.0f, 0.0f, 0.5f, 0.01f, 8000.0f);
  while (engine.phase() < std::numbers::pi_v<float> / 2.0f) engine.process(0.0f);
  std::vector<float> out;
  for (std::size_t n = 0; n < 800; ++n) {
    const float y = engine.process(testing::sine(2000.0, 8000.0, n));
    if (n >= 400) out.push_back(y);
  }
  EXPECT_LT(testing::amplitude_at(out, 2000.0, 8000.0), 5e-3);
}

TEST(PhaserEngine, FullMixWithoutFeedbackIsFlat) {
  // The stages are all-pass by construction (each numerator is its
  // denominator reversed); what is left is binary32 rounding in the states,
  // which grows with the chain: 1e-4 dB for short chains, 1e-3 dB for twelve.
  struct Case {
    std::size_t stages;
    double tolerance_db;
  };
  for (const Case c : {Case{2, 1e-4}, Case{3, 1e-4}, Case{7, 1e-3}, Case{12, 1e-3}}) {
    const std::size_t stages = c.stages;
    PhaserEngine engine = phaser(stages, 0.0f, 0.0f, 1.0f);
    std::vector<double> h(8192);
    for (std::size_t n = 0; n < h.size(); ++n) h[n] = engine.process(n == 0 ? 1.0f : 0.0f);
    for (double f = 20.0; f < 22000.0; f *= 1.25) {
      std::complex<double> sum = 0.0;
      for (std::size_t n = 0; n < h.size(); ++n) {
        sum += h[n] * std::polar(1.0, -2.0 * std::numbers::pi * f * static_cast<double>(n) / 48000.0);
      }
      ASSERT_NEAR(testing::db(std::abs(sum)), 0.0, c.tolerance_db) << stages << " stages at " << f << " Hz";
    }
  }
}

TEST(PhaserEngine, FeedbackAddsAScaledCopyOfTheInput) {
  PhaserEngine plain = phaser(4, 0.8f, 0.0f, 0.8f), fed = phaser(4, 0.8f, 0.97f, 0.8f);
  EXPECT_EQ(fed.feedback(), 0.95f);
  for (std::size_t n = 0; n < 3000; ++n) {
    const float x = testing::sine(500.0, 48000.0, n);
    ASSERT_NEAR(fed.process(x) - plain.process(x), 0.95 * 0.3 * 0.8 * x, 1e-6) << n;
  }
  PhaserEngine odd = phaser(2, kNaNF, kNaNF, 3.0f, kNaNF);
  EXPECT_EQ(odd.depth(), 0.8f);
  EXPECT_EQ(odd.feedback(), 0.5f);
  EXPECT_EQ(odd.mix(), 1.0f);
  EXPECT_EQ(odd.rate_hz(), 0.3f);
}

TEST(PhaserEngine, SilenceAndReset) {
  PhaserEngine engine = phaser(5, 0.8f, 0.5f, 0.6f);
  EXPECT_TRUE(engine.is_silent());
  engine.process(1.0f);
  EXPECT_FALSE(engine.is_silent());
  // The stage memories decay to exact zeros rather than subnormals.
  std::size_t n = 0;
  while (!engine.is_silent() && n < 200000) {
    engine.process(0.0f);
    ++n;
  }
  EXPECT_TRUE(engine.is_silent());
  EXPECT_LT(n, 200000u);

  engine.process(kNaNF);
  EXPECT_FALSE(engine.is_silent());
  for (int i = 0; i < 100; ++i) engine.process(0.0f);
  EXPECT_FALSE(engine.is_silent());
  engine.reset();
  EXPECT_TRUE(engine.is_silent());
  EXPECT_EQ(engine.phase(), 0.0f);
  EXPECT_EQ(engine.process(0.0f), 0.0f);
}

TEST(ModulationEngines, AllocateOnlyTheirStorage) {
  test_support::AllocationCounter counter;
  ChorusEngine chorus_engine(chorus_line_frames(96000.0f), 96000.0f, chorus(4, 0.5f, 0.5f));
  EXPECT_EQ(counter.count(), 1u);
  counter.reset();
  PhaserEngine phaser_engine(12, 96000.0f);
  EXPECT_EQ(counter.count(), 4u);

  counter.reset();
  for (std::size_t n = 0; n < 2000; ++n) {
    float x = testing::sine(300.0, 96000.0, n);
    chorus_engine.set(chorus(n % 5, 0.5f, 0.5f));
    chorus_engine.process({&x, 1});
    phaser_engine.set(0.5f, 0.5f, 0.5f, 0.5f);
    x = phaser_engine.process(x);
  }
  chorus_engine.reset();
  phaser_engine.reset();
  EXPECT_TRUE(chorus_engine.is_silent());
  EXPECT_TRUE(phaser_engine.is_silent());
  EXPECT_EQ(counter.count(), 0u);
}

// The LFO of both engines runs at its set rate: the phase advanced over a
// run, unwrapped, against 2π·rate·seconds. A binary32 accumulator stalls at
// 384 kHz and 0.01 Hz (the step falls below half an ulp) and runs slow or
// fast at other slow settings.
double unwrapped_advance(double before, double after) {
  double d = after - before;
  if (d < 0.0) d += 2.0 * std::numbers::pi;
  return d;
}

struct LfoCase {
  float rate, lfo_hz;
};
constexpr LfoCase kLfoCases[] = {{8000.0f, 0.01f}, {8000.0f, 16.0f},   {48000.0f, 0.05f}, {48000.0f, 5.0f},
                                 {192000.0f, 0.05f}, {192000.0f, 1.0f}, {384000.0f, 0.01f}, {384000.0f, 16.0f}};

TEST(ModulationEngines, LfoRunsAtItsRateOverTenSeconds) {
  for (const LfoCase& c : kLfoCases) {
    const auto frames = static_cast<std::size_t>(10.0 * c.rate);
    PhaserEngine phaser_engine = phaser(2, 0.8f, 0.0f, 1.0f, c.lfo_hz, c.rate);
    ChorusEngine chorus_engine(chorus_line_frames(c.rate), c.rate, chorus(1, 0.5f, 0.5f, 14.0f, 6.0f, c.lfo_hz));
    double phaser_turned = 0.0, chorus_turned = 0.0;
    float sample = 0.0f;
    for (std::size_t n = 0; n < frames; ++n) {
      const double p = phaser_engine.phase(), q = chorus_engine.phase();
      phaser_engine.process(0.0f);
      chorus_engine.process({&sample, 1});
      phaser_turned += unwrapped_advance(p, phaser_engine.phase());
      chorus_turned += unwrapped_advance(q, chorus_engine.phase());
    }
    const double want = 2.0 * std::numbers::pi * c.lfo_hz * 10.0;
    EXPECT_NEAR(phaser_turned / want, 1.0, 1e-3) << c.rate << " Hz, LFO " << c.lfo_hz;
    EXPECT_NEAR(chorus_turned / want, 1.0, 1e-3) << c.rate << " Hz, LFO " << c.lfo_hz;
  }
}

// The case that stopped for good: 26 million samples at 384 kHz and 0.01 Hz
// carry the phase through 4 rad (where a binary32 phase stuck) to 4.25 rad.
TEST(ModulationEngines, SlowLfoAtHighRateKeepsTurning) {
  const std::size_t frames = 26'000'000;
  const double want = std::fmod(2.0 * std::numbers::pi * static_cast<double>(0.01f) * frames / 384000.0,
                                2.0 * std::numbers::pi);
  PhaserEngine phaser_engine(4, 384000.0f);
  phaser_engine.set(0.01f, 0.8f, 0.0f, 1.0f);
  for (std::size_t n = 0; n < frames; ++n) phaser_engine.process(0.0f);
  EXPECT_NEAR(phaser_engine.phase(), want, 1e-6);

  ChorusEngine chorus_engine(chorus_line_frames(384000.0f), 384000.0f, chorus(1, 0.5f, 0.5f, 14.0f, 6.0f, 0.01f));
  std::vector<float> block(4096, 0.0f);
  for (std::size_t done = 0; done < frames; done += block.size()) {
    chorus_engine.process({block.data(), std::min(block.size(), frames - done)});
  }
  EXPECT_NEAR(chorus_engine.phase(), want, 1e-6);
}

// Ten minutes of samples of the phase step alone: the slowest rate at every
// supported sample rate (the smallest steps, where rounding weighs most) and
// the fastest rate at the lowest sample rate (the most wraps). The measured
// rate stays within 0.1 %.
TEST(ModulationEngines, LfoStepHoldsItsRateOverTenMinutes) {
  const LfoCase cases[] = {{8000.0f, 0.01f},   {48000.0f, 0.01f}, {192000.0f, 0.01f},
                           {384000.0f, 0.01f}, {8000.0f, 16.0f}};
  for (const LfoCase& k : cases) {
    const auto frames = static_cast<std::uint64_t>(600.0 * k.rate);
    double chorus_phase = 0.0, phaser_phase = 0.0, chorus_turned = 0.0, phaser_turned = 0.0;
    for (std::uint64_t n = 0; n < frames; ++n) {
      const double c = chorus_lfo_step(chorus_phase, k.lfo_hz, k.rate);
      const double p = phaser_lfo_step(phaser_phase, k.lfo_hz, k.rate);
      chorus_turned += unwrapped_advance(chorus_phase, c);
      phaser_turned += unwrapped_advance(phaser_phase, p);
      chorus_phase = c;
      phaser_phase = p;
    }
    const double want = 2.0 * std::numbers::pi * static_cast<double>(k.lfo_hz) * 600.0;
    EXPECT_NEAR(chorus_turned / want, 1.0, 1e-3) << k.rate << " " << k.lfo_hz;
    EXPECT_NEAR(phaser_turned / want, 1.0, 1e-3) << k.rate << " " << k.lfo_hz;
  }
}
} // namespace
} // namespace fx
