/*
 * Drives a stereo chorus one frame at a time and compares its output with signals whose delay,
 * gain or rounding can be worked out by hand. Settings enter through the constructor or set, tempo
 * through set_tempo, and process then moves the smoothed gains, the LFO and the tap crossfade
 * forward by one sample. Several tests run two or three instances on the same input, so that one
 * serves as the reference for another. The last test hashes whole renders, which catches a change
 * in any output bit that the analytic tests tolerate.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <functional>
#include <numbers>
#include <string>
#include <vector>

#include "bits_hash.hpp"
#include "delay/delay_signals.hpp"
#include "fx/spatial/chorus.hpp"
#include "test_support/alloc_counter.hpp"

namespace fx {
namespace {

// One voice at the base delay: no excursion, spread or drift, both cuts off,
// width 1, 0 dB, all wet.
StereoChorusSettings single_voice() {
  // The base delay keeps its default, which the tests below rely on as 9 ms, or 432 samples at 48
  // kHz.
  StereoChorusSettings s;
  s.voices = 1;
  s.mod_depth_ms = 0;
  s.tap_spread_ms = 0;
  s.spread = 0;
  s.drift = 0;
  s.low_cut_hz = 0;
  s.high_cut_hz = 0;
  s.mix = 1;
  return s;
}

// The settings given here are in force from the first sample; a test that wants a glide has to
// call set after processing has begun.
StereoChorus make(const StereoChorusSettings& s, double rate = 48000.0) {
  return StereoChorus(*StereoChorus::layout(rate), rate, s);
}

TEST(StereoChorus, ImpulseAtTheBaseDelayScaledByTheWetGain) {
  struct Case {
    double gain_db;
    float expected;
  };
  // −18 dB is 10^(−18/20) = 10^−0.9, about 0.126. The comparison is exact, so the gain has to be
  // rounded to float just once.
  for (const Case& c : {Case{0.0, 1.0f}, Case{-18.0, static_cast<float>(std::pow(10.0, -0.9))}}) {
    StereoChorusSettings s = single_voice();
    s.gain_db = c.gain_db;
    StereoChorus chorus = make(s);
    for (std::size_t n = 0; n < 600; ++n) {
      const float x = n == 0 ? 1.0f : 0.0f;
      const StereoFrame y = chorus.process(x, x);
      // With no excursion the read falls on a whole sample, so the impulse comes out at n = 432
      // alone and interpolation leaves nothing on its neighbours.
      ASSERT_EQ(y.left, n == 432 ? c.expected : 0.0f) << n;
      ASSERT_EQ(y.right, n == 432 ? c.expected : 0.0f) << n;
    }
  }
}

TEST(StereoChorus, CycleInBeatsFollowsTheTempo) {
  StereoChorusSettings s;
  s.cycle_beats = 4;
  StereoChorus chorus = make(s);
  struct Step {
    double bpm, expected_tempo, expected_hz;
  };
  // Four beats at 120 bpm last 2 s, hence 0.5 Hz, and 960 bpm gives 4 Hz. One bpm would give
  // 0.0042 Hz, which is held at 0.02; zero, negative and NaN tempos count as 1 bpm.
  const Step steps[] = {
      {120, 120, 0.5}, {1, 1, 0.02}, {0, 1, 0.02}, {-30, 1, 0.02}, {std::nan(""), 1, 0.02}, {960, 960, 4.0},
  };
  for (const Step& st : steps) {
    chorus.set_tempo(st.bpm);
    EXPECT_EQ(chorus.tempo(), st.expected_tempo) << st.bpm;
    EXPECT_DOUBLE_EQ(chorus.lfo_step().target, st.expected_hz / 48000.0) << st.bpm;
    // Before the first sample the step takes the new value at once.
    EXPECT_EQ(chorus.lfo_step().current, chorus.lfo_step().target) << st.bpm;
  }
  // One processed sample ends the start state: from here a new tempo moves only the target, and
  // the current step still holds the 4 Hz of the last table row.
  chorus.process(0.0f, 0.0f);
  chorus.set_tempo(120);
  EXPECT_DOUBLE_EQ(chorus.lfo_step().target, 0.5 / 48000.0);
  EXPECT_DOUBLE_EQ(chorus.lfo_step().current, 4.0 / 48000.0);

  // With zero beats the free rate of 2 Hz applies, and the tempo of 60 has no effect on it.
  s.cycle_beats = 0;
  s.lfo_rate_hz = 2.0;
  chorus.set(s);
  chorus.set_tempo(60);
  EXPECT_DOUBLE_EQ(chorus.lfo_step().target, 2.0 / 48000.0);
}

TEST(StereoChorus, SineAndTriangleSweepTheReadPosition) {
  for (const double shape : {0.0, 1.0}) {
    StereoChorusSettings s = single_voice();
    s.lfo_rate_hz = 12.0;  // 4000 samples a cycle
    s.mod_depth_ms = 3.2;  // 153.6 samples
    s.wave_shape = shape;
    s.stereo_phase = 90.0;
    StereoChorus chorus = make(s);
    for (std::size_t n = 0; n < 9000; ++n) {
      // The cubic read of a ramp is exact: the output gives the position.
      const auto x = static_cast<float>(n);
      const StereoFrame y = chorus.process(x, x);
      // The longest delay is 432 + 153.6 = 585.6 samples. Before that many samples have passed, a
      // read can still touch the empty line, where the input is not a ramp.
      if (n < 700) continue;
      const auto lfo = [shape](double p) {
        const double q = p - std::floor(p);
        // The triangle shares the sine's phase: 0.5 at the start, 1 at a quarter, 0 at three
        // quarters. Both shapes can therefore be checked against one phase p.
        const double tri = q < 0.25 ? 0.5 + 2.0 * q : (q < 0.75 ? 1.5 - 2.0 * q : 2.0 * q - 1.5);
        return shape == 0.0 ? std::sin(2.0 * std::numbers::pi * q) * 0.5 + 0.5 : tri;
      };
      const double p = static_cast<double>(n) * 12.0 / 48000.0;
      // The output is n minus the delay, so removing the 432 base samples and dividing by the
      // depth leaves the LFO value between 0 and 1.
      ASSERT_NEAR((static_cast<double>(n) - y.left - 432.0) / 153.6, lfo(p), 2e-5) << shape << " " << n;
      // A stereo phase of 90 degrees puts the right channel a quarter of a cycle ahead.
      ASSERT_NEAR((static_cast<double>(n) - y.right - 432.0) / 153.6, lfo(p + 0.25), 2e-5) << shape << " " << n;
    }
  }
}

TEST(StereoChorus, DroppedVoicesFadeToExactlyZeroAndStopCounting) {
  StereoChorusSettings three = single_voice();
  three.voices = 3;
  three.mod_depth_ms = 2.0;
  three.tap_spread_ms = 6.0;
  three.spread = 0.9;
  three.drift = 0.5;
  StereoChorus fading = make(three);
  StereoChorusSettings one = three;
  one.voices = 1;
  StereoChorus single = make(one);
  const auto x = testing::noise(30000);
  // Both instances hear the same input from the start, so their lines hold the same history when
  // the voices are dropped.
  for (std::size_t n = 0; n < 100; ++n) {
    fading.process(x[n], -x[n]);
    single.process(x[n], -x[n]);
  }
  fading.set(one);
  std::size_t zero_at = 0;
  for (std::size_t n = 100; n < x.size(); ++n) {
    const StereoFrame a = fading.process(x[n], -x[n]);
    const StereoFrame b = single.process(x[n], -x[n]);
    // The test is for exactly 0: a voice with a tiny gain left would still alter the low bits, and
    // the equality below would fail.
    const bool faded = fading.voice_gain(1).current == 0.0 && fading.voice_gain(2).current == 0.0;
    if (faded && zero_at == 0) zero_at = n;
    if (faded) {
      ASSERT_EQ(a, b) << n;
    }
  }
  // 1e-9 is about 21 time constants of 18 ms.
  EXPECT_GT(zero_at, 100u + 17000u);
  EXPECT_LT(zero_at, 100u + 19000u);
  EXPECT_EQ(fading.voice_gain(0).current, 1.0);
  EXPECT_EQ(fading.voice_gain(3).current, 0.0);
}

TEST(StereoChorus, BaseDelayChangeCrossfadesTheTaps) {
  StereoChorusSettings s = single_voice();
  StereoChorus chorus = make(s);
  const std::size_t change = 3000;
  // 1152 samples are 24 ms at 48 kHz; the extra 100 samples of input check the output once the
  // crossfade is over.
  const std::size_t length = 1152;
  const auto x = testing::noise(change + length + 100);
  for (std::size_t n = 0; n < x.size(); ++n) {
    if (n == change) {
      s.base_delay_ms = 20.0;
      chorus.set(s);
    }
    const float y = chorus.process(x[n], 0.0f).left;
    // Besides letting the line fill, this keeps n − 960 from wrapping below zero in the unsigned
    // index.
    if (n < 1000) continue;
    const double old_read = x[n - 432];
    const double new_read = x[n - 960];
    const double expected = testing::crossfade_read(n, change, length, old_read, new_read);
    ASSERT_NEAR(y, expected, 2e-7) << n;
  }
}

TEST(StereoChorus, SettingsAreSanitised) {
  StereoChorusSettings s;
  // Finite values out of range go to the nearest limit, while NaN and infinity fall back to a
  // fixed value: an infinite mix gives 0.36, not 1. Voice counts lose their fraction, so 2.9
  // becomes 2.
  s.voices = 0;
  s.lfo_rate_hz = std::nan("");
  s.base_delay_ms = 100;
  s.gain_db = -40;
  s.mix = INFINITY;
  const StereoChorusSettings t = s.sanitized();
  EXPECT_EQ(t.voices, 1.0);
  EXPECT_EQ(t.lfo_rate_hz, 0.65);
  EXPECT_EQ(t.base_delay_ms, 48.0);
  EXPECT_EQ(t.gain_db, -18.0);
  EXPECT_EQ(t.mix, 0.36);
  s.voices = 9.7;
  EXPECT_EQ(s.sanitized().voices, 4.0);
  s.voices = 2.9;
  EXPECT_EQ(s.sanitized().voices, 2.0);
}

TEST(StereoChorus, MixZeroReturnsTheInput) {
  StereoChorusSettings s;
  s.mix = 0;
  StereoChorus chorus = make(s);
  const auto x = testing::noise(2000);
  for (std::size_t n = 0; n < x.size(); ++n) {
    ASSERT_EQ(chorus.process(x[n], -x[n]), (StereoFrame{x[n], -x[n]})) << n;
  }
  // The lines are fed even while the output is all dry, so raising the mix later finds recent
  // input to read.
  EXPECT_FALSE(chorus.lines().is_silent());

  // A mix faded to 0 snaps to exactly 0 and then passes the input.
  StereoChorus fading = make(StereoChorusSettings{});
  for (std::size_t n = 0; n < 100; ++n) fading.process(x[n], x[n]);
  fading.set(s);
  std::size_t n = 0;
  // The cap of one second ends the loop if the mix never reaches 0; the bounds below then fail.
  while (fading.mix().current != 0.0 && n < 48000) {
    fading.process(0.25f, 0.25f);
    ++n;
  }
  EXPECT_GT(n, 15000u);
  EXPECT_LT(n, 20000u);
  EXPECT_EQ(fading.process(0.25f, -0.5f), (StereoFrame{0.25f, -0.5f}));
}

TEST(StereoChorus, SilenceResetAndAllocation) {
  const auto layout = *StereoChorus::layout(1e6);
  // 29955 samples last under 30 ms at 1 MHz, less than the 48 ms a base delay may reach, so the
  // line stops growing with the rate somewhere below 1 MHz.
  EXPECT_EQ(layout.lines[0].samples, 78u * 384u + 3u);
  test_support::AllocationCounter construction;
  StereoChorus chorus(*StereoChorus::layout(48000.0), 48000.0, StereoChorusSettings{});
  // Read before the noise vector is made, since that allocation would be counted as well.
  EXPECT_EQ(construction.count(), 2u);
  EXPECT_TRUE(chorus.is_silent());
  const auto x = testing::noise(2000);
  StereoChorusSettings changed;
  changed.base_delay_ms = 30;
  test_support::AllocationCounter counter;
  for (std::size_t n = 0; n < x.size(); ++n) {
    // The delay change starts a tap crossfade inside the counted span, so its start, its run and
    // the reset are all shown to need no memory.
    if (n == 500) chorus.set(changed);
    chorus.set_tempo(100.0 + static_cast<double>(n % 3));
    chorus.process(x[n], x[n]);
  }
  EXPECT_FALSE(chorus.is_silent());
  chorus.reset();
  EXPECT_TRUE(chorus.is_silent());
  EXPECT_EQ(chorus.phase(), 0.0);
  EXPECT_TRUE(chorus.tap_glide().is_idle());
  EXPECT_EQ(counter.count(), 0u);
}


// The last steps of a frame round in binary32 twice, once for each channel:
// the wet stage's outputs, the wet gain, and the mix with the dry input. A
// reference in plain scalar code with every rounding forced through memory:
// a chorus at 0 dB all wet gives the wet stage's rounded outputs w; one at
// gain g gives round(w · g); one mixed at m gives round(x + round(that − x) · m).
TEST(StereoChorus, WetGainAndMixRoundLikeAScalarReference) {
  StereoChorusSettings base;
  base.voices = 3;
  base.mix = 1.0;
  StereoChorusSettings gained = base;
  gained.gain_db = -4.5;
  StereoChorusSettings mixed = gained;
  mixed.mix = 0.37;
  StereoChorus unity = make(base);
  StereoChorus wet = make(gained);
  StereoChorus half = make(mixed);
  // Nothing changes after construction, so the gain and the mix are already at rest and one
  // reading holds for the whole render.
  const double gain = wet.wet_gain().current;
  const double mix = half.mix().current;
  // At a gain of 1 the multiplication would round nothing and the comparison would prove little.
  ASSERT_NE(gain, 1.0);
  ASSERT_EQ(mix, 0.37);
  const auto left = testing::noise(24000, 99u);
  const auto right = testing::noise(24000, 7u);
  std::size_t differing = 0;
  for (std::size_t n = 0; n < left.size(); ++n) {
    const StereoFrame w = unity.process(left[n], right[n]);
    const StereoFrame g = wet.process(left[n], right[n]);
    const StereoFrame h = half.process(left[n], right[n]);
    // The product is formed in double and rounded once to float; volatile stops the compiler from
    // keeping extra precision or merging this rounding with the next.
    volatile float gl = static_cast<float>(static_cast<double>(w.left) * gain);
    volatile float gr = static_cast<float>(static_cast<double>(w.right) * gain);
    volatile float dl = gl - left[n];
    volatile float dr = gr - right[n];
    volatile float hl = static_cast<float>(left[n] + static_cast<double>(dl) * mix);
    volatile float hr = static_cast<float>(right[n] + static_cast<double>(dr) * mix);
    // Bits are compared rather than values, so a zero of the wrong sign counts as a difference. A
    // frame adds at most one, however many of its channels differ.
    differing += std::bit_cast<std::uint32_t>(g.left) != std::bit_cast<std::uint32_t>(static_cast<float>(gl)) ||
                 std::bit_cast<std::uint32_t>(g.right) != std::bit_cast<std::uint32_t>(static_cast<float>(gr)) ||
                 std::bit_cast<std::uint32_t>(h.left) != std::bit_cast<std::uint32_t>(static_cast<float>(hl)) ||
                 std::bit_cast<std::uint32_t>(h.right) != std::bit_cast<std::uint32_t>(static_cast<float>(hr));
  }
  EXPECT_EQ(differing, 0u);
}

// Every output sample's bits feed one FNV-1a hash over a render whose
// settings change at chosen frames, so that the smoothers, the voice gains,
// the mix, the tap glide and the wet stage's width come to rest and leave it
// again; the hashes were recorded from the unchanged code.
struct ChorusBitsCase {
  std::string name;
  double rate;
  std::size_t frames;
  StereoChorusSettings start;
  // Runs before frame n is processed and may edit the running settings, so a change at n already
  // shapes output sample n.
  std::function<void(std::size_t, StereoChorus&, StereoChorusSettings&)> at;
  std::uint64_t recorded;
};

std::uint64_t chorus_bits(const ChorusBitsCase& c) {
  StereoChorus chorus = make(c.start, c.rate);
  StereoChorusSettings s = c.start;
  const auto left = testing::noise(c.frames, 777u);
  const auto right = testing::noise(c.frames, 4242u);
  testing::BitsHash hash;
  for (std::size_t n = 0; n < c.frames; ++n) {
    c.at(n, chorus, s);
    // Quiet stretches let the lines and the cut filters fall silent.
    const float gate = (n / 4000) % 5 == 4 ? 0.0f : 1.0f;
    // Frames 16000 to 19999 of each 20000 are muted.
    const StereoFrame y = chorus.process(left[n] * gate, right[n] * gate);
    hash.add(y);
  }
  return hash.value;
}

TEST(StereoChorus, EveryOutputSampleKeepsItsRecordedBitsInAndOutOfRest) {
  // The edits build up in s, so each set passes on the earlier changes together with the new one.
  const auto change = [](StereoChorus& chorus, StereoChorusSettings& s, auto edit) {
    edit(s);
    chorus.set(s);
  };
  StereoChorusSettings four_wet;
  four_wet.voices = 4;
  four_wet.mix = 1.0;
  four_wet.wave_shape = 1.0;
  StereoChorusSettings dry_pair;
  dry_pair.voices = 2;
  dry_pair.mix = 0.0;
  const std::vector<ChorusBitsCase> cases = {
      {"defaults, then voices, mix, phases, delays, shape, gain, width, cuts, tempo and reset moved",
       48000.0, 130000, StereoChorusSettings{},
       [&](std::size_t n, StereoChorus& chorus, StereoChorusSettings& s) {
         if (n == 8000) change(chorus, s, [](auto& t) { t.voices = 2; });
         if (n == 30000) change(chorus, s, [](auto& t) { t.voices = 4; });
         // The same fade is held under 20000 samples in the mix test above, so the 22000 frames up
         // to the next mix change include a stretch at exactly 0.
         if (n == 40000) change(chorus, s, [](auto& t) { t.mix = 0.0; });
         if (n == 62000) change(chorus, s, [](auto& t) { t.mix = 0.36; });
         if (n == 70000) change(chorus, s, [](auto& t) { t.stereo_phase = 30.0; t.spread = 0.4; });
         if (n == 80000) change(chorus, s, [](auto& t) { t.base_delay_ms = 20.0; });
         // Arrives 500 frames into the 1152-frame crossfade begun at 80000, so a change of
         // settings in mid-glide is recorded too.
         if (n == 80500) change(chorus, s, [](auto& t) { t.tap_spread_ms = 2.0; });
         if (n == 82000) change(chorus, s, [](auto& t) { t.wave_shape = 0.6; t.gain_db = -6.0; t.width = 0.0; });
         if (n == 95000) change(chorus, s, [](auto& t) { t.mix = 1.0; t.width = 1.6; t.low_cut_hz = 0.0; });
         if (n == 105000) {
           // Two beats a cycle at 133 bpm give 133 / 60 / 2, about 1.11 Hz; the 90 bpm that
           // follows gives 0.75 Hz.
           change(chorus, s, [](auto& t) { t.cycle_beats = 2.0; });
           chorus.set_tempo(133.0);
         }
         if (n == 110000) chorus.set_tempo(90.0);
         if (n == 115000) chorus.reset();
         if (n == 115500) chorus.set_tempo(150.0);
         if (n == 116000) change(chorus, s, [](auto& t) { t.stereo_phase = 150.0; });
         if (n == 118000) change(chorus, s, [](auto& t) { t.voices = 1; t.drift = 0.0; t.high_cut_hz = 0.0; });
       },
       0x6eed6897b88eb3b6ull},
      {"four voices all wet on a triangle at 44.1 kHz, then three voices half wet", 44100.0, 40000, four_wet,
       [&](std::size_t n, StereoChorus& chorus, StereoChorusSettings& s) {
         if (n == 10000) change(chorus, s, [](auto& t) { t.voices = 3; t.mix = 0.5; });
         if (n == 25000) change(chorus, s, [](auto& t) { t.tap_spread_ms = 0.0; t.mod_depth_ms = 12.0; });
       },
       0xb0ba3ba72f2544fcull},
      {"two voices dry at 96 kHz, then wet, then three voices in phase", 96000.0, 30000, dry_pair,
       [&](std::size_t n, StereoChorus& chorus, StereoChorusSettings& s) {
         if (n == 3000) change(chorus, s, [](auto& t) { t.mix = 0.8; });
         if (n == 20000) change(chorus, s, [](auto& t) { t.stereo_phase = 0.0; t.voices = 3; });
       },
       0x04ac7ef0e6770f17ull},
  };
  for (const ChorusBitsCase& c : cases) {
    const std::uint64_t rendered = chorus_bits(c);
    // The rendered hash is printed in the same hex form as the recorded literals, next to the case
    // name.
    EXPECT_EQ(rendered, c.recorded) << c.name << std::hex << ": 0x" << rendered;
  }
}

} // namespace
} // namespace fx
