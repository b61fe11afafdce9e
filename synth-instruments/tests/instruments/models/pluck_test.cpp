/*
 * Plays the plucked-string model and checks it from outside and inside: rendered samples give the
 * release time, while the voice's string loop shows its buffer, seed and decay. A test creates a
 * synth, sends notes, renders to advance time, then reads voices through the pool. Exact
 * comparisons against a fresh synth or a hand-driven waveguide show whether old state survived a
 * new note.
 */
#include "synth/instruments/models/pluck.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace {

using synth::PluckSettings;
using synth::PluckSynth;

// Advances the synth by n frames, so calling it twice continues the sound; the right channel is
// dropped.
std::vector<float> render_left(PluckSynth& synth, std::size_t n) {
  std::vector<float> l(n, 0.0f), r(n, 0.0f);
  synth.render(l, r);
  return l;
}

TEST(PluckModel, SanitisesSettings) {
  // NaN falls back to a fixed value per field, not to a limit; numbers out of range go to the
  // nearest limit, as decay 0 becomes 0.05.
  const float nan = std::nanf("");
  const PluckSettings s = synth::pluck::sanitize_settings({nan, nan, nan, nan, nan, 9});
  EXPECT_EQ(s, (PluckSettings{2.5f, 0.35f, 0.8f, 0.2f, 1.0f, 9}));
  const PluckSettings c = synth::pluck::sanitize_settings({0.0f, -1.0f, 2.0f, 3.0f, 5.0f, 0});
  EXPECT_EQ(c, (PluckSettings{0.05f, 0.0f, 1.0f, 1.0f, 4.0f, 0}));
}

// The 60 dB fall time after a release, from a line fitted to the level (dB)
// of 5 ms windows between 10 and 60 ms after the release.
TEST(PluckModel, ReleaseFallsSixtyDecibelsInEightyMilliseconds) {
  PluckSynth synth = PluckSynth::create(48000.0f, 1, {});
  synth.note_on(69, 0.0f, 1.0f);
  render_left(synth, 9600);
  synth.note_off(69);
  ASSERT_TRUE(synth.pool().voices()[0].released());
  const std::vector<float> out = render_left(synth, 4800);
  constexpr std::size_t kWindow = 240;
  double sx = 0, sy = 0, sxx = 0, sxy = 0;
  int points = 0;
  // Ten windows of 240 frames; the first spans frames 480 to 720 and is timed at its middle, 12.5
  // ms.
  for (std::size_t start = 480; start + kWindow <= 2880; start += kWindow) {
    double power = 0;
    for (std::size_t i = start; i < start + kWindow; ++i) power += double(out[i]) * out[i];
    const double db = 10.0 * std::log10(power / kWindow);
    const double t = (start + kWindow / 2.0) / 48000.0;
    sx += t;
    sy += db;
    sxx += t * t;
    sxy += t * db;
    ++points;
  }
  // Least-squares slope, negative for a falling level: a t60 of 0.08 s corresponds to -750 dB per
  // second.
  const double slope = (points * sxy - sx * sy) / (points * sxx - sx * sx);  // dB per second
  const double t60 = -60.0 / slope;
  EXPECT_NEAR(t60, 0.08, 0.008) << t60;
}

TEST(PluckModel, FreshVoicesGiveIdenticalBursts) {
  PluckSynth two = PluckSynth::create(48000.0f, 2, {});
  PluckSynth one = PluckSynth::create(48000.0f, 1, {});
  two.note_on(50, 0.0f, 1.0f);
  // Key 50 holds voice 0, so this note lands in voice 1; its burst must not depend on the voice
  // index or on earlier draws.
  two.note_on(60, 0.0f, 0.7f);
  one.note_on(60, 0.0f, 0.7f);
  const auto& a = two.pool().voices()[1].string_loop();
  const auto& b = one.pool().voices()[0].string_loop();
  EXPECT_EQ(a.seed(), synth::PluckVoice::kSeed);
  EXPECT_EQ(std::vector<float>(a.loop_buffer().begin(), a.loop_buffer().end()),
            std::vector<float>(b.loop_buffer().begin(), b.loop_buffer().end()));
  EXPECT_EQ(a.noise_state(), b.noise_state());
}

TEST(PluckModel, ChokedVoiceStartedAgainIsClearedFirst) {
  PluckSynth choked = PluckSynth::create(48000.0f, 1, {});
  choked.note_on(60, 0.0f, 1.0f);
  render_left(choked, 2000);
  choked.all_sound_off();
  render_left(choked, 20);  // still fading
  ASSERT_TRUE(choked.pool().voices()[0].fading());
  // The only voice is taken over mid-fade; leftover string content or fade gain would break the
  // exact match below.
  choked.note_on(64, 0.0f, 0.9f);
  EXPECT_FALSE(choked.pool().voices()[0].fading());
  PluckSynth fresh = PluckSynth::create(48000.0f, 1, {});
  fresh.note_on(64, 0.0f, 0.9f);
  EXPECT_EQ(render_left(choked, 1000), render_left(fresh, 1000));
}

TEST(PluckModel, RingingVoiceReusedKeepsItsToneAndGetsItsDecayBack) {
  PluckSynth synth = PluckSynth::create(48000.0f, 1, {});
  synth.note_on(60, 0.0f, 1.0f);
  render_left(synth, 1000);
  synth.note_off(60);
  EXPECT_EQ(synth.pool().voices()[0].string_loop().decay(), 0.08f);
  // The release shortened the loop's decay to 0.08 s, so the new note has to restore 2.5 s or it
  // would die at once.
  synth.note_on(60, 0.0f, 1.0f);
  EXPECT_EQ(synth.pool().voices()[0].string_loop().decay(), 2.5f);
  PluckSynth fresh = PluckSynth::create(48000.0f, 1, {});
  fresh.note_on(60, 0.0f, 1.0f);
  EXPECT_NE(render_left(synth, 200), render_left(fresh, 200));  // the old tone is still in the loop
}

// The excitation is the string loop's own: brightness 0 gives its 200 Hz
// burst lowpass and 1 its 0.45 x rate one; the model passes it through.
TEST(PluckModel, BurstIsTheLoopExcitationWithTheSettings) {
  for (float brightness : {0.0f, 1.0f}) {
    PluckSettings s;
    s.brightness = brightness;
    s.pick_position = 0.3f;
    PluckSynth synth = PluckSynth::create(48000.0f, 1, s);
    synth.note_on(57, 0.0f, 0.5f);
    synth::Waveguide reference = synth::Waveguide::create(48000.0f, 20.0f, synth::PluckVoice::kSeed);
    // Repeats the voice's setup by hand: damping 0.35 scaled to 0.21, and velocity 0.5 reaching
    // the loop as level 0.25.
    reference.set_damping(0.35f * 0.6f);
    reference.set_decay(2.5f);
    reference.tune_delay_line();
    reference.excite(220.0f, 0.25f, brightness, 0.3f);
    const auto& loop = synth.pool().voices()[0].string_loop();
    EXPECT_EQ(std::vector<float>(loop.loop_buffer().begin(), loop.loop_buffer().end()),
              std::vector<float>(reference.loop_buffer().begin(), reference.loop_buffer().end()))
        << brightness;
  }
}

}  // namespace
