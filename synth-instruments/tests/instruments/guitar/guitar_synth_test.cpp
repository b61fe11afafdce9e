/*
 * Drives a polyphonic guitar synth through note, control and render calls, then checks the voices
 * in its pool as well as the sound. Many checks read a voice's string loop straight after
 * `note_on`, before any rendering, because the pluck is already in the loop by then. Float
 * comparisons are exact, so a change in the order of arithmetic can break them.
 */
#include "synth/instruments/guitar/guitar_synth.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace {

using synth::GuitarSynth;
using synth::GuitarSynthSettings;

// Returns a copy, so a snapshot taken before a restrike can be compared with the loop after it.
std::vector<float> loop_of(const GuitarSynth& synth, std::size_t voice) {
  const auto buffer = synth.pool().voices()[voice].string_loop().loop_buffer();
  return {buffer.begin(), buffer.end()};
}

// Clears both buffers first, so what they hold afterwards comes from this one render.
void guitar_synth_render(GuitarSynth& synth, std::vector<float>& l, std::vector<float>& r) {
  std::fill(l.begin(), l.end(), 0.0f);
  std::fill(r.begin(), r.end(), 0.0f);
  synth.render(l, r);
}

TEST(GuitarSynthModel, VoiceSeedsIncludeTheIndex) {
  // The index counts from one in the product, so voice 0 still contributes 2654435769. A second
  // argument of 0 gives the constant 1730458497 in its place. For index 1 the product wraps at 32
  // bits: 5308871538 becomes 1013904242, and the XOR with 7 gives 1013904245.
  EXPECT_EQ(synth::guitar_synth::voice_seed(0, 0), 2654435769u ^ 1730458497u);
  EXPECT_EQ(synth::guitar_synth::voice_seed(1, 7), (2u * 2654435769u) ^ 7u);
  GuitarSynth two = GuitarSynth::create(48000.0f, 2, {});
  GuitarSynth one = GuitarSynth::create(48000.0f, 1, {});
  two.note_on(50, 0.0f, 1.0f);
  two.note_on(60, 0.0f, 0.8f);
  one.note_on(60, 0.0f, 0.8f);
  // Key 50 took voice 0 of `two`, so key 60 sits in voice 1 there and in voice 0 of `one`. Key and
  // velocity agree, which leaves the index to make the bursts differ.
  EXPECT_NE(loop_of(two, 1), loop_of(one, 0));
  // The same voice index gives the same burst.
  GuitarSynth again = GuitarSynth::create(48000.0f, 1, {});
  again.note_on(60, 0.0f, 0.8f);
  EXPECT_EQ(loop_of(again, 0), loop_of(one, 0));
}

TEST(GuitarSynthModel, RestrikeOnRingingVoiceKeepsTheTone) {
  GuitarSynth synth = GuitarSynth::create(48000.0f, 2, {});
  // 2000 frames are about 42 ms at 48 kHz, long enough for the fade-in to finish, as the assertion
  // below requires.
  std::vector<float> l(2000), r(2000);
  synth.note_on(60, 0.0f, 1.0f);
  guitar_synth_render(synth, l, r);
  const auto& voice = synth.pool().voices()[0];
  ASSERT_EQ(voice.fade_in_phase(), 1.0f);
  const std::vector<float> before = loop_of(synth, 0);
  synth.note_on(60, 0.0f, 1.0f);
  EXPECT_EQ(synth.pool().age(0), 2u);  // the same voice
  EXPECT_EQ(voice.fade_in_phase(), 1.0f);
  // The old tone stays in the loop; a fresh start would have cleared it.
  GuitarSynth fresh = GuitarSynth::create(48000.0f, 1, {});
  fresh.note_on(60, 0.0f, 1.0f);
  EXPECT_NE(loop_of(synth, 0), loop_of(fresh, 0));
  // A loop equal to `before` would mean that the second pluck had added nothing.
  EXPECT_NE(loop_of(synth, 0), before);
  // Another key starts its own voice from silence with a fresh fade-in.
  synth.note_on(64, 0.0f, 1.0f);
  // Nothing is rendered after this note, so the phase still has its starting value.
  EXPECT_EQ(synth.pool().voices()[1].fade_in_phase(), 0.0f);
}

TEST(GuitarSynthModel, AnyKeyPlaysWithFrequencyClamped) {
  GuitarSynth synth = GuitarSynth::create(48000.0f, 3, {});
  synth.note_on(127, 0.0f, 1.0f);
  synth.note_on(5, 0.0f, 1.0f);
  synth.note_on(40, 0.0f, 1.0f);
  EXPECT_EQ(synth.active_voice_count(), 3u);
  // Key 127 is about 12544 Hz in equal temperament and is held to 6000; key 5 is about 10.9 Hz and
  // is raised to 20.
  EXPECT_EQ(synth.pool().voices()[0].string_loop().frequency(), 6000.0f);
  EXPECT_EQ(synth.pool().voices()[1].string_loop().frequency(), 20.0f);
  std::vector<float> l(512), r(512);
  guitar_synth_render(synth, l, r);
  EXPECT_NE(l, std::vector<float>(512, 0.0f));
}

TEST(GuitarSynthModel, PanOneIsAllRight) {
  GuitarSynthSettings s;
  s.pan = 1.0f;
  GuitarSynth synth = GuitarSynth::create(48000.0f, 1, s);
  // The gains start at their final values without a glide, so the left side can be exactly zero
  // from the first sample.
  EXPECT_EQ(synth.left_gain().current, 0.0f);
  EXPECT_EQ(synth.right_gain().current, std::sqrt(2.0f));
  synth.note_on(60, 0.0f, 1.0f);
  std::vector<float> l(512), r(512);
  guitar_synth_render(synth, l, r);
  EXPECT_EQ(l, std::vector<float>(512, 0.0f));
  EXPECT_NE(r, std::vector<float>(512, 0.0f));
}

TEST(GuitarSynthModel, ReleaseUsesReleaseTimeAndControlsKeepVoiceCount) {
  GuitarSynthSettings s;
  s.release_ms = 300.0f;
  s.voices = 3;
  GuitarSynth synth = GuitarSynth::create(48000.0f, 3, s);
  synth.note_on(60, 0.0f, 1.0f);
  synth.note_off(60);
  // 300 ms becomes 0.3 s, so the release time has replaced the decay in the loop.
  EXPECT_EQ(synth.pool().voices()[0].string_loop().decay(), 0.3f);
  GuitarSynthSettings next = s;
  // The count given at creation wins over the 40 asked for here. The new decay of 9 s would show
  // in the check below if it reached the released voice.
  next.voices = 40;
  next.decay_s = 9.0f;
  next.pan = -1.0f;
  synth.apply_control({5, next});
  EXPECT_EQ(synth.settings().voices, 3u);
  EXPECT_EQ(synth.pool().size(), 3u);
  // A released voice keeps its release decay; the pan glides.
  EXPECT_EQ(synth.pool().voices()[0].string_loop().decay(), 0.3f);
  EXPECT_EQ(synth.right_gain().target, 0.0f);
  // No frame has been rendered since the control, so the gain has a new target but has not moved
  // yet.
  EXPECT_EQ(synth.right_gain().current, 1.0f);
}

}  // namespace
