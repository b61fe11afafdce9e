/*
 * Checks a four-operator FM synth: its algorithm table, its audio against a separate reference,
 * its voice handling when settings change, and the cleaning and encoding of settings. An algorithm
 * row says which operators modulate which and which are carriers; a voice sounds as long as one of
 * its carriers does. The audio tests run their own envelope and double-precision phase beside the
 * synth and compare exactly, so rounding to float has to happen at the same points.
 */
#include "synth/instruments/models/fm.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "base/numbers.hpp"

namespace {

using synth::AdsrEnvelope;
using synth::FmSettings;
using synth::FmSynth;

using base::kTwoPi;

std::vector<float> render_left(FmSynth& synth, std::size_t n) {
  std::vector<float> l(n, 0.0f), r(n, 0.0f);
  synth.render(l, r);
  return l;
}

// Operators given by level, all with ratio 1 and the default envelope, under
// algorithm 5 (no modulation): the output of one voice at key 69 is the
// carriers' sines, their sum scaled by a quarter and the velocity squared;
// operator 3 adds its feedback term.
std::vector<float> reference_parallel(const std::array<float, 4>& levels, float feedback, float velocity,
                                      std::size_t n) {
  synth::AdsrSettings settings{};
  AdsrEnvelope envelope = AdsrEnvelope::create(48000.0f, settings);
  envelope.start();
  const double increment = 440.0 / 48000.0;
  double phase = 0.0;
  float y1 = 0.0f, y2 = 0.0f;
  // Full feedback lets the mean of the last two outputs shift the phase by up to pi.
  const float scale = feedback * 3.1415927f;
  std::vector<float> out(n);
  for (std::size_t t = 0; t < n; ++t) {
    const float e = envelope.tick();
    std::array<float, 4> op{};
    // Operators run from 3 down to 0, with the feedback confined to operator 3.
    for (int i = 3; i >= 0; --i) {
      double argument = kTwoPi * phase;
      if (i == 3) argument += double(scale) * 0.5 * (double(y1) + double(y2));
      // The product stays in double and is rounded to float once. An earlier rounding could change
      // the last bit and break the exact comparison.
      op[i] = static_cast<float>(std::sin(argument) * double(e) * double(levels[i] * 1.0f));
      if (i == 3) {
        // y2 must take the old value before y1 is overwritten, or both would hold the same sample.
        y2 = y1;
        y1 = op[3];
      }
    }
    phase += increment;
    if (phase >= 1.0) phase -= 1.0;
    float s = 0.0f;
    for (int i = 0; i < 4; ++i) s += op[i];
    out[t] = s * 0.25f * (velocity * velocity);
  }
  return out;
}

FmSettings parallel(const std::array<float, 4>& levels, float feedback) {
  FmSettings s;
  s.algorithm = 5;
  for (int i = 0; i < 4; ++i) s.operators[i].level = levels[i];
  s.feedback = feedback;
  return s;
}

// Read with bit n as operator n, a mask names modulators numbered above its own operator, which
// suits computing from 3 down to 0. In row 0 the masks 2, 4 and 8 form a chain: 3 into 2, 2 into
// 1, 1 into 0.
TEST(FmModel, AlgorithmRowsAsBytes) {
  const std::uint8_t masks[6][4] = {{2, 4, 8, 0}, {6, 0, 8, 0}, {2, 0, 8, 0}, {14, 0, 0, 0}, {0, 0, 8, 0}, {0, 0, 0, 0}};
  const std::uint8_t carriers[6][4] = {{1, 0, 0, 0}, {1, 0, 0, 0}, {1, 0, 1, 0}, {1, 0, 0, 0}, {1, 1, 1, 0}, {1, 1, 1, 1}};
  for (std::uint8_t a = 0; a < 6; ++a) {
    const auto& row = synth::fm::algorithm_row(a);
    EXPECT_EQ(std::memcmp(row.masks.data(), masks[a], 4), 0) << int(a);
    EXPECT_EQ(std::memcmp(row.carriers.data(), carriers[a], 4), 0) << int(a);
  }
  // An index past the end gives the last row. Comparing addresses shows it is the same row and not
  // a copy.
  EXPECT_EQ(&synth::fm::algorithm_row(200), &synth::fm::algorithm_row(5));
}

// The four carriers share a scale of a quarter, and velocity 0.9 counts as 0.81.
TEST(FmModel, ParallelOperatorsShareTheOutputAndFeedbackAddsToOperatorThree) {
  struct Case {
    std::array<float, 4> levels;
    float feedback;
  };
  const Case cases[] = {
      {{1, 1, 1, 1}, 0.0f},          // a quarter each
      {{0, 0, 0, 1}, 0.0f},          // operator 3 a plain sine
      {{0, 0, 0, 1}, 1.0f},          // plus 0.5 pi (y1 + y2)
      {{0.5f, 0.25f, 1, 0.75f}, 0.4f},
  };
  for (const Case& c : cases) {
    FmSynth synth = FmSynth::create(48000.0f, 1, parallel(c.levels, c.feedback));
    synth.note_on(69, 0.0f, 0.9f);
    EXPECT_EQ(render_left(synth, 3000), reference_parallel(c.levels, c.feedback, 0.9f, 3000)) << c.feedback;
  }
}

// A single carrier is not scaled down, unlike the four of algorithm 5. Modulators at level zero
// leave its phase unshifted, so a plain enveloped sine must come out.
TEST(FmModel, AlgorithmZeroWithSilentModulatorsIsOperatorZeroAtFullScale) {
  FmSettings s;
  s.algorithm = 0;
  for (int i = 1; i < 4; ++i) s.operators[i].level = 0.0f;
  FmSynth synth = FmSynth::create(48000.0f, 1, s);
  synth.note_on(69, 0.0f, 1.0f);
  const std::vector<float> out = render_left(synth, 2000);
  // Operator 0 alone: the same as the parallel form with only operator 0 at
  // four times the quarter.
  synth::AdsrSettings settings{};
  AdsrEnvelope envelope = AdsrEnvelope::create(48000.0f, settings);
  envelope.start();
  double phase = 0.0;
  for (std::size_t t = 0; t < out.size(); ++t) {
    const float e = envelope.tick();
    const float expected = static_cast<float>(std::sin(kTwoPi * phase) * double(e));
    ASSERT_EQ(out[t], expected) << t;
    phase += 440.0 / 48000.0;
    if (phase >= 1.0) phase -= 1.0;
  }
}

// Sixteen times key 127 is about 200 kHz. Each operator is held at 0.45 of the rate, 21600 Hz, so
// it advances 0.45 of a cycle per sample. The product is formed in float and then widened, which
// the exact comparison needs.
TEST(FmModel, RatioSixteenAtTopKeyIsLimited) {
  FmSettings s;
  for (auto& op : s.operators) op.ratio = 16.0f;
  FmSynth synth = FmSynth::create(48000.0f, 1, s);
  synth.note_on(127, 100.0f, 1.0f);
  for (double inc : synth.pool().voices()[0].increments()) EXPECT_EQ(inc, double(0.45f * 48000.0f) / 48000.0);
}

// At velocity 0, sensitivity 1 silences an operator, 0 leaves its level at 0.6, and 0.5 leaves
// half of a full level. Velocity 0 still starts a voice here.
TEST(FmModel, VelocitySensitivity) {
  FmSettings s;
  s.operators[0].velocity_sensitivity = 1.0f;
  s.operators[1].velocity_sensitivity = 0.0f;
  s.operators[1].level = 0.6f;
  s.operators[2].velocity_sensitivity = 0.5f;
  FmSynth synth = FmSynth::create(48000.0f, 1, s);
  synth.note_on(60, 0.0f, 0.0f);
  const auto& levels = synth.pool().voices()[0].operator_levels();
  EXPECT_EQ(levels[0], 0.0f);
  EXPECT_EQ(levels[1], 0.6f);
  EXPECT_EQ(levels[2], 0.5f);
}

// After a change of algorithm the voice is judged by the new row's carriers: it goes on if one of
// them is still sounding and is freed at once if none is.
TEST(FmModel, AlgorithmSwitchKeepsOrSilencesTheVoice) {
  // 0 -> 5 mid-note: operator 0 is a carrier of both.
  FmSynth synth = FmSynth::create(48000.0f, 1, {});
  synth.note_on(60, 0.0f, 1.0f);
  render_left(synth, 500);
  FmSettings five;
  five.algorithm = 5;
  synth.apply_control({3, five});
  EXPECT_EQ(synth.active_voice_count(), 1u);
  EXPECT_NE(render_left(synth, 100), std::vector<float>(100, 0.0f));

  // Algorithm 2 with a short operator 0: after the release only carrier 2
  // sounds; switching to algorithm 0 leaves no sounding carrier.
  FmSettings two;
  two.algorithm = 2;
  two.operators[0].envelope.release_ms = 2.0f;
  two.operators[2].envelope.release_ms = 5000.0f;
  FmSynth other = FmSynth::create(48000.0f, 1, two);
  other.note_on(60, 0.0f, 1.0f);
  render_left(other, 500);
  other.note_off(60);
  // 2000 frames are about 42 ms, well past operator 0's release of 2 ms and far short of operator
  // 2's five seconds.
  render_left(other, 2000);
  ASSERT_TRUE(other.pool().voices()[0].envelope(0).is_idle());
  ASSERT_EQ(other.active_voice_count(), 1u);
  FmSettings zero = two;
  // Algorithm 0 has operator 0 as its one carrier, and that is already idle. Operator 2 still runs
  // but would be just a modulator, so the voice ends.
  zero.algorithm = 0;
  other.apply_control({3, zero});
  EXPECT_EQ(other.active_voice_count(), 0u);
  EXPECT_TRUE(other.is_silent());
}

// A second strike of the same key goes on from the current phases, which avoids a jump in the
// waveform. Only reset brings them back to zero.
TEST(FmModel, RestrikeKeepsThePhases) {
  FmSynth synth = FmSynth::create(48000.0f, 1, {});
  synth.note_on(60, 0.0f, 1.0f);
  render_left(synth, 333);
  const auto phases = synth.pool().voices()[0].phases();
  // Without a non-zero phase here, the next check could not tell keeping from restarting.
  ASSERT_NE(phases[0], 0.0);
  synth.note_on(60, 0.0f, 1.0f);
  EXPECT_EQ(synth.pool().voices()[0].phases(), phases);
  synth.reset();
  EXPECT_EQ(synth.pool().voices()[0].phases(), (std::array<double, 4>{}));
}

TEST(FmModel, SettingsAreSanitised) {
  FmSettings s;
  s.algorithm = 9;
  s.operators[0] = {std::nanf(""), 500.0f, 2.0f, -1.0f, {0.0f, 0.0f, 2.0f, 0.0f}};
  s.feedback = 3.0f;
  s.gain = std::nanf("");
  const FmSettings c = synth::fm::copy_operator_settings(s);
  // The algorithm number is not clamped by the copy; algorithm_row deals with numbers past the
  // table when it is looked up.
  EXPECT_EQ(c.algorithm, 9);
  EXPECT_EQ(c.operators[0].ratio, 1.0f);
  EXPECT_EQ(c.operators[0].detune_cents, 100.0f);
  EXPECT_EQ(c.operators[0].level, 1.0f);
  EXPECT_EQ(c.operators[0].velocity_sensitivity, 0.0f);
  EXPECT_EQ(c.operators[0].envelope, (synth::AdsrSettings{0.5f, 1.0f, 1.0f, 2.0f}));
  EXPECT_EQ(c.feedback, 1.0f);
  EXPECT_EQ(c.gain, 1.0f);

  // All four operators are sanitised, each field to its default or range.
  FmSettings t;
  // Mixes both rules within one envelope: the NaN attack and release become the defaults 5 and
  // 250, while the decay and sustain are clamped to 20000 and 0.
  for (auto& op : t.operators) op = {40.0f, -250.0f, -0.5f, 7.0f, {std::nanf(""), 1e9f, -1.0f, std::nanf("")}};
  t.feedback = -std::numeric_limits<float>::infinity();
  t.gain = 9.0f;
  const FmSettings u = synth::fm::copy_operator_settings(t);
  for (const auto& op : u.operators) {
    EXPECT_EQ(op.ratio, 16.0f);
    EXPECT_EQ(op.detune_cents, -100.0f);
    EXPECT_EQ(op.level, 0.0f);
    EXPECT_EQ(op.velocity_sensitivity, 1.0f);
    EXPECT_EQ(op.envelope, (synth::AdsrSettings{5.0f, 20000.0f, 0.0f, 250.0f}));
  }
  EXPECT_EQ(u.feedback, 0.0f);
  EXPECT_EQ(u.gain, 4.0f);
}

// Reads a little-endian word. Each byte is widened to 32 unsigned bits before its shift; as a
// plain int, a high byte shifted by 24 could run into the sign bit.
std::uint32_t word_at(const synth::SceneBuffer& b, std::size_t at) {
  return std::uint32_t(b[at]) | std::uint32_t(b[at + 1]) << 8 | std::uint32_t(b[at + 2]) << 16 |
         std::uint32_t(b[at + 3]) << 24;
}

// An algorithm byte, four operators of eight floats each, then feedback and gain: 1 + 4 * 32 + 8 =
// 137.
TEST(FmModel, EncodesOneHundredThirtySevenBytes) {
  FmSettings s;
  s.algorithm = 5;
  for (int i = 0; i < 4; ++i) {
    s.operators[i] = {1.0f + i, 10.0f * i, 0.1f * i, 0.2f, {1.0f + i, 2.0f, 0.3f, 4.0f + i}};
  }
  s.feedback = 0.75f;
  s.gain = 2.5f;
  // The buffer already holds one byte, so the encoder must append and not overwrite. That is why
  // each offset below starts with 1.
  synth::SceneBuffer buffer{0xAA};
  ASSERT_TRUE(synth::scene_codec::put_fm_settings(s, buffer).has_value());
  ASSERT_EQ(buffer.size(), 1u + 137u);
  EXPECT_EQ(buffer[1], 5);
  for (int i = 0; i < 4; ++i) {
    // Skips the existing byte and the algorithm byte, then 32 bytes per operator: operator 2
    // begins at 66.
    const std::size_t at = 1 + 1 + 32 * i;
    EXPECT_EQ(word_at(buffer, at), std::bit_cast<std::uint32_t>(1.0f + i));
    EXPECT_EQ(word_at(buffer, at + 4), std::bit_cast<std::uint32_t>(10.0f * i));
    EXPECT_EQ(word_at(buffer, at + 12), std::bit_cast<std::uint32_t>(0.2f));
    EXPECT_EQ(word_at(buffer, at + 16), std::bit_cast<std::uint32_t>(1.0f + i));
    EXPECT_EQ(word_at(buffer, at + 28), std::bit_cast<std::uint32_t>(4.0f + i));
  }
  EXPECT_EQ(word_at(buffer, 1 + 129), std::bit_cast<std::uint32_t>(0.75f));
  EXPECT_EQ(word_at(buffer, 1 + 133), std::bit_cast<std::uint32_t>(2.5f));
}

}  // namespace
