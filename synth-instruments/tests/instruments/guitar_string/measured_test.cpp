// The string measured from its output: pitch, ringing time, release time and
// the absence of subnormal samples.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <numbers>
#include <vector>

#include "synth/instruments/guitar_string/synth.hpp"

namespace {

using synth::GuitarConfig;
using synth::GuitarStringSynth;

// Continues from the string's present state, so successive calls give successive stretches of one
// performance. Blocks are 256 frames and the last may be shorter. The right channel is rendered
// but dropped.
std::vector<float> render_left(GuitarStringSynth& s, std::size_t frames) {
  std::vector<float> left(frames, 0.0f), right(frames, 0.0f);
  for (std::size_t at = 0; at < frames; at += 256) {
    const std::size_t n = std::min<std::size_t>(256, frames - at);
    s.render(std::span(left).subspan(at, n), std::span(right).subspan(at, n));
  }
  return left;
}

// The Hann-windowed spectrum of `signal` at `frequency` over `length` samples
// from `start`, phase referred to sample 0.
std::complex<double> measured_component(const std::vector<float>& signal, std::size_t start, std::size_t length,
                               double frequency, double rate) {
  // The caller must supply at least `start + length` samples, since the loop does not check the
  // end.
  std::complex<double> sum = 0.0;
  const double w = 2.0 * std::numbers::pi * frequency / rate;
  for (std::size_t i = 0; i < length; ++i) {
    // The window falls to zero at the edges, which keeps the other partials from leaking into this
    // component.
    const double window = 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * static_cast<double>(i) / length);
    // The phase uses the absolute index `start + i`. A tone exactly at `frequency` then has the
    // same phase in every window, and any turn between two windows comes from a frequency error.
    sum += window * signal[start + i] * std::polar(1.0, -w * static_cast<double>(start + i));
  }
  return sum;
}

struct Measure {
  double frequency;     // Hz, from the phase turn between two windows
  double sixty_db_s;  // from the magnitude fall between them
};

// Compares one partial in two windows: the change of phase gives the frequency, and the change of
// magnitude gives the ringing time. `second` must be later than `first`, because both results
// depend on `dt`.
Measure measure(const std::vector<float>& out, double nominal, double rate, std::size_t first, std::size_t second,
                std::size_t window) {
  const auto a = measured_component(out, first, window, nominal, rate);
  const auto b = measured_component(out, second, window, nominal, rate);
  const double dt = static_cast<double>(second - first) / rate;
  // `std::arg` gives at most half a turn either way, so the pitch is unambiguous only within 0.5 /
  // dt of the nominal. Windows 0.2 s apart allow 2.5 Hz.
  double turn = std::arg(b / a) / (2.0 * std::numbers::pi);
  // The nominal frequency's own whole turns over dt are already removed.
  const double measured = nominal + turn / dt;
  // A fall of 15 dB over 1 s, for example, gives 60 * 1 / 15 = 4 s.
  const double fall_db = 20.0 * std::log10(std::abs(a) / std::abs(b));
  return {measured, 60.0 * dt / fall_db};
}

// Equal temperament with key 69 at 440 Hz; key 40 gives about 82.4 Hz.
double nominal_frequency(int key) { return 440.0 * std::exp2((key - 69) / 12.0); }

TEST(GuitarStringMeasured, FundamentalWithinOneCentOnOpenAndFrettedKeys) {
  for (const float rate : {48000.0f, 44100.0f}) {
    for (const int open : {40, 45, 50, 55, 59, 64}) {
      for (const int fret : {0, 5, 12, 24}) {
        GuitarConfig c;
        c.open_key = static_cast<std::uint8_t>(open);
        c.string = static_cast<std::uint8_t>((open - 40) / 5);
        GuitarStringSynth s = GuitarStringSynth::create(rate, c);
        const int key = open + fret;
        s.note_on(static_cast<std::uint8_t>(key), 0.0f, 0.9f);
        // The windows cover 0.1 to 0.2 s and 0.3 to 0.4 s, which skips the attack and leaves 0.2 s
        // for the phase to turn. At key 40 one cent is about 0.048 Hz, or roughly 0.01 turn over
        // that time.
        const std::size_t window = static_cast<std::size_t>(rate * 0.1);
        const std::size_t first = static_cast<std::size_t>(rate * 0.1);
        const std::size_t second = static_cast<std::size_t>(rate * 0.3);
        const std::vector<float> out = render_left(s, second + window);
        const double f = nominal_frequency(key);
        const Measure m = measure(out, f, rate, first, second, window);
        const double cents = 1200.0 * std::log2(m.frequency / f);
        EXPECT_LT(std::fabs(cents), 1.0) << rate << " Hz, key " << key << ": " << m.frequency << " Hz";
      }
    }
  }
}

