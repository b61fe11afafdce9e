/*
 * Tests the piano instrument, which plays recordings when it is given a bank and modal strings
 * when the bank is null. Many tests loop over both kinds, because keys, pedal, release and fade
 * must behave alike whichever voice is underneath. A note goes from key and velocity through the
 * bank's layer map to a zone, and the voice then takes its step, gain and filter from that zone
 * and the settings. The tests drive the model with commands and short renders, then look into the
 * pool. Bank creation is tested on its own, since it refuses bad zones and maps before a piano can
 * use them.
 */
#include "synth/instruments/piano/instrument.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <numbers>
#include <vector>

#include "synth/instruments/piano/layers.hpp"
#include "synth/instruments/piano/sampled.hpp"
#include "test_support/alloc_counter.hpp"

namespace synth {
namespace {

using Stage = AdsrEnvelope::Stage;

// The two channels run at different frequencies, so swapped or merged channels would change the
// output. Zero frames give a valid asset with empty channels, and a zero rate is stored as given;
// the refusal test depends on both.
sample::SharedSampleAsset tone_asset(std::size_t frames, std::uint32_t rate, float level = 0.5f) {
  auto asset = std::make_shared<sample::SampleAsset>();
  asset->sample_rate = rate;
  for (std::size_t i = 0; i < frames; ++i) {
    asset->left.push_back(level * std::sin(0.03f * static_cast<float>(i)));
    asset->right.push_back(level * std::cos(0.05f * static_cast<float>(i)));
  }
  return asset;
}

// Zone z for velocity steps from z x 128 / zones on, for every key.
SharedPianoBank layered_bank(std::size_t zones, std::size_t frames, std::uint32_t rate = 48000) {
  std::vector<PianoZone> list;
  for (std::size_t z = 0; z < zones; ++z) list.push_back({tone_asset(frames, rate), 0.0f, 1.0f, 60});
  std::vector<std::uint16_t> map(PianoBank::kLayerEntries);
  // The position within each group of 128 entries is the velocity step. With two zones, step 63
  // gives 126 / 128 = 0 and step 64 gives 1; with three, the first change is at step 43.
  for (std::size_t i = 0; i < map.size(); ++i) map[i] = static_cast<std::uint16_t>((i % 128) * zones / 128);
  return PianoBank::create(std::move(list), std::move(map)).value();
}

// The recording has the instrument's own rate and root key 60, so key 60 plays exactly one frame
// per output sample.
PianoSynth sampled_piano(std::size_t voices = 4, std::size_t frames = 48000) {
  return PianoSynth::create(48000.0f, voices, layered_bank(1, frames), {});
}

PianoSynth modal_piano(std::size_t voices = 4) { return PianoSynth::create(48000.0f, voices, nullptr, {}); }

// When output is collected, the whole left block is appended first and then the right, so results
// compare equal only if the block sizes match too.
void piano_render(PianoSynth& piano, std::size_t n, std::vector<float>* out = nullptr) {
  std::vector<float> l(n, 0.0f), r(n, 0.0f);
  piano.render(l, r);
  if (out != nullptr) {
    out->insert(out->end(), l.begin(), l.end());
    out->insert(out->end(), r.begin(), r.end());
  }
}

// Released: a sampled voice in Release, a modal voice damped.
bool released(const PianoVoice& voice) {
  // A modal voice has no sampled part and yields null here, which is what selects the second test.
  if (const SampledPianoVoice* s = voice.sampled()) return s->envelope.stage() == Stage::Release;
  return voice.modal()->damped;
}

InstrumentControl piano_control(const PianoSettings& s) { return {static_cast<std::uint32_t>(InstrumentKind::Piano), s}; }

TEST(PianoBank, RefusesWhatItsProducerMustNotMake) {
  const auto zone = [](std::size_t frames, std::uint32_t rate = 44100, float gain = 1.0f) {
    return PianoZone{tone_asset(frames, rate), 0.0f, gain, 60};
  };
  // The plain map names zone 0 throughout, so each case below fails for its one planted fault.
  const std::vector<std::uint16_t> map(PianoBank::kLayerEntries, 0);
  struct Case {
    const char* name;
    std::vector<PianoZone> zones;
    std::vector<std::uint16_t> map;
    PianoBankError error;
  };
  std::vector<std::uint16_t> names_five = map;
  // Entry 9000 is key 70 at velocity step 40, since 70 x 128 + 40 = 9000, a place well inside the
  // map.
  names_five[9000] = 5;
  std::vector<std::uint16_t> names_three = map;
  // The last entry holds the first index that is out of range for three zones, so both the end of
  // the scan and the edge of the comparison are covered.
  names_three[16383] = 3;
  const Case cases[] = {
      {"no zone", {}, map, PianoBankError::NoZones},
      {"16383 entries", {zone(10)}, std::vector<std::uint16_t>(16383, 0), PianoBankError::LayerMapSize},
      {"16385 entries", {zone(10)}, std::vector<std::uint16_t>(16385, 0), PianoBankError::LayerMapSize},
      {"zone 5 of 3", {zone(10), zone(10), zone(10)}, names_five, PianoBankError::UnknownZone},
      {"zone 3 of 3", {zone(10), zone(10), zone(10)}, names_three, PianoBankError::UnknownZone},
      {"no recording", {zone(10), PianoZone{nullptr, 0.0f, 1.0f, 60}}, map, PianoBankError::EmptyZone},
      {"no frames", {zone(10), zone(0)}, map, PianoBankError::EmptyZone},
      {"no rate", {zone(10, 0)}, map, PianoBankError::ZoneWithoutRate},
      {"gain NaN", {zone(10, 44100, std::nanf(""))}, map, PianoBankError::ZoneGainNotFinite},
  };
  for (const Case& c : cases) {
    const auto bank = PianoBank::create(c.zones, c.map);
    ASSERT_FALSE(bank.has_value()) << c.name;
    EXPECT_EQ(bank.error(), c.error) << c.name;
    EXPECT_FALSE(display_text(c.error).empty());
  }
  // Zones 1 and 2 are never named by this map, and the bank accepts that.
  const auto bank = PianoBank::create({zone(10), zone(20), zone(30)}, map);
  ASSERT_TRUE(bank.has_value());
  EXPECT_EQ((*bank)->zones().size(), 3u);
  EXPECT_EQ((*bank)->layer_map().size(), 16384u);
}

TEST(PianoModel, LayerMapPicksTheZoneOfKeyAndVelocity) {
  // Zone 0 below velocity step 64, zone 1 from 64 on.
  PianoSynth piano = PianoSynth::create(48000.0f, 4, layered_bank(2, 1000), {});
  piano.note_on(60, 0.0f, 0.49f);  // step 62
  piano.note_on(62, 0.0f, 0.5f);   // step 64 (63.5 rounds away from zero)
  const auto voices = piano.pool().voices();
  EXPECT_EQ(voices[0].sampled()->zone, 0u);
  EXPECT_EQ(voices[1].sampled()->zone, 1u);
  // The gain comes from the velocity as played and not from the rounded step 62 used to look up
  // the zone.
  EXPECT_EQ(voices[0].sampled()->velocity_squared, 0.49f * 0.49f);
}

TEST(PianoModel, SampledStepFollowsZoneRootAndRates) {
  std::vector<PianoZone> zones{{tone_asset(1000, 44100), 0.0f, 1.0f, 60}};
  auto bank = PianoBank::create(zones, std::vector<std::uint16_t>(PianoBank::kLayerEntries, 0)).value();
  PianoSynth piano = PianoSynth::create(48000.0f, 2, bank, {});
  piano.note_on(72, 0.0f, 1.0f);
  // One octave above the root doubles the speed, and the slower recording scales it by 44100 /
  // 48000 = 0.91875, giving 1.8375 frames per output sample.
  EXPECT_EQ(piano.pool().voices()[0].sampled()->step, 1.8375);
  // +100 cents of tuning is one semitone, and retunes the sounding voice.
  PianoSettings tuned;
  tuned.tuning_cents = 100.0f;
  piano.apply_control(piano_control(tuned));
  // The voice was started before the control, so the new tuning has to be worked into its step
  // while it sounds: 1.8375 becomes about 1.9468.
  EXPECT_DOUBLE_EQ(piano.pool().voices()[0].sampled()->step, 1.8375 * std::exp2(1.0 / 12.0));
  // A zone's own offset and the note's bend add to it; the sum is limited.
  zones[0].tuning_offset_cents = -100.0f;
  auto offset = PianoBank::create(zones, std::vector<std::uint16_t>(PianoBank::kLayerEntries, 0)).value();
  PianoSynth other = PianoSynth::create(48000.0f, 2, offset, tuned);
  other.note_on(72, 1e30f, 1.0f);  // the bend is limited to 1200 cents
  // The offset of -100 and the tuning of +100 cancel, leaving the limited bend of 1200 cents, one
  // more octave, so the step doubles to 3.675.
  EXPECT_EQ(other.pool().voices()[0].sampled()->step, 2.0 * 1.8375);
  // Another kind's control changes nothing.
  piano.apply_control(InstrumentControl{static_cast<std::uint32_t>(InstrumentKind::Sampler), SamplerSettings{}});
  EXPECT_EQ(piano.settings().tuning_cents, 100.0f);
}

// The sampled voice on a constant recording against the formulas: one-pole
// tone filter, mid/side width, key pan and the envelope's first steps.
TEST(PianoModel, SampledVoiceFollowsItsSignalPath) {
  // With constant channels the read position and the interpolation cannot matter, so what remains
  // is the filter, width, pan and envelope.
  auto asset = std::make_shared<sample::SampleAsset>();
  asset->sample_rate = 48000;
  asset->left.assign(100, 0.8f);
  asset->right.assign(100, 0.2f);
  // The zone gain of 0.5 comes back as the last factor of the expected level.
  auto bank = PianoBank::create({{asset, 0.0f, 0.5f, 60}}, std::vector<std::uint16_t>(16384, 0)).value();
  PianoSettings settings;
  settings.gain = 1.0f;
  PianoSynth piano = PianoSynth::create(48000.0f, 1, bank, settings);
  piano.note_on(80, 0.0f, 0.8f);
  // The copy is taken before anything is rendered, so its envelope can be ticked from the first
  // step alongside the real voice.
  SampledPianoVoice probe = *piano.pool().voices()[0].sampled();
  std::vector<float> l(3, 0.0f), r(3, 0.0f);
  // Render through the voice alone (the model's gain ramp is not under test).
  PianoVoice voice = piano.pool().voices()[0];
  voice.render(l, r);
  const PianoSettings& s = piano.settings();
  const float v2 = 0.8f * 0.8f;
  // The cutoff rises with brightness and with squared velocity. At velocity 0.8 and the default
  // brightness of 0.62 it is 1200 + 18000 x 0.8992 x 0.62, about 11235 Hz, which makes the
  // coefficient about 0.77.
  const float c = 1.0f - std::exp(-6.28318530717958647692f *
                                  (1200.0f + 18000.0f * ((0.72f + 0.28f * v2) * s.brightness)) / 48000.0f);
  // Key 64 sits in the centre. Key 80 gives 0.25 x 0.28 = 0.07 times the width, and a positive
  // value leans to the right.
  const float p = (80.0f - 64.0f) / 64.0f * 0.28f * s.stereo_width;
  float fl = 0.0f, fr = 0.0f;
  for (int i = 0; i < 3; ++i) {
    fl += (0.8f - fl) * c;
    fr += (0.2f - fr) * c;
    // Width scales the difference between the channels only, so whatever they share keeps its
    // level.
    const float mid = (fl + fr) / 2.0f, side = (fl - fr) / 2.0f * s.stereo_width;
    const float g = v2 * probe.envelope.tick() * 0.5f;
    // The squares of the two pan factors add up to 2 for every key, so panning moves the sound
    // without changing its total power. The comparison allows a few units of rounding.
    EXPECT_FLOAT_EQ(l[i], std::sqrt(1.0f - p) * (mid + side) * g) << i;
    EXPECT_FLOAT_EQ(r[i], std::sqrt(1.0f + p) * (mid - side) * g) << i;
  }
}

TEST(PianoModel, RecordingEndingFirstStopsAtOnce) {
  PianoSynth piano = sampled_piano(1, 100);  // 100 frames at one frame per sample
  piano.note_on(60, 0.0f, 1.0f);
  std::vector<float> out;
  piano_render(piano, 100, &out);
  const PianoVoice& voice = piano.pool().voices()[0];
  // All 100 frames have now been read, but the voice finds the end only when it needs a frame
  // beyond them, so it still counts as sounding.
  EXPECT_NE(voice.sampled()->envelope.stage(), Stage::Release);
  EXPECT_TRUE(voice.sounding());
  // This single sample asks for the missing frame and ends the voice.
  std::vector<float> l(1, 0.0f), r(1, 0.0f);
  piano.render(l, r);
  EXPECT_EQ(voice.tag(), 0);  // Idle at once, with no release tail
  EXPECT_EQ(voice.sampled()->envelope.level(), 0.0f);
  EXPECT_EQ(l[0], 0.0f);
  EXPECT_TRUE(piano.is_silent());
}

TEST(PianoModel, LowVelocityReleasesTheKey) {
  for (const bool with_bank : {true, false}) {
    PianoSynth piano = with_bank ? sampled_piano() : modal_piano();
    piano.note_on(60, 0.0f, 1.0f);
    piano_render(piano, 64);
    piano.note_on(60, 0.0f, 0.001f);  // velocity byte 0
    EXPECT_FALSE(piano.key_held(60));
    // The released voice still counts as active while it dies away, so the key and the voice end
    // at different times.
    EXPECT_EQ(piano.active_voice_count(), 1u) << with_bank;
    EXPECT_TRUE(released(piano.pool().voices()[0])) << with_bank;
    piano.note_on(61, 0.0f, std::nanf(""));  // counts as velocity 0: starts nothing
    EXPECT_EQ(piano.active_voice_count(), 1u);
  }
}

TEST(PianoModel, PedalKeepsReleasedKeysSounding) {
  for (const bool with_bank : {true, false}) {
    PianoSynth piano = with_bank ? sampled_piano() : modal_piano();
    // The pedal is down before the keys are let go; a release that came first would already have
    // ended the voice.
    piano.set_hold(true);
    piano.note_on(60, 0.0f, 1.0f);
    piano.note_on(64, 0.0f, 1.0f);
    piano_render(piano, 64);
    piano.note_off(60);
    piano_render(piano, 64);
    // This is a view into the pool and not a copy, so the later checks see the changes made by the
    // pedal and the note off.
    const auto voices = piano.pool().voices();
    EXPECT_TRUE(voices[0].sounding());
    EXPECT_FALSE(released(voices[0])) << with_bank;
    // Pedal up: the released key ends, the key still down sounds on.
    piano.set_hold(false);
    // Raising the pedal releases only voices whose key is already up, so the model must remember
    // which keys are held separately from which voices sound.
    EXPECT_TRUE(released(voices[0])) << with_bank;
    EXPECT_FALSE(released(voices[1])) << with_bank;
    EXPECT_TRUE(piano.key_held(64));
    piano.note_off(64);
    EXPECT_TRUE(released(voices[1])) << with_bank;
    EXPECT_FALSE(piano.handles_hold());
  }
}

TEST(PianoModel, RestruckKeyTakesANewVoiceOnlyWithABank) {
  PianoSynth sampled = sampled_piano();
  sampled.note_on(60, 0.0f, 1.0f);
  sampled.note_on(60, 0.0f, 1.0f);
  EXPECT_EQ(sampled.active_voice_count(), 2u);
  EXPECT_FALSE(sampled.reuses_sounding_key());
  // Releasing the key releases both.
  sampled.note_off(60);
  EXPECT_TRUE(released(sampled.pool().voices()[0]));
  EXPECT_TRUE(released(sampled.pool().voices()[1]));

  PianoSynth modal = modal_piano();
  modal.note_on(60, 0.0f, 1.0f);
  // A few samples of decay make room for the second strike to raise the amplitude.
  piano_render(modal, 32);
  const float a = modal.pool().voices()[0].modal()->amplitude_b[0];
  modal.note_on(60, 0.0f, 1.0f);
  // The string is struck again in place, so the count stays at one, whereas the sampled piano
  // above layers a second voice.
  EXPECT_EQ(modal.active_voice_count(), 1u);
  EXPECT_TRUE(modal.reuses_sounding_key());
  EXPECT_GT(modal.pool().voices()[0].modal()->amplitude_b[0], a);  // the strike added to the ringing string
}

TEST(PianoModel, KeysAbove127CountAs127) {
  for (const bool with_bank : {true, false}) {
    PianoSynth piano = with_bank ? sampled_piano() : modal_piano();
    piano.note_on(200, 0.0f, 1.0f);
    EXPECT_TRUE(piano.key_held(127));
    EXPECT_TRUE(piano.is_key_sounding(200));
    EXPECT_TRUE(piano.is_key_sounding(127));
    // The clamp has to happen before the key is stored. If the pool or the voice kept 200, a later
    // note off for 127 would not find it.
    EXPECT_EQ(piano.pool().key(0), 127);
    EXPECT_EQ(piano.pool().voices()[0].key(), 127);
    if (with_bank) { EXPECT_EQ(piano.pool().voices()[0].sampled()->key, 127); }
    // Another number above 127 ends the same note, because note off applies the same limit.
    piano.note_off(255);
    EXPECT_FALSE(piano.key_held(127));
    EXPECT_TRUE(released(piano.pool().voices()[0])) << with_bank;
  }
}

TEST(PianoModel, NotesOffAndSoundOff) {
  for (const bool with_bank : {true, false}) {
    PianoSynth piano = with_bank ? sampled_piano() : modal_piano();
    piano.set_hold(true);
    piano.note_on(60, 0.0f, 1.0f);
    piano.note_on(67, 0.0f, 1.0f);
    piano_render(piano, 64);
    piano.all_notes_off();
    // Both keys end although the pedal was down, so all notes off lifts the pedal as well and does
    // not leave the voices sustained.
    EXPECT_FALSE(piano.pedal());
    EXPECT_FALSE(piano.key_held(60));
    EXPECT_TRUE(released(piano.pool().voices()[0]));
    EXPECT_TRUE(released(piano.pool().voices()[1]));

    piano.note_on(48, 0.0f, 1.0f);
    piano_render(piano, 64);
    piano.all_sound_off();
    piano_render(piano, 40);  // part of the 3 ms fade
    piano.all_sound_off();  // starts the fade again from full level
    EXPECT_EQ(piano.pool().voices()[0].fade().level, 1.0f);
    // Silent within 3 ms and one sample of the last choke.
    piano_render(piano, 145);
    EXPECT_TRUE(piano.is_silent()) << with_bank;
    for (const PianoVoice& voice : piano.pool().voices()) EXPECT_FALSE(voice.fade().active);
  }
}

// One command sequence: identical bits on two instances and after reset;
// commands and renders allocate nothing; hostile arguments stay finite.
TEST(PianoModel, DeterministicAllocationFreeAndFinite) {
  const SharedPianoBank bank = layered_bank(3, 6000);
  const float inf = std::numeric_limits<float>::infinity();
  auto run = [&](PianoSynth& piano) {
    std::vector<float> out;
    // Each row is key, bend in cents and velocity, one row for each of the first six blocks. The
    // six strikes meet four voices, and key 60 returns at the end.
    const float script[][3] = {{60, 0, 0.8f}, {67, 25, 1.0f}, {48, -1e30f, 0.3f}, {127, inf, 2.0f},
                               {0, std::nanf(""), 0.9f}, {60, 0, 0.7f}};
    std::vector<float> l(256), r(256);
    for (int block = 0; block < 24; ++block) {
      if (block < 6) piano.note_on(static_cast<std::uint8_t>(script[block][0]), script[block][1], script[block][2]);
      if (block == 2) piano.set_hold(true);
      if (block == 7) piano.note_off(60);
      if (block == 9) piano.set_hold(false);
      if (block == 10) piano.apply_control(piano_control({0.1f, 0.9f, 0.2f, 1.0f, 80.0f, -30.0f, 1.5f}));
      if (block == 12) piano.note_on(72, 0.0f, 0.001f);
      if (block == 14) piano.all_notes_off();
      if (block == 16) piano.note_on(72, 0.0f, 0.6f);
      if (block == 18) piano.all_sound_off();
      if (block == 20) piano.apply_control(piano_control({}));
      // The buffers are used again for every block, so they are cleared to keep samples of the
      // last block out of this one.
      std::fill(l.begin(), l.end(), 0.0f);
      std::fill(r.begin(), r.end(), 0.0f);
      piano.render(l, r);
      out.insert(out.end(), l.begin(), l.end());
      out.insert(out.end(), r.begin(), r.end());
    }
    return out;
  };
  for (const bool with_bank : {true, false}) {
    PianoSynth a = PianoSynth::create(48000.0f, 4, with_bank ? bank : nullptr, {});
    PianoSynth b = PianoSynth::create(48000.0f, 4, with_bank ? bank : nullptr, {});
    const std::vector<float> first = run(a);
    // The second instrument starts only after the first has finished, so state shared between
    // them, through the bank for instance, would show up as a difference.
    EXPECT_EQ(run(b), first) << with_bank;
    // The script ends on the default settings, so a reset gives the fresh
    // instrument back, hammer noise seeds included.
    a.reset();
    EXPECT_EQ(run(a), first) << with_bank;
    double energy = 0.0;
    for (const float x : first) {
      ASSERT_TRUE(std::isfinite(x));
      // The sum is kept so that complete silence, which would pass both comparisons, fails the
      // test.
      energy += double{x} * x;
    }
    EXPECT_GT(energy, 0.0);

    PianoSynth d = PianoSynth::create(48000.0f, 4, with_bank ? bank : nullptr, {});
    std::vector<float> l(256), r(256);
    // The control and the buffers are made before the counter starts, so only the piano's own work
    // is counted.
    const InstrumentControl ctl = piano_control({0.3f, 0.3f, 0.3f, 0.3f, 100.0f, 5.0f, 1.0f});
    test_support::AllocationCounter counter;
    d.note_on(60, 0.0f, 1.0f);
    d.set_hold(true);
    d.note_off(60);
    d.apply_control(ctl);
    d.render(l, r);
    d.set_hold(false);
    d.all_notes_off();
    d.note_on(61, 0.0f, 1.0f);
    d.all_sound_off();
    d.render(l, r);
    d.reset();
    EXPECT_EQ(counter.count(), 0u) << with_bank;
  }
}

TEST(PianoModel, ConstructionResolvesRateVoicesAndSettings) {
  PianoSettings settings;
  settings.gain = 99.0f;
  settings.brightness = std::nanf("");
  // A NaN rate falls back to 48000, and a request for no voices still yields one.
  PianoSynth piano = PianoSynth::create(std::nanf(""), 0, nullptr, settings);
  EXPECT_EQ(piano.rate(), 48000.0f);
  EXPECT_EQ(piano.pool().size(), 1u);
  EXPECT_EQ(piano.settings().gain, 4.0f);
  EXPECT_EQ(piano.settings().brightness, 0.62f);
  // The gain starts at its target, so a new instrument does not fade in from another level.
  EXPECT_EQ(piano.gain().current, 4.0f);
  EXPECT_EQ(piano.pool().voices()[0].tag(), PianoVoice::kModalTag);
  // A finite rate that is too low is raised to the minimum of 8000 instead of falling back to
  // 48000, and the voice count is capped at 64.
  PianoSynth sampled = PianoSynth::create(1000.0f, 200, layered_bank(1, 10), {});
  EXPECT_EQ(sampled.rate(), 8000.0f);
  EXPECT_EQ(sampled.pool().size(), 64u);
  EXPECT_EQ(sampled.pool().voices()[0].tag(), 0);
  // No note has been played yet; a resting sampled voice already holds key 60.
  EXPECT_EQ(sampled.pool().voices()[0].sampled()->key, 60);
}

}  // namespace
}  // namespace synth
