/*
 * Checks the equalizer node by its measured gain and against a biquad recomputed here. The gain
 * test sends sines through a fixture Node and compares levels in dB. The recurrence and decay
 * tests read the coefficients out of the processor once, run the difference equation in double and
 * compare it sample by sample with the node's output. The retune test moves a smoother target and
 * looks at the biquad after the next tick, which applies the slots before it processes.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "graph/node_fixture.hpp"
#include "graph/signal.hpp"

namespace fx {
namespace {

using K = EffectParameterKey;
using testing::Node;

// Steady-state gain in dB of a sine through the node, left channel.
double measured_gain_db(EffectNodeKind kind, std::map<K, double> values, double frequency) {
  constexpr double kRate = 48000.0;
  Node node(kind, std::move(values), 48000.0f);
  std::vector<float> out;
  for (std::size_t n = 0; n < 48000; ++n) {
    const StereoFrame y = node.tick(testing::sine(frequency, kRate, n), 0.0f);
    // The first 24,000 frames are dropped so that the filter's start-up transient stays out of the
    // measurement. The half second kept holds whole cycles, 500 at 1000 Hz and 50 at 100 Hz.
    if (n >= 24000) out.push_back(y.left);
  }
  // Measured over the same frames as the output, so a scale error in the amplitude estimate
  // cancels in the ratio.
  std::vector<float> in;
  for (std::size_t n = 24000; n < 48000; ++n) in.push_back(testing::sine(frequency, kRate, n));
  return testing::db(testing::amplitude_at(out, frequency, kRate) / testing::amplitude_at(in, frequency, kRate));
}

TEST(EqualizerNode, SteadySineGains) {
  struct Case {
    EffectNodeKind kind;
    std::map<K, double> values;
    double frequency, gain_db;
  };
  // A peak filter reaches its set gain at its centre. A second-order lowpass or highpass has gain
  // Q at its cutoff, and 20 log10(0.7071) is -3.0103 dB; a decade below the cutoff the lowpass is
  // flat well within the 0.01 dB tolerance.
  const Case cases[] = {
      {EffectNodeKind::equalizer(EqualizerMode::peak), {{K::frequency, 1000.0}, {K::gain_db, 6.0}, {K::q, 0.707}}, 1000.0, 6.0},
      {EffectNodeKind::equalizer(EqualizerMode::peak), {{K::frequency, 1000.0}, {K::gain_db, -12.0}, {K::q, 2.0}}, 1000.0, -12.0},
      {EffectNodeKind::equalizer(EqualizerMode::lowpass), {{K::frequency, 1000.0}, {K::q, 0.7071067811865476}}, 1000.0, -3.0103},
      {EffectNodeKind::equalizer(EqualizerMode::highpass), {{K::frequency, 1000.0}, {K::q, 0.7071067811865476}}, 1000.0, -3.0103},
      {EffectNodeKind::equalizer(EqualizerMode::lowpass), {{K::frequency, 1000.0}, {K::q, 0.7071067811865476}}, 100.0, 0.0},
  };
  for (const Case& c : cases) {
    EXPECT_NEAR(measured_gain_db(c.kind, c.values, c.frequency), c.gain_db, 0.01) << int(c.kind.payload) << " " << c.frequency;
  }
}

TEST(EqualizerNode, DirectFormOneRecurrence) {
  Node node(EffectNodeKind::equalizer(EqualizerMode::high_shelf), {{K::frequency, 3000.0}, {K::gain_db, 4.0}}, 44100.0f);
  const auto c = node.processor.equalizer()->biquad().coefficients;
  double x1 = 0, x2 = 0, y1 = 0, y2 = 0;
  for (std::size_t n = 0; n < 2000; ++n) {
    // The step added at sample 10 excites the filter away from the tone's frequency too.
    const float x = testing::sine(440.0, 44100.0, n) * 0.5f + (n == 10 ? 0.5f : 0.0f);
    const double y = c.b0 * x + c.b1 * x1 + c.b2 * x2 - c.a1 * y1 - c.a2 * y2;
    // The older value moves first; assigning x1 or y1 before this shift would lose a sample of
    // history.
    x2 = x1;
    x1 = x;
    y2 = y1;
    y1 = y;
    const StereoFrame out = node.tick(x, -x);
    ASSERT_EQ(out.left, static_cast<float>(y)) << n;
    // Negating the input negates each term exactly, so the right channel must mirror the left bit
    // for bit while keeping its own history.
    ASSERT_EQ(out.right, -static_cast<float>(y)) << n;
  }
}

TEST(EqualizerNode, RetunesOnlyOnChangeAndKeepsItsMemory) {
  Node node(EffectNodeKind::equalizer(EqualizerMode::peak), {{K::frequency, 500.0}, {K::gain_db, 3.0}}, 48000.0f);
  for (int i = 0; i < 10; ++i) node.tick(0.5f, 0.5f);
  const auto before = node.processor.equalizer()->biquad();
  node.tick(0.5f, 0.5f);
  EXPECT_EQ(node.processor.equalizer()->biquad().frequency, before.frequency);
  node.slots[0].smoother.set_target(2000.0);
  node.tick(0.5f, 0.5f);
  const auto after = node.processor.equalizer()->biquad();
  EXPECT_NE(after.frequency, before.frequency);
  EXPECT_NE(after.coefficients.b0, before.coefficients.b0);
  EXPECT_NE(after.state[0], 0.0);  // the memories stay across a retune
  node.processor.reset();
  EXPECT_TRUE(node.processor.is_silent(node.slots));
}

TEST(EqualizerNode, DecayReachesExactSilence) {
  // A resonant peak rings for a long time; without flushing tiny history
  // values it would settle into a subnormal limit cycle and never be silent.
  Node node(EffectNodeKind::equalizer(EqualizerMode::peak), {{K::frequency, 1000.0}, {K::gain_db, 12.0}, {K::q, 10.0}},
            48000.0f);
  const auto c = node.processor.equalizer()->biquad().coefficients;
  double x1 = 0, x2 = 0, y1 = 0, y2 = 0;
  bool silent = false;
  int samples = 0;
  for (; samples < 200000 && !silent; ++samples) {
    const float x = samples == 0 ? 1.0f : 0.0f;
    const double y = c.b0 * x + c.b1 * x1 + c.b2 * x2 - c.a1 * y1 - c.a2 * y2;
    x2 = x1;
    x1 = x;
    y2 = y1;
    y1 = y;
    const float out = node.tick(x, x).left;
    const float reference = static_cast<float>(y);
    // Flushing changes the output only far below anything audible.
    if (std::fabs(reference) >= 1e-20f) {
      ASSERT_EQ(out, reference) << samples;
    }
    // Below 1e-20 the flushed history may part from this unflushed recurrence, but only by 1e-33.
    ASSERT_LE(std::fabs(out - reference), 1e-33f) << samples;
    silent = node.processor.is_silent(node.slots);
  }
  EXPECT_TRUE(silent);
  // A node that called itself silent while still ringing would end the loop too early and fail
  // here.
  EXPECT_GT(samples, 1000);
}

} // namespace
} // namespace fx