TEST(GuitarStringMeasured, HeldKeyFallsSixtyDecibelsInTheZonesDecay) {
  struct Case {
    int key;
    double seconds;
  };
  // Key 44 is expected to ring 2% shorter than key 40: 0.98 * 4.2 = 4.116 s.
  for (const Case c : {Case{40, 4.2}, Case{44, 0.98 * 4.2}}) {
    GuitarStringSynth s = GuitarStringSynth::create(48000.0f, GuitarConfig{});
    s.note_on(static_cast<std::uint8_t>(c.key), 0.0f, 1.0f);
    const std::vector<float> out = render_left(s, 48000 * 2);
    // The windows start 1 s apart, so a 4.2 s decay shows as a fall of about 14.3 dB. The second
    // one ends at frame 81600, inside the 96000 rendered.
    const Measure m = measure(out, nominal_frequency(c.key), 48000.0, 24000, 72000, 9600);
    EXPECT_NEAR(m.sixty_db_s, c.seconds, 0.05 * c.seconds) << "key " << c.key;
  }
}

TEST(GuitarStringMeasured, ReleaseFallsSixtyDecibelsInTheReleaseTimeThenStops) {
  for (const float release_ms : {20.0f, 110.0f, 300.0f}) {
    GuitarConfig c;
    c.body = 0.0f;  // no resonator rings on after the string
    c.release_ms = release_ms;
    GuitarStringSynth s = GuitarStringSynth::create(48000.0f, c);
    s.note_on(64, 0.0f, 1.0f);
    // Lets the string ring for 0.2 s. The next render then starts at the frame of the release, so
    // `first` and `second` count from there.
    render_left(s, 9600);
    s.note_off(64);
    // Release times below 50 ms act as 50 ms, so the 20 ms case is expected to take 0.05 s.
    const double expected = std::max(release_ms, 50.0f) / 1000.0;
    const std::size_t window = 960;  // 20 ms
    const std::size_t first = 240;
    // Spacing the windows by 0.6 of the expected time gives a fall of about 36 dB for every
    // release setting. For 50 ms that is about 1440 frames.
    const std::size_t second = first + static_cast<std::size_t>(expected * 0.6 * 48000.0);
    const std::vector<float> out = render_left(s, second + window);
    const Measure m = measure(out, nominal_frequency(64), 48000.0, first, second, window);
    EXPECT_NEAR(m.sixty_db_s, expected, 0.1 * expected) << release_ms;
    int blocks = 0;
    // The cap ends the loop if the string never stops, and the checks below then fail instead of
    // the test hanging.
    while (s.sounding() && blocks < 1000) {
      render_left(s, 256);
      ++blocks;
    }
    EXPECT_TRUE(s.is_silent()) << release_ms;
    EXPECT_EQ(s.active_voice_count(), 0u);
    // Allows at most 187 blocks, just under one second, after the stretch already measured.
    EXPECT_LT(blocks * 256, 48000) << release_ms;
  }
}

TEST(GuitarStringMeasured, ALongDecayNeverOutputsASubnormal) {
  // The outer pans drive one side's gain towards zero, and the centre keeps both sides sounding.
  for (const float pan : {-1.0f, 0.0f, 1.0f}) {
    GuitarConfig c;
    c.decay_s = 20.0f;
    c.pan = pan;
    GuitarStringSynth s = GuitarStringSynth::create(48000.0f, c);
    s.note_on(40, 0.0f, 1.0f);
    std::vector<float> left(256), right(256);
    std::size_t subnormal = 0;
    // 5625 blocks make 30 s, longer than the 20 s decay, so the quiet end of the note is covered
    // too.
    for (std::size_t block = 0; block < 30 * 48000 / 256; ++block) {
      std::fill(left.begin(), left.end(), 0.0f);
      std::fill(right.begin(), right.end(), 0.0f);
      s.render(left, right);
      for (std::size_t i = 0; i < 256; ++i) {
        // Each comparison adds 0 or 1. An exact zero is classed as `FP_ZERO`, so silence does not
        // count.
        subnormal += std::fpclassify(left[i]) == FP_SUBNORMAL;
        subnormal += std::fpclassify(right[i]) == FP_SUBNORMAL;
      }
    }
    EXPECT_EQ(subnormal, 0u) << pan;
  }
}

}  // namespace
