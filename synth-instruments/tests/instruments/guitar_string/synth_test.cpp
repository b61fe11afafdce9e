/*
 * Drives a one-string plucked synth through note, hold, choke and settings calls, then checks its
 * getters and rendered samples against worked values. Each test builds its own synth from
 * string_config and passes audio through synth_render, so no state is shared between tests. Timing
 * checks rest on sample counts: at 48 kHz the crossfade tail lasts 192 frames and the choke 144.
 * Many comparisons are exact to the bit, so reordering float arithmetic in the synth can fail them
 * even when the sound is unchanged.
 */
#include "synth/instruments/guitar_string/synth.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <vector>
#include "base/numbers.hpp"
#include "synth_test/bits.hpp"

namespace {

using synth::GuitarConfig;
using synth::GuitarStringSynth;
using synth::KeyZone;

using base::kNaNF;
using base::kInfF;

struct Stereo {
  std::vector<float> left;
  std::vector<float> right;
};

// Renders in blocks into zeroed buffers. Since render adds to what it is given, the result is the
// synth's output alone. The last block may be short: 1000 frames at 256 give 256, 256, 256 and
// 232.
Stereo synth_render(GuitarStringSynth& s, std::size_t frames, std::size_t block = 256) {
  Stereo out{std::vector<float>(frames, 0.0f), std::vector<float>(frames, 0.0f)};
  for (std::size_t at = 0; at < frames; at += block) {
    const std::size_t n = std::min(block, frames - at);
    s.render(std::span(out.left).subspan(at, n), std::span(out.right).subspan(at, n));
  }
  return out;
}

using synth_test::same_bits;

GuitarConfig string_config(std::uint8_t open_key, std::uint8_t capo = 0, std::uint8_t string = 0) {
  GuitarConfig c;
  c.open_key = open_key;
  c.capo = capo;
  c.string = string;
  return c;
}

// A non-finite field goes to its default, not to the nearest limit: infinite damping becomes 0.3.
// A finite one is clamped, so a pick position of 0.9 becomes 0.48.
TEST(GuitarConfig, SanitizeTakesDefaultsThenClampsAndKeepsIdentity) {
  GuitarConfig wild;
  wild.decay_s = kNaNF;
  wild.damping = kInfF;
  wild.brightness = -kInfF;
  wild.pick_position = 0.9f;
  wild.attack_ms = 0.0f;
  wild.release_ms = 1.0f;
  wild.body = 3.0f;
  wild.body_scale = 0.1f;
  wild.pan = -7.0f;
  wild.gain = kNaNF;
  wild.seed = 0;
  wild.open_key = 200;
  wild.capo = 40;
  wild.string = 9;
  const GuitarConfig s = GuitarConfig::sanitize(wild);
  EXPECT_EQ(s.decay_s, 4.2f);
  EXPECT_EQ(s.damping, 0.3f);
  EXPECT_EQ(s.brightness, 0.72f);
  EXPECT_EQ(s.pick_position, 0.48f);
  EXPECT_EQ(s.attack_ms, 0.1f);
  EXPECT_EQ(s.release_ms, 20.0f);
  EXPECT_EQ(s.body, 1.0f);
  EXPECT_EQ(s.body_scale, 0.7f);
  EXPECT_EQ(s.pan, -1.0f);
  EXPECT_EQ(s.gain, 0.75f);
  // A zero seed is replaced by this fixed value.
  EXPECT_EQ(s.seed, 1730458497u);
  // Open key, capo and string pass through even when out of range. KeyZone::locate is what turns
  // such a pair into no zone.
  EXPECT_EQ(s.open_key, 200);
  EXPECT_EQ(s.capo, 40);
  EXPECT_EQ(s.string, 9);
  // The defaults must survive sanitizing unchanged, or a default config would differ from its own
  // cleaned copy.
  EXPECT_EQ(GuitarConfig::sanitize(GuitarConfig{}), GuitarConfig{});
}

// The playable window runs from open + capo up to open + 24, so a capo shortens it from below.
// With open 40 and capo 2, key 64 is fret 22, counted from the capo, and key 41 lies behind it.
TEST(GuitarKeyZone, LocateFollowsTheFretboardWindow) {
  struct Case {
    std::uint8_t open, capo, key;
    KeyZone zone;
  };
  // The rows also sit on both sides of the accepted settings: open 24 and 96 work while 20 and 97
  // do not, and capo 12 works while 13 does not.
  const Case cases[] = {
      {40, 0, 40, {KeyZone::kOpen, 0}},  {40, 0, 64, {KeyZone::kFretted, 24}}, {40, 0, 39, {}},
      {40, 0, 65, {}},                   {40, 2, 42, {KeyZone::kCapo, 0}},     {40, 2, 41, {}},
      {40, 2, 64, {KeyZone::kFretted, 22}}, {40, 2, 65, {}},                   {20, 0, 20, {}},
      {20, 0, 30, {}},                   {40, 13, 53, {}},                     {40, 13, 60, {}},
      {24, 0, 24, {KeyZone::kOpen, 0}},  {96, 12, 120, {KeyZone::kFretted, 12}}, {96, 12, 121, {}}, {97, 0, 97, {}},
      {40, 0, 255, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(KeyZone::locate(c.open, c.capo, c.key), c.zone) << int(c.open) << " " << int(c.capo) << " " << int(c.key);
  }
}

// A key must pass two tests: the fret window and a pitch limit of an eighth of the sample rate. At
// 8 kHz the limit is 1000 Hz, which falls between keys 83 and 84. At 48 kHz it is 6000 Hz, which
// refuses key 115 although the window for open 96 reaches 120.
TEST(GuitarKeyZone, KeysOutsideTheWindowOrAboveAnEighthOfTheRateAreIgnored) {
  struct Case {
    float rate;
    std::uint8_t open, capo, key;
    bool sounds;
  };
  const Case cases[] = {
      {48000.0f, 40, 0, 40, true},  {48000.0f, 40, 0, 64, true},  {48000.0f, 40, 0, 39, false},
      {48000.0f, 40, 0, 65, false}, {48000.0f, 40, 2, 42, true},  {48000.0f, 40, 2, 41, false},
      {48000.0f, 20, 0, 20, false}, {48000.0f, 40, 13, 60, false},
      {8000.0f, 60, 0, 83, true},   // 987.8 Hz
      {8000.0f, 60, 0, 84, false},  // 1046.5 Hz
      {48000.0f, 96, 0, 114, true},   // 5919.9 Hz
      {48000.0f, 96, 0, 115, false},  // 6271.9 Hz
  };
  for (const Case& c : cases) {
    GuitarStringSynth s = GuitarStringSynth::create(c.rate, string_config(c.open, c.capo));
    s.note_on(c.key, 0.0f, 0.8f);
    EXPECT_EQ(s.sounding(), c.sounds) << c.rate << " " << int(c.open) << " " << int(c.capo) << " " << int(c.key);
    EXPECT_EQ(s.keyed(), c.sounds);
  }
}

// Frets between table points are interpolated linearly at fret + capo. Fret 3 over capo 5 reads
// position 8, a fifth of the way from 7 to 12: 1.08 - 0.06 / 5 = 1.068. The unfretted capo string
// has values of its own; interpolating at position 5 would give a decay factor near 1.013, not
// 1.04.
TEST(GuitarKeyZone, FretTableMultipliers) {
  struct Case {
    std::uint8_t fret, capo;
    synth::ZoneMultipliers m;
  };
  const Case cases[] = {
      {0, 0, {1.0f, 0.0f, 1.0f}},          {1, 0, {0.88f, 0.065f, 1.22f}},     {4, 0, {0.98f, 0.02f, 1.07f}},
      {7, 0, {1.08f, -0.025f, 0.92f}},     {12, 0, {1.02f, 0.01f, 1.04f}},     {24, 0, {0.92f, 0.045f, 1.14f}},
      {3, 5, {1.068f, -0.018f, 0.944f}},   {0, 5, {1.04f, 0.025f, 1.08f}},     {18, 0, {0.97f, 0.0275f, 1.09f}},
  };
  for (const Case& c : cases) {
    // Going through locate makes the zone and fret come from a real key: fret 3 over capo 5 is key
    // 48.
    const KeyZone zone = KeyZone::locate(40, c.capo, static_cast<std::uint8_t>(40 + c.capo + c.fret));
    const synth::ZoneMultipliers m = KeyZone::multipliers(zone.zone, zone.fret, c.capo);
    EXPECT_NEAR(m.decay_factor, c.m.decay_factor, 2e-6f) << int(c.fret) << " capo " << int(c.capo);
    EXPECT_NEAR(m.damping_offset, c.m.damping_offset, 2e-6f) << int(c.fret) << " capo " << int(c.capo);
    EXPECT_NEAR(m.attack_factor, c.m.attack_factor, 2e-6f) << int(c.fret) << " capo " << int(c.capo);
  }
}

// Key 44 is fret 4, so the loop decay is 0.98 * 4.2, about 4.116 s, and the damping is (0.3 +
// 0.02) * 0.6 = 0.192. The expected values repeat the synth's order of multiplication because they
// are compared exactly.
TEST(GuitarString, ANoteSetsTheZonesLoopDecayDampingAndAttack) {
  GuitarStringSynth s = GuitarStringSynth::create(48000.0f, string_config(40));
  s.note_on(44, 0.0f, 1.0f);
  const synth::ZoneMultipliers m = KeyZone::multipliers(KeyZone::kFretted, 4, 0);
  EXPECT_EQ(s.string_loop().decay(), m.decay_factor * 4.2f);
  EXPECT_EQ(s.string_loop().damping(), (0.3f + m.damping_offset) * 0.6f);
  EXPECT_EQ(s.fade_in_increment(), 1.0f / (m.attack_factor * (48000.0f * 0.6f) * 0.001f));
  // From here the loop decays over the release time, 110 ms by default, in place of the zone's
  // decay.
  s.note_off(44);
  EXPECT_EQ(s.string_loop().decay(), 110.0f * 0.001f);
  // A settings change while released keeps the release time.
  GuitarConfig slower = s.config();
  slower.release_ms = 300.0f;
  // The loop must follow the new 300 ms at once and must not go back to the 4.116 s of the
  // sounding note.
  s.apply_config(slower);
  EXPECT_EQ(s.string_loop().decay(), 300.0f * 0.001f);
}

TEST(GuitarString, Timings) {
  struct Case {
    float rate;
    std::size_t tail;
    std::uint64_t choke;
  };
  // The tail is 4 ms and the choke 3 ms, both rounded up to whole frames. At 44.1 kHz, 176.4
  // becomes 177 and 132.3 becomes 133.
  const Case cases[] = {{44100.0f, 177, 133}, {48000.0f, 192, 144}, {96000.0f, 384, 288}, {8000.0f, 32, 24}};
  for (const Case& c : cases) {
    const GuitarStringSynth s = GuitarStringSynth::create(c.rate, GuitarConfig{});
    EXPECT_EQ(s.tail_length(), c.tail) << c.rate;
    EXPECT_EQ(s.choke_frames(), c.choke) << c.rate;
  }
  GuitarStringSynth s = GuitarStringSynth::create(48000.0f, string_config(40));
  s.note_on(40, 0.0f, 1.0f);
  EXPECT_NEAR(s.fade_in_increment(), 1.0f / 28.8f, 1e-8f);
  int frames = 0;
  std::vector<float> l(1), r(1);
  // One frame per call exposes the phase after each step. The attack of 0.6 ms is 28.8 frames, so
  // 28 steps reach about 0.97 and the 29th completes it. The cap of 100 ends the loop if the phase
  // stalls.
  while (s.fade_in_phase() < 1.0f && frames < 100) {
    s.render(l, r);
    ++frames;
  }
  EXPECT_EQ(frames, 29);
}

// The choke lets the string sound for 144 more frames while its gain falls, then stops the voice.
// It also drops the hold, so a held pedal cannot keep the note.
TEST(GuitarString, AllSoundOffIsSilentAfterTheChoke) {
  GuitarStringSynth s = GuitarStringSynth::create(48000.0f, string_config(40));
  s.note_on(52, 0.0f, 1.0f);
  synth_render(s, 1000);
  s.set_hold(true);
  s.all_sound_off();
  EXPECT_FALSE(s.hold());
  EXPECT_EQ(s.choke_target(), 0.0f);
  const Stereo out = synth_render(s, 512);
  // Frames 140 to 143 are left unchecked because the gain is almost zero there.
  for (std::size_t i = 0; i < 140; ++i) ASSERT_NE(out.left[i], 0.0f) << i;
  for (std::size_t i = 144; i < out.left.size(); ++i) {
    ASSERT_EQ(out.left[i], 0.0f) << i;
    ASSERT_EQ(out.right[i], 0.0f) << i;
  }
  EXPECT_TRUE(s.is_silent());
  EXPECT_EQ(s.active_voice_count(), 0u);
  EXPECT_FALSE(s.keyed());
}

// Half the choke, 72 of 144 frames, brings the gain to about 0.5. A new note turns the target back
// to 1 and the gain climbs from where it stood. The 144 frames that follow are more than the climb
// needs, so it must rest at exactly 1.
TEST(GuitarString, ANoteDuringTheChokeRaisesTheGainBack) {
  GuitarStringSynth s = GuitarStringSynth::create(48000.0f, string_config(40));
  s.note_on(52, 0.0f, 1.0f);
  synth_render(s, 300);
  s.all_sound_off();
  synth_render(s, 72);
  const float halfway = s.choke_gain();
  EXPECT_NEAR(halfway, 0.5f, 1e-4f);
  s.note_on(52, 0.0f, 1.0f);
  EXPECT_EQ(s.choke_target(), 1.0f);
  synth_render(s, 144);
  EXPECT_EQ(s.choke_gain(), 1.0f);
  EXPECT_TRUE(s.sounding());
}

// The same key with the same detune is plucked again in the running loop. A change of detune or
// key starts a fresh loop instead, while the old sound fades out over the 192-frame tail.
TEST(GuitarString, RestrikeInPlaceOrThroughTheCrossfadeTail) {
  GuitarStringSynth s = GuitarStringSynth::create(48000.0f, string_config(40));
  s.note_on(45, 0.0f, 1.0f);
  synth_render(s, 2000);
  const std::uint32_t noise = s.string_loop().noise_state();
  s.note_on(45, 0.0f, 0.7f);
  EXPECT_EQ(s.tail_remaining(), 0u);
  EXPECT_EQ(s.fade_in_phase(), 1.0f);  // no new fade-in
  EXPECT_NE(s.string_loop().noise_state(), noise);  // the generator continued

  synth_render(s, 2000);
  // Only the detune differs from the sounding note, which is enough to need the crossfade.
  s.note_on(45, 10.0f, 0.7f);
  EXPECT_EQ(s.tail_remaining(), 192u);
  EXPECT_EQ(s.fade_in_phase(), 0.0f);
  EXPECT_EQ(s.detune(), 10.0f);
  // Stopping at 191 frames and then rendering one more pins the tail to exactly 192.
  synth_render(s, 191);
  EXPECT_EQ(s.tail_remaining(), 1u);
  synth_render(s, 1);
  EXPECT_EQ(s.tail_remaining(), 0u);

  // Another key crossfades too.
  s.note_on(47, 10.0f, 0.7f);
  EXPECT_EQ(s.tail_remaining(), 192u);
  EXPECT_EQ(s.key(), 47);
}

TEST(GuitarString, HoldKeepsTheDecayUntilItEnds) {
  GuitarStringSynth s = GuitarStringSynth::create(48000.0f, string_config(40));
  s.set_hold(true);
  s.note_on(40, 0.0f, 1.0f);
  s.note_off(40);
  EXPECT_TRUE(s.release_pending());
  EXPECT_FALSE(s.released());
  EXPECT_EQ(s.string_loop().decay(), 4.2f);
  s.set_hold(false);
  EXPECT_TRUE(s.released());
  EXPECT_EQ(s.string_loop().decay(), 110.0f * 0.001f);

  // The string was released above; a new note clears that state, which the next checks depend on.
  s.note_on(40, 0.0f, 1.0f);
  s.note_off(41);  // another key does nothing
  EXPECT_FALSE(s.release_pending());
  EXPECT_FALSE(s.released());
  s.note_on(41, 0.0f, 0.0f);  // nor does another key's zero-velocity start
  EXPECT_FALSE(s.released());
  s.note_on(40, 0.0f, kNaNF);  // a non-finite velocity is ignored, not a release
  EXPECT_FALSE(s.released());
  // A finite velocity of zero or less acts as a note-off for its key, so this one releases the
  // sounding key 40.
  s.note_on(40, 0.0f, -1.0f);
  EXPECT_TRUE(s.released());

  s.set_hold(true);
  s.reset();
  EXPECT_FALSE(s.hold());
  EXPECT_FALSE(s.sounding());
}

// No note was ever started here, yet the released state and the release decay are set. The hold is
// dropped in the same call, so the release is not deferred.
TEST(GuitarString, AllNotesOffReleasesEvenUnkeyed) {
  GuitarStringSynth s = GuitarStringSynth::create(48000.0f, string_config(40));
  s.set_hold(true);
  s.all_notes_off();
  EXPECT_FALSE(s.hold());
  EXPECT_TRUE(s.released());
  EXPECT_EQ(s.string_loop().decay(), 110.0f * 0.001f);
}

// 20 ms is a value that sanitize accepts, so the 50 ms floor is applied later, when the release
// decay is set on the loop.
TEST(GuitarString, ReleaseBelowFiftyMillisecondsRingsFiftyMilliseconds) {
  GuitarConfig c = string_config(40);
  c.release_ms = 20.0f;
  GuitarStringSynth s = GuitarStringSynth::create(48000.0f, c);
  s.note_on(40, 0.0f, 1.0f);
  s.note_off(40);
  EXPECT_EQ(s.string_loop().decay(), 0.05f);  // not 0.02
}

// Unequal channels are rendered for the shorter length, 100 frames, and left stays untouched
// beyond it. The 0.25 fill shows that render adds.
TEST(GuitarString, RenderAddsTheShorterLengthAndLeavesTheRest) {
  GuitarStringSynth s = GuitarStringSynth::create(48000.0f, string_config(40));
  s.note_on(52, 0.0f, 1.0f);
  std::vector<float> left(256, 0.25f), right(100, 0.25f);
  s.render(left, right);
  std::size_t changed = 0;
  for (std::size_t i = 0; i < 100; ++i) changed += left[i] != 0.25f;
  // Half is enough, since a sample can be zero or too small to move 0.25.
  EXPECT_GT(changed, 50u);
  for (std::size_t i = 100; i < 256; ++i) ASSERT_EQ(left[i], 0.25f) << i;
}

// The choke ends at frame 144 of a 256-frame block. The smoothers must still advance through the
// whole block, so that later gains do not depend on where in a block the voice stopped.
TEST(GuitarString, AfterAStopInsideABlockLaterFramesAreUntouchedAndSmoothersJump) {
  GuitarStringSynth s = GuitarStringSynth::create(48000.0f, string_config(40));
  s.note_on(52, 0.0f, 1.0f);
  synth_render(s, 500);
  GuitarConfig c = s.config();
  c.gain = 0.2f;
  c.pan = 0.6f;
  c.body = 0.1f;
  s.apply_config(c);
  s.all_sound_off();
  // Copied after apply_config, so the copies already hold the new targets, and before render moves
  // the originals.
  synth::StringSmoother expected[] = {s.gain_smoother(), s.left_smoother(), s.right_smoother(), s.body_smoother()};
  std::vector<float> left(256, 0.5f), right(256, 0.5f);
  s.render(left, right);
  EXPECT_TRUE(s.is_silent());
  for (std::size_t i = 144; i < 256; ++i) {
    ASSERT_EQ(left[i], 0.5f) << i;
    ASSERT_EQ(right[i], 0.5f) << i;
  }
  // 144 single steps plus one jump of 112 make up the 256 frames. The jump has to be repeated in
  // the same form because the results are compared bit for bit.
  for (auto& e : expected) {
    for (int i = 0; i < 144; ++i) e.step();
    e.jump(112);
  }
  const synth::StringSmoother got[] = {s.gain_smoother(), s.left_smoother(), s.right_smoother(), s.body_smoother()};
  for (int k = 0; k < 4; ++k) {
    EXPECT_EQ(std::bit_cast<std::uint32_t>(got[k].current), std::bit_cast<std::uint32_t>(expected[k].current)) << k;
    // The smoothers must still be on their way; had they arrived, the comparison would pass
    // without proving anything.
    EXPECT_NE(got[k].current, got[k].target) << k;
  }
}

// An exponential approach to zero shrinks into subnormal floats without reaching it. Hard right
// pan, zero gain and zero body each give one smoother a zero target, and zero bits mean it took
// that target exactly.
TEST(GuitarString, SmoothersTowardZeroTakeTheirTargetInsteadOfSubnormals) {
  // Rendered frame by frame (sounding) and in closed form (silent).
  for (const bool sounding : {true, false}) {
    GuitarConfig c = string_config(40);
    // The long decay keeps the string sounding after five seconds, so the first pass really does
    // run the frame-by-frame path.
    c.decay_s = 20.0f;
    GuitarStringSynth s = GuitarStringSynth::create(48000.0f, c);
    if (sounding) s.note_on(40, 0.0f, 1.0f);
    c.pan = 1.0f;
    c.gain = 0.0f;
    c.body = 0.0f;
    s.apply_config(c);
    synth_render(s, 5 * 48000);
    EXPECT_EQ(s.sounding(), sounding);
    EXPECT_EQ(std::bit_cast<std::uint32_t>(s.left_smoother().current), 0u) << sounding;
    EXPECT_EQ(std::bit_cast<std::uint32_t>(s.gain_smoother().current), 0u) << sounding;
    EXPECT_EQ(std::bit_cast<std::uint32_t>(s.body_smoother().current), 0u) << sounding;
  }
  // The mend changes nothing above 1e-30.
  synth::StringSmoother a{1.0f, 0.0f, 0.01f};
  float plain = 1.0f;
  // At a factor of 0.99 per step, plain passes 1e-30 after roughly 6,900 steps. Up to there both
  // must match exactly; after that just the final zero counts.
  for (int i = 0; i < 12000; ++i) {
    a.step();
    plain = plain + (0.0f - plain) * 0.01f;
    if (plain > 1e-30f) {
      ASSERT_EQ(a.current, plain) << i;
    }
  }
  EXPECT_EQ(a.current, 0.0f);
}

// A new capo makes the old key meaningless, so the key and zone are dropped and the old sound
// leaves through the crossfade tail. A later note-off for that key finds nothing to release.
TEST(GuitarString, IdentityChangeFadesOutAndForgetsTheKey) {
  GuitarStringSynth s = GuitarStringSynth::create(48000.0f, string_config(40));
  s.note_on(45, 0.0f, 1.0f);
  synth_render(s, 1000);
  GuitarConfig c = s.config();
  c.capo = 2;
  s.apply_config(c);
  EXPECT_FALSE(s.keyed());
  EXPECT_EQ(s.zone().zone, KeyZone::kNone);
  EXPECT_EQ(s.tail_remaining(), 192u);
  EXPECT_TRUE(s.sounding());
  s.note_off(45);
  EXPECT_FALSE(s.release_pending());
  EXPECT_FALSE(s.released());
  synth_render(s, 48000);
  EXPECT_TRUE(s.is_silent());
}

// The loop seed is (string + 1) * 2654435769 XOR the config seed, wrapping at 32 bits: for string
// 2 the product becomes 3668340011.
TEST(GuitarString, SeedRule) {
  EXPECT_EQ(GuitarStringSynth::loop_seed(0, 1730458497u), 2654435769u ^ 1730458497u);
  EXPECT_EQ(GuitarStringSynth::loop_seed(2, 5u), (3u * 2654435769u) ^ 5u);
  // Here the two operands are equal and XOR to zero, which is replaced by a fixed non-zero seed.
  EXPECT_EQ(GuitarStringSynth::loop_seed(0, 2654435769u), 795749149u);
  GuitarConfig c = string_config(40, 0, 3);
  c.seed = 77;
  GuitarStringSynth s = GuitarStringSynth::create(48000.0f, c);
  EXPECT_EQ(s.string_loop().seed(), GuitarStringSynth::loop_seed(3, 77));
  c.seed = 78;
  s.apply_config(c);
  EXPECT_EQ(s.string_loop().seed(), GuitarStringSynth::loop_seed(3, 78));
  // Applying a changed seed also restarts the generator from it, not just the stored value.
  EXPECT_EQ(s.string_loop().noise_state(), GuitarStringSynth::loop_seed(3, 78));
}

// Equal commands must give equal bits in three cases: a note repeated after silence, two separate
// synths, and one synth replayed after reset. State left over from earlier notes would show up as
// a difference.
TEST(GuitarStringDeterminism, NotesFromSilenceCommandSequencesAndReset) {
  GuitarStringSynth a = GuitarStringSynth::create(48000.0f, string_config(40));
  a.note_on(47, 3.0f, 0.8f);
  const Stereo first = synth_render(a, 4000);
  a.all_sound_off();
  synth_render(a, 48000 * 2);
  ASSERT_TRUE(a.is_silent());
  a.note_on(47, 3.0f, 0.8f);
  const Stereo second = synth_render(a, 4000);
  EXPECT_TRUE(same_bits(first.left, second.left));
  EXPECT_TRUE(same_bits(first.right, second.right));

  const auto sequence = [](GuitarStringSynth& s) {
    std::vector<float> all;
    s.note_on(45, 0.0f, 0.9f);
    auto b = synth_render(s, 777);
    all.insert(all.end(), b.left.begin(), b.left.end());
    GuitarConfig c = s.config();
    c.pan = -0.4f;
    c.body_scale = 1.3f;
    s.apply_config(c);
    s.note_on(50, -20.0f, 0.5f);
    b = synth_render(s, 1000, 100);
    all.insert(all.end(), b.right.begin(), b.right.end());
    s.set_hold(true);
    s.note_off(50);
    s.note_on(50, -20.0f, 0.3f);
    s.set_hold(false);
    b = synth_render(s, 3000, 64);
    all.insert(all.end(), b.left.begin(), b.left.end());
    return all;
  };
  GuitarStringSynth x = GuitarStringSynth::create(48000.0f, string_config(40));
  GuitarStringSynth y = GuitarStringSynth::create(48000.0f, string_config(40));
  const std::vector<float> fx = sequence(x);
  EXPECT_TRUE(same_bits(fx, sequence(y)));
  x.reset();
  // The sequence leaves pan at -0.4 and body_scale at 1.3, so the starting config has to be put
  // back before the replay.
  GuitarConfig c = string_config(40);
  x.apply_config(c);
  x.reset();
  EXPECT_TRUE(same_bits(fx, sequence(x)));

  // Only the string number differs from the first note. It enters the loop seed, so the output
  // must differ.
  GuitarStringSynth other = GuitarStringSynth::create(48000.0f, string_config(40, 0, 1));
  other.note_on(47, 3.0f, 0.8f);
  EXPECT_FALSE(same_bits(first.left, synth_render(other, 4000).left));
}

}  // namespace
