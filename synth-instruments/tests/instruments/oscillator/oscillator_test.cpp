/*
 * Tests the waveform oscillator as a plain state struct driven by free functions: make fills it,
 * set_frequency derives the increment and the integrator leak, and sample returns a value and
 * moves the phase on. Because sample changes the state, the tests read phase or integrator
 * beforehand whenever they compare against a formula. Exact equality is used where the formula is
 * repeated in single precision, and range checks where the waveform is corrected near its jump.
 */
#include "synth/instruments/oscillator/oscillator.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "json/writer.hpp"

namespace {

using synth::Waveform;
using synth::WaveformOscillator;
namespace wf = synth::waveform;

TEST(WaveformOscillator, SerializedNames) {
  const struct {
    Waveform kind;
    const char* text;
    const char* variant;
  } cases[] = {{Waveform::Sine, "\"sine\"", "Sine"},
               {Waveform::Saw, "\"saw\"", "Saw"},
               {Waveform::Pulse, "\"pulse\"", "Pulse"},
               {Waveform::Triangle, "\"triangle\"", "Triangle"}};
  for (const auto& c : cases) {
    std::string out;
    json::Writer w(out, json::Style::Compact);
    // An empty result means success here, because the optional carries an error.
    EXPECT_FALSE(wf::serialize_kind(c.kind, w).has_value());
    EXPECT_EQ(out, c.text);
    EXPECT_EQ(wf::variant_name(c.kind), c.variant);
  }
}

TEST(WaveformOscillator, InitialStateAndFrequencyLimits) {
  WaveformOscillator o = wf::make(48000.0f);
  EXPECT_EQ(o.kind, Waveform::Saw);
  EXPECT_EQ(o.phase, 0.0f);
  EXPECT_EQ(o.width, 0.5f);
  EXPECT_EQ(o.integrator, -1.0f);
  EXPECT_EQ(o.increment, 440.0f / 48000.0f);
  EXPECT_EQ(o.leak, 1.0f - 0.25f * o.increment);

  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  // Non-finite input falls back to 440 Hz, even negative infinity, while finite input is clamped:
  // -100 becomes 0, and 30000 becomes 21600, an increment of 0.45.
  const struct {
    float f;
    float inc;
  } cases[] = {{nan, 440.0f / 48000.0f}, {inf, 440.0f / 48000.0f}, {-inf, 440.0f / 48000.0f},
               {-100.0f, 0.0f},          {30000.0f, 0.45f * 48000.0f / 48000.0f},
               {1000.0f, 1000.0f / 48000.0f}};
  for (const auto& c : cases) {
    wf::set_frequency(o, c.f);
    EXPECT_EQ(o.increment, c.inc) << c.f;
    EXPECT_LT(o.leak, 1.0f);
  }
  // Low frequencies leak by the 150 ms floor.
  wf::set_frequency(o, 20.0f);
  // At 20 Hz a quarter of the increment is about 0.000104, less than the floor of 1 / 7200, or
  // about 0.000139, so the floor decides the leak.
  EXPECT_EQ(o.leak, 1.0f - 1.0f / (0.15f * 48000.0f));

  // A negative frequency stops the phase.
  wf::set_frequency(o, -5.0f);
  o.phase = 0.3f;
  for (int i = 0; i < 10; ++i) wf::sample(o);
  EXPECT_EQ(o.phase, 0.3f);
}

TEST(WaveformOscillator, SawStaysInRangeAndSpreadsTheWrap) {
  WaveformOscillator o = wf::make(48000.0f);
  wf::set_frequency(o, 440.0f);
  const float d = o.increment;
  float prev_phase = 0.0f;
  float prev_value = 0.0f;
  int wraps = 0;
  for (int i = 0; i < 48000; ++i) {
    // The phase is read first because sample computes its value from this phase and then advances
    // it.
    const float p = o.phase;
    const float v = wf::sample(o);
    ASSERT_GE(v, -1.0f);
    ASSERT_LE(v, 1.0f);
    // Samples on both sides of a wrap carry the correction.
    if (i > 0 && p < prev_phase) {
      ++wraps;
      EXPECT_GT(prev_phase, 1.0f - d);
      EXPECT_NE(prev_value, 2.0f * prev_phase - 1.0f);
      EXPECT_NE(v, 2.0f * p - 1.0f);
      EXPECT_LT(p, d);
      // The jump is spread: neither sample reaches the naive extreme.
      EXPECT_LT(prev_value - v, 2.0f * (1.0f - d) + 1e-6f);
    }
    prev_phase = p;
    prev_value = v;
  }
  // By the last sample the phase has covered 440 x 47999 / 48000, or about 439.99 cycles, so 439
  // wraps are certain to be seen and not 440.
  EXPECT_GE(wraps, 439);
}

TEST(WaveformOscillator, SineMatchesSinglePrecisionFormula) {
  WaveformOscillator o = wf::make(48000.0f);
  o.kind = Waveform::Sine;
  wf::set_frequency(o, 1000.0f);
  for (int i = 0; i < 200; ++i) {
    const float p = o.phase;
    EXPECT_EQ(wf::sample(o), std::sin(6.2831855f * p));
  }
}

TEST(WaveformOscillator, PulseAndTriangleShareTheSquare) {
  WaveformOscillator pulse = wf::make(48000.0f);
  pulse.kind = Waveform::Pulse;
  // Copying the pulse gives both oscillators the same phase and width, and equal frequencies keep
  // them in step.
  WaveformOscillator tri = pulse;
  tri.kind = Waveform::Triangle;
  wf::set_frequency(pulse, 700.0f);
  wf::set_frequency(tri, 700.0f);
  for (int i = 0; i < 2000; ++i) {
    const float q = wf::sample(pulse);
    const float before = tri.integrator;
    wf::sample(tri);
    // The triangle is a leaky sum of the square. The factor 4 x increment makes half a cycle at
    // level 1 add 2, enough to climb from -1 to 1.
    ASSERT_EQ(tri.integrator, base::fclamp(4.0f * tri.increment * q + tri.leak * before, -2.0f, 2.0f));
  }
}

TEST(WaveformOscillator, TriangleIntegratorBoundedThroughJumps) {
  WaveformOscillator o = wf::make(48000.0f);
  o.kind = Waveform::Triangle;
  // The list mixes a stopped phase, values near zero and one above the limit. State carries over
  // from one frequency to the next, so the bounds must hold without a restart.
  const float freqs[] = {20.0f, 21600.0f, 5.0f, 10000.0f, 0.0f, 440.0f, 30000.0f, 1.0f};
  for (int round = 0; round < 40; ++round) {
    wf::set_frequency(o, freqs[round % 8]);
    for (int i = 0; i < 997; ++i) {
      const float v = wf::sample(o);
      ASSERT_GE(o.integrator, -2.0f);
      ASSERT_LE(o.integrator, 2.0f);
      ASSERT_TRUE(std::isfinite(v));
      ASSERT_GE(o.phase, 0.0f);
      ASSERT_LT(o.phase, 1.0f);
    }
  }
}

}  // namespace
