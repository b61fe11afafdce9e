/*
 * Compares the additive voice's tables of amplitude, increment and decay factor with values worked
 * out by formula, then rebuilds its rendered output sample by sample. The tables are filled at
 * note-on from the settings, key and sample rate, and render just advances phases and levels from
 * them. Settings cleaning and byte encoding are checked separately. Exact comparisons depend on
 * the test using the same float operations in the same order as the synth.
 */
#include "synth/instruments/models/additive.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <numeric>
#include <vector>

namespace {

using synth::AdditiveSettings;
using synth::AdditiveSynth;

// Replaces out with a new one-voice synth and starts a note. The returned reference points into
// out's pool, so out must outlive it and must not be assigned again while it is in use.
const synth::AdditiveVoice& started(float rate, const AdditiveSettings& s, std::uint8_t key, AdditiveSynth& out) {
  out = AdditiveSynth::create(rate, 1, s);
  out.note_on(key, 0.0f, 1.0f);
  return out.pool().voices()[0];
}

float sum_of(const synth::AdditiveVoice::Table& t) { return std::accumulate(t.begin(), t.end(), 0.0f); }

// The requested count is held to 1 through 32. Key 36 is about 65 Hz, so even partial 32 is near
// 2.1 kHz, and none is lost to the frequency limit.
TEST(AdditiveModel, PartialCounts) {
  struct Case {
    std::uint8_t requested;
    std::size_t used;
  };
  for (const Case c : {Case{0, 1}, Case{1, 1}, Case{12, 12}, Case{40, 32}, Case{255, 32}}) {
    AdditiveSettings s;
    s.partial_count = c.requested;
    s.inharmonicity = 0.0f;
    AdditiveSynth synth = AdditiveSynth::create(48000.0f, 1, s);
    const auto& voice = started(48000.0f, s, 36, synth);
    EXPECT_EQ(voice.partials_in_use(), c.used) << int(c.requested);
    for (std::size_t i = 0; i < 32; ++i) EXPECT_EQ(voice.amplitudes()[i] != 0.0f, i < c.used) << i;
    EXPECT_NEAR(sum_of(voice.amplitudes()), 1.0f, 1e-6f);
  }
  AdditiveSettings one;
  one.partial_count = 0;
  AdditiveSynth synth = AdditiveSynth::create(48000.0f, 1, one);
  // A lone partial is normalised to exactly 1.
  EXPECT_EQ(started(48000.0f, one, 69, synth).amplitudes()[0], 1.0f);
}

// Stretching pushes high partials over the limit of 0.45 times the rate, 21600 Hz. For key 60,
// partial 23 is near 20.5 kHz and stays; partial 24 is near 22.2 kHz and goes, as do those above
// it. The amplitudes are scaled after the drop, so the rest still sum to one.
TEST(AdditiveModel, PartialsAtTheLimitAreDroppedAndTheRestSumToOne) {
  AdditiveSettings s;
  s.partial_count = 32;
  s.inharmonicity = 0.02f;
  AdditiveSynth synth = AdditiveSynth::create(48000.0f, 1, s);
  const auto& voice = started(48000.0f, s, 60, synth);
  const float f0 = 440.0f * std::exp2((60.0f - 69.0f) / 12.0f);
  int dropped = 0;
  for (int k = 1; k <= 32; ++k) {
    const float f = f0 * k * std::sqrt(1.0f + 0.02f * k * k);
    if (f >= 0.45f * 48000.0f) {
      ++dropped;
      EXPECT_EQ(voice.amplitudes()[k - 1], 0.0f) << k;
      EXPECT_EQ(voice.increments()[k - 1], 0.0f) << k;
    } else {
      EXPECT_GT(voice.amplitudes()[k - 1], 0.0f) << k;
      EXPECT_EQ(voice.increments()[k - 1], f / 48000.0f) << k;
    }
  }
  EXPECT_GT(dropped, 0);
  EXPECT_NEAR(sum_of(voice.amplitudes()), 1.0f, 1e-6f);
}

// Key 127 is about 12.5 kHz, far over the 3600 Hz limit at this rate, so no partial is left. The
// sum must be exactly 0, which also rules out a NaN from normalising by a zero total.
TEST(AdditiveModel, FundamentalAboveTheLimitIsSilence) {
  AdditiveSettings s;
  AdditiveSynth synth = AdditiveSynth::create(8000.0f, 1, s);
  const auto& voice = started(8000.0f, s, 127, synth);
  EXPECT_EQ(sum_of(voice.amplitudes()), 0.0f);
  std::vector<float> l(256, 0.0f), r(256, 0.0f);
  synth.render(l, r);
  EXPECT_EQ(l, std::vector<float>(256, 0.0f));
}

// At full damping, partial k falls by exp(-3 * (k - 1)) in one second, so the fundamental does not
// decay and partial 2 drops to about 0.05. Raising the per-sample factor to the power 48000
// recovers that one-second value.
TEST(AdditiveModel, PartialDamping) {
  AdditiveSettings s;
  s.partial_damping = 1.0f;
  AdditiveSynth synth = AdditiveSynth::create(48000.0f, 1, s);
  const auto& voice = started(48000.0f, s, 48, synth);
  EXPECT_EQ(voice.decay_factors()[0], 1.0f);
  EXPECT_NEAR(std::pow(double(voice.decay_factors()[1]), 48000.0), std::exp(-3.0), 1e-4);
  EXPECT_NEAR(std::pow(double(voice.decay_factors()[2]), 48000.0), std::exp(-6.0), 1e-5);
  s.partial_damping = 0.0f;
  AdditiveSynth undamped = AdditiveSynth::create(48000.0f, 1, s);
  const auto& still = started(48000.0f, s, 48, undamped);
  std::vector<float> l(4800, 0.0f), r(4800, 0.0f);
  undamped.render(l, r);
  // With no damping the factors are exactly 1, so repeated multiplication must not drift.
  for (float level : still.decay_levels()) EXPECT_EQ(level, 1.0f);
}

// A balance of 1 doubles the even partials and halves the odd ones; -1 removes the even ones and
// leaves the odd alone. These weights act before normalising, so the expected values are divided
// by the weighted total.
TEST(AdditiveModel, EvenOddBalance) {
  AdditiveSettings s;
  s.partial_count = 6;
  s.inharmonicity = 0.0f;
  s.rolloff_db_per_octave = -6.0f;
  // The rolloff is in decibels per octave: at -6, partial 2 has about 0.50 and partial 4 about
  // 0.25.
  const auto raw = [](int k) { return std::pow(10.0f, std::log2(float(k)) * -6.0f / 20.0f); };
  for (float balance : {1.0f, -1.0f, 0.0f}) {
    s.balance = balance;
    AdditiveSynth synth = AdditiveSynth::create(48000.0f, 1, s);
    const auto& voice = started(48000.0f, s, 40, synth);
    const float even = 1.0f + balance;
    const float odd = 1.0f - 0.5f * std::max(balance, 0.0f);
    float total = 0.0f;
    for (int k = 1; k <= 6; ++k) total += raw(k) * (k % 2 == 0 ? even : odd);
    for (int k = 1; k <= 6; ++k) {
      EXPECT_NEAR(voice.amplitudes()[k - 1], raw(k) * (k % 2 == 0 ? even : odd) / total, 1e-6f)
          << balance << " " << k;
    }
    if (balance == -1.0f) {
      EXPECT_EQ(voice.amplitudes()[1], 0.0f);
      EXPECT_EQ(voice.amplitudes()[3], 0.0f);
    }
  }
}

// Each sample uses the phase and level as they stood before that frame's advance, so the first
// frame is zero. The envelope ticks once per frame, after the partials are summed, and velocity
// counts squared: 0.8 gives 0.64.
TEST(AdditiveModel, RenderSumsThePartialTableUnderTheEnvelope) {
  AdditiveSettings s;
  s.partial_count = 5;
  s.balance = -1.0f;  // partials 2 and 4 are skipped
  AdditiveSynth synth = AdditiveSynth::create(48000.0f, 1, s);
  synth.note_on(57, 0.0f, 0.8f);
  const auto& voice = synth.pool().voices()[0];
  auto amplitudes = voice.amplitudes();
  auto increments = voice.increments();
  auto factors = voice.decay_factors();
  synth::AdditiveVoice::Table phases{}, levels{};
  levels.fill(1.0f);
  synth::AdsrSettings envelope_settings{};
  synth::AdsrEnvelope envelope = synth::AdsrEnvelope::create(48000.0f, envelope_settings);
  envelope.start();
  std::vector<float> l(3000, 0.0f), r(3000, 0.0f);
  synth.render(l, r);
  for (std::size_t t = 0; t < l.size(); ++t) {
    float sum = 0.0f;
    for (std::size_t i = 0; i < 5; ++i) {
      if (amplitudes[i] == 0.0f) continue;
      sum += std::sin(6.2831855f * phases[i]) * amplitudes[i] * levels[i];
      phases[i] += increments[i];
      if (phases[i] >= 1.0f) phases[i] -= 1.0f;
      levels[i] *= factors[i];
    }
    const float expected = sum * envelope.tick() * (0.8f * 0.8f);
    ASSERT_EQ(l[t], expected) << t;
    ASSERT_EQ(r[t], expected) << t;
  }
  EXPECT_EQ(phases[1], 0.0f);
}

// NaN fields take their defaults and finite ones go to the nearest limit, such as -50 to -24. The
// last field passes through as given.
TEST(AdditiveModel, SettingsAreSanitised) {
  const float nan = std::nanf("");
  AdditiveSettings s{0, nan, nan, nan, nan, {nan, nan, nan, nan}, nan, 3};
  EXPECT_EQ(synth::additive::sanitize_settings(s),
            (AdditiveSettings{1, -9.0f, 0.0f, 0.0006f, 0.5f, {5.0f, 150.0f, 0.7f, 250.0f}, 1.0f, 3}));
  AdditiveSettings wide{99, -50.0f, 3.0f, 1.0f, 2.0f, {0.0f, 0.0f, 2.0f, 0.0f}, 9.0f, 0};
  EXPECT_EQ(synth::additive::sanitize_settings(wide),
            (AdditiveSettings{32, -24.0f, 1.0f, 0.02f, 1.0f, {0.5f, 1.0f, 1.0f, 2.0f}, 4.0f, 0}));
}

// One byte for the partial count and nine floats of four bytes make 37. The last setting, 12 here,
// has no place in the encoding.
TEST(AdditiveModel, EncodesThirtySevenBytes) {
  const AdditiveSettings s{7, -3.0f, 0.25f, 0.001f, 0.6f, {1.0f, 2.0f, 0.5f, 8.0f}, 1.5f, 12};
  synth::SceneBuffer buffer;
  ASSERT_TRUE(synth::additive::encode_settings(s, buffer).has_value());
  ASSERT_EQ(buffer.size(), 37u);
  EXPECT_EQ(buffer[0], 7);
  // Builds the word from its low byte up, so the little-endian layout is checked whatever the
  // host's byte order.
  const auto word = [&](std::size_t at) {
    return std::uint32_t(buffer[at]) | std::uint32_t(buffer[at + 1]) << 8 | std::uint32_t(buffer[at + 2]) << 16 |
           std::uint32_t(buffer[at + 3]) << 24;
  };
  const float fields[] = {-3.0f, 0.25f, 0.001f, 0.6f, 1.0f, 2.0f, 0.5f, 8.0f, 1.5f};
  for (std::size_t i = 0; i < std::size(fields); ++i) {
    EXPECT_EQ(word(1 + 4 * i), std::bit_cast<std::uint32_t>(fields[i])) << i;
  }
}

}  // namespace
