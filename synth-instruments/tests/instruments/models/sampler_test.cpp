/*
 * Checks the sample player from its interpolating reader and settings rules up to whole
 * performances. A recording is a shared asset with a left and an optional right plane; a note
 * reads it at a step set by the two sample rates, key and tuning, while loop and envelope decide
 * how long it sounds. Tests follow a voice's step, position and envelope through the pool, and
 * compare full output where two ways of playing must agree exactly.
 */
#include "synth/instruments/models/sampler.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <memory>
#include <vector>

#include "synth/interpolate/catmull_rom.hpp"
#include "test_support/alloc_counter.hpp"

namespace {

using synth::SamplerSettings;
using synth::SamplerSynth;
using synth::sample::SampleAsset;
using synth::sample::SharedSampleAsset;

// The planes differ in phase and level, so swapped or mixed channels would change the output. One
// cycle is about 126 frames.
SharedSampleAsset make_asset(std::size_t frames, std::uint32_t rate) {
  auto asset = std::make_shared<SampleAsset>();
  asset->sample_rate = rate;
  for (std::size_t i = 0; i < frames; ++i) {
    asset->left.push_back(std::sin(0.05f * static_cast<float>(i)));
    asset->right.push_back(0.5f * std::cos(0.05f * static_cast<float>(i)));
  }
  return asset;
}

// The start belongs to the loop and the end does not. Nothing is checked here, so tests can pass
// bad loops to the sanitiser.
SamplerSettings looped(std::uint32_t start, std::uint32_t end) {
  SamplerSettings s;
  s.loop_enabled = true;
  s.loop_start = start;
  s.loop_end = end;
  return s;
}

std::pair<std::vector<float>, std::vector<float>> render(SamplerSynth& synth, std::size_t n) {
  std::vector<float> l(n, 0.0f), r(n, 0.0f);
  synth.render(l, r);
  return {l, r};
}

synth::InstrumentControl control(const SamplerSettings& s) {
  return {static_cast<std::uint32_t>(synth::InstrumentKind::Sampler), s};
}

TEST(CatmullRom, ReadsThePlaneItIsGiven) {
  const std::vector<float> line{0.0f, 1.0f, 2.0f, 3.0f, 4.0f};
  // The four points around 1.5 are 0, 1, 2 and 3; a Catmull-Rom curve through evenly spaced points
  // on a line stays on that line.
  EXPECT_EQ(synth::catmull_rom::read(line, 1.5), 1.5f);  // exact on a line
  EXPECT_EQ(synth::catmull_rom::read(line, 2.0), 2.0f);
  EXPECT_EQ(synth::catmull_rom::read(line, -3.0), 0.0f);  // indices clamp
  EXPECT_EQ(synth::catmull_rom::read(line, 40.0), 4.0f);
  // NaN has no place to clamp to, and an empty plane has no frame to read; both give 0.
  EXPECT_EQ(synth::catmull_rom::read(line, std::nan("")), 0.0f);
  EXPECT_EQ(synth::catmull_rom::read({}, 1.0), 0.0f);
  // A second plane shorter than the first clamps to its own last frame.
  const std::vector<float> short_plane{7.0f, 7.0f};
  EXPECT_EQ(synth::catmull_rom::read(short_plane, 3.5), 7.0f);
}

TEST(SamplerModel, SanitisesSettingsAndLoop) {
  struct Case {
    bool enabled;
    std::uint32_t start, end, frames;
    std::uint32_t want_start, want_end;
  };
  // An enabled loop needs more than 8 frames and an end within the recording: 10 to 19 is kept,
  // while 10 to 18 and 10 to 101 become the whole recording. The largest 32-bit start would wrap
  // around if the length rule added to it in 32 bits. With no frames the loop becomes 0 to 0 but
  // stays enabled.
  const Case cases[] = {
      {true, 10, 19, 100, 10, 19},  {true, 10, 18, 100, 0, 100}, {true, 10, 101, 100, 0, 100},
      {true, 0, 100, 100, 0, 100},  {false, 50, 60, 100, 50, 60}, {true, 4294967295u, 4294967295u, 100, 0, 100},
      {true, 0, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SamplerSettings s = looped(c.start, c.end);
    s.loop_enabled = c.enabled;
    const SamplerSettings got = synth::sampler::sanitize_settings(s, c.frames);
    EXPECT_EQ(got.loop_start, c.want_start) << c.start << ".." << c.end;
    EXPECT_EQ(got.loop_end, c.want_end) << c.start << ".." << c.end;
    EXPECT_EQ(got.loop_enabled, c.enabled);
  }
  SamplerSettings s;
  s.root_key = 200;
  s.tuning_cents = std::nanf("");
  s.gain = 9.0f;
  s.envelope.attack_ms = 0.0f;
  const SamplerSettings got = synth::sampler::sanitize_settings(s, 10);
  EXPECT_EQ(got.root_key, 127);
  EXPECT_EQ(got.tuning_cents, 0.0f);
  EXPECT_EQ(got.gain, 4.0f);
  EXPECT_EQ(got.envelope.attack_ms, 0.5f);
  s.tuning_cents = 300.0f;
  EXPECT_EQ(synth::sampler::sanitize_settings(s, 10).tuning_cents, 100.0f);
  // The loop rule stays within 32 bits for the longest recordings.
  EXPECT_EQ(synth::sampler::sanitize_settings(looped(0, 5), 1ull << 40).loop_end, 4294967295u);
}

TEST(SamplerModel, StepFromAssetRateKeyAndTuning) {
  SamplerSynth synth = SamplerSynth::create(48000.0f, 2, make_asset(1000, 44100), {});
  // Key 60 is the default root, so the step is just the ratio of the rates, 44100 / 48000 =
  // 0.91875 source frames per output frame.
  synth.note_on(60, 0.0f, 1.0f);
  const auto& voice = synth.pool().voices()[0];
  EXPECT_DOUBLE_EQ(voice.step(), 0.91875);
  EXPECT_EQ(voice.step(), 44100.0 / 48000.0);
  // An octave up doubles the step; detune counts in cents.
  synth.note_on(72, 0.0f, 1.0f);
  EXPECT_EQ(synth.pool().voices()[1].step(), 2.0 * 44100.0 / 48000.0);
  // Tuning +100 cents at the root equals the key one semitone up, and
  // retunes the sounding voice at once.
  SamplerSynth up = SamplerSynth::create(48000.0f, 1, make_asset(1000, 44100), {});
  up.note_on(61, 0.0f, 1.0f);
  const double semitone = up.pool().voices()[0].step();
  SamplerSettings tuned;
  tuned.tuning_cents = 100.0f;
  synth.apply_control(control(tuned));
  // Exact equality holds only if key and tuning are summed before the power of two is taken; two
  // separate factors could round differently.
  EXPECT_EQ(synth.pool().voices()[0].step(), semitone);
  EXPECT_NEAR(semitone / (44100.0 / 48000.0), std::exp2(1.0 / 12.0), 1e-6);
}

TEST(SamplerModel, LoopWrapLandsInsideTheLoop) {
  // Base step 15 frames per sample over a 10-frame loop.
  SamplerSynth synth = SamplerSynth::create(8000.0f, 1, make_asset(100, 120000), looped(10, 20));
  synth.note_on(60, 0.0f, 1.0f);
  for (int i = 0; i < 50; ++i) {
    render(synth, 1);
    const double p = synth.pool().voices()[0].position();
    // The first reading is left out because a voice comes into the loop from the frames before it.
    if (i > 0) {
      EXPECT_GE(p, 10.0);
      EXPECT_LT(p, 20.0);
    }
  }
  EXPECT_FALSE(synth.pool().voices()[0].ended());
}

TEST(SamplerModel, NonLoopingVoiceEndsSilentAndReleases) {
  SamplerSettings s;
  s.envelope.attack_ms = 0.5f;
  s.envelope.release_ms = 20.0f;
  SamplerSynth synth = SamplerSynth::create(48000.0f, 1, make_asset(100, 48000), s);
  synth.note_on(60, 0.0f, 1.0f);
  // At equal rates the step is 1, so 100 output frames use up the 100-frame recording.
  const auto first = render(synth, 100);
  EXPECT_NE(first.first[50], 0.0f);
  const auto& voice = synth.pool().voices()[0];
  EXPECT_TRUE(voice.ended());
  // No note-off was sent: reaching the end starts the release by itself, otherwise the voice would
  // stay occupied.
  EXPECT_EQ(voice.envelope().stage(), synth::AdsrEnvelope::Stage::Release);
  // Silent from here, but active until the release has run down.
  const auto after = render(synth, 200);
  // The 200 frames are about 4 ms of a 20 ms release, so the voice still counts as active though
  // it gives only zeros.
  EXPECT_EQ(synth.active_voice_count(), 1u);
  for (std::size_t i = 0; i < after.first.size(); ++i) {
    ASSERT_EQ(after.first[i], 0.0f) << i;
    ASSERT_EQ(after.second[i], 0.0f) << i;
  }
  render(synth, 48000);
  EXPECT_EQ(synth.active_voice_count(), 0u);
}

TEST(SamplerModel, EncodesThirtyFourBytes) {
  SamplerSettings s;
  s.root_key = 64;
  s.tuning_cents = -12.5f;
  s.loop_enabled = false;
  // Four different bytes in each loop field make a wrong byte order or swapped fields visible.
  s.loop_start = 0x01020304u;
  s.loop_end = 0xA0B0C0D0u;
  s.envelope = {1.0f, 2.0f, 0.5f, 8.0f};
  s.gain = 1.5f;
  synth::SceneBuffer buffer;
  ASSERT_TRUE(synth::sampler::encode_settings(s, buffer).has_value());
  // Stops the test on a wrong size, since the reads below index up to byte 33: key 1, tuning 4,
  // flag 1, loop 8, envelope and gain 20.
  ASSERT_EQ(buffer.size(), 34u);
  // Puts a little-endian word together by hand, so the result does not depend on the host's byte
  // order. The casts come before the shifts to keep the top byte out of a sign bit.
  const auto word = [&](std::size_t at) {
    return std::uint32_t(buffer[at]) | std::uint32_t(buffer[at + 1]) << 8 | std::uint32_t(buffer[at + 2]) << 16 |
           std::uint32_t(buffer[at + 3]) << 24;
  };
  EXPECT_EQ(buffer[0], 64);
  EXPECT_EQ(word(1), std::bit_cast<std::uint32_t>(-12.5f));
  EXPECT_EQ(buffer[5], 0);
  EXPECT_EQ(word(6), 0x01020304u);  // written although the loop is off
  EXPECT_EQ(word(10), 0xA0B0C0D0u);
  const float rest[] = {1.0f, 2.0f, 0.5f, 8.0f, 1.5f};
  for (std::size_t i = 0; i < std::size(rest); ++i) EXPECT_EQ(word(14 + 4 * i), std::bit_cast<std::uint32_t>(rest[i]));
  s.loop_enabled = true;
  // A new buffer, so that offset 5 is the flag of this encoding.
  synth::SceneBuffer on;
  ASSERT_TRUE(synth::sampler::encode_settings(s, on).has_value());
  EXPECT_EQ(on[5], 1);
}

// One command sequence: identical bits on two instances and after reset;
// nothing allocates; hostile arguments stay finite.
TEST(SamplerModel, DeterministicAllocationFreeAndFinite) {
  const SharedSampleAsset asset = make_asset(3000, 44100);
  auto run = [&](SamplerSynth& synth) {
    std::vector<float> out;
    std::vector<float> l(256), r(256);
    const float inf = std::numeric_limits<float>::infinity();
    const float keys_detune[][2] = {{60, 0}, {67, 25}, {48, -1e30f}, {127, inf}, {0, std::nanf("")}};
    for (int block = 0; block < 20; ++block) {
      // Five notes on four voices: the last one, in block 4, must take over a held voice.
      if (block < 5) synth.note_on(static_cast<std::uint8_t>(keys_detune[block][0]), keys_detune[block][1], 0.8f);
      if (block == 6) synth.note_off(60);
      // Loop settings change while notes sound and go back to the defaults one block later, so a
      // voice must cope with a loop appearing and vanishing under it.
      if (block == 8) synth.apply_control(control(looped(100, 2000)));
      if (block == 9) synth.apply_control(control({}));
      if (block == 12) synth.all_notes_off();
      if (block == 15) synth.all_sound_off();
      std::fill(l.begin(), l.end(), 0.0f);
      std::fill(r.begin(), r.end(), 0.0f);
      synth.render(l, r);
      out.insert(out.end(), l.begin(), l.end());
      out.insert(out.end(), r.begin(), r.end());
    }
    return out;
  };
  SamplerSynth a = SamplerSynth::create(48000.0f, 4, asset, {});
  SamplerSynth b = SamplerSynth::create(48000.0f, 4, asset, {});
  const std::vector<float> first = run(a);
  EXPECT_EQ(run(b), first);
  a.reset();
  EXPECT_EQ(run(a), first);
  for (const float x : first) ASSERT_TRUE(std::isfinite(x));
  // Commands and renders after construction allocate nothing.
  SamplerSynth c = SamplerSynth::create(48000.0f, 4, asset, {});
  std::vector<float> l(256), r(256);
  const synth::InstrumentControl ctl = control(looped(10, 500));
  // Asset, buffers and control are ready by now; only the commands and renders are counted.
  test_support::AllocationCounter counter;
  c.note_on(60, 0.0f, 1.0f);
  c.apply_control(ctl);
  c.render(l, r);
  c.note_off(60);
  c.all_sound_off();
  c.render(l, r);
  c.reset();
  EXPECT_EQ(counter.count(), 0u);
}

// A mono recording (no right plane) sits in the centre: both channels carry
// the left plane's signal at gain 1, bit for bit what a recording with two
// equal planes gives.
TEST(SamplerModel, MonoRecordingSoundsInBothChannels) {
  const SharedSampleAsset stereo = make_asset(3000, 44100);
  // A copy of the asset, so clearing its right plane leaves the stereo recording intact for the
  // twin.
  auto mono = std::make_shared<SampleAsset>(*stereo);
  mono->right.clear();
  auto twin = std::make_shared<SampleAsset>(*stereo);
  twin->right = twin->left;
  SamplerSynth a = SamplerSynth::create(48000.0f, 2, mono, looped(100, 2000));
  SamplerSynth b = SamplerSynth::create(48000.0f, 2, twin, looped(100, 2000));
  for (SamplerSynth* synth : {&a, &b}) {
    synth->note_on(60, 0.0f, 0.9f);
    synth->note_on(64, 10.0f, 0.5f);
  }
  const auto [left, right] = render(a, 4096);
  EXPECT_EQ(left, right);
  const auto [twin_left, twin_right] = render(b, 4096);
  EXPECT_EQ(left, twin_left);
  EXPECT_EQ(right, twin_right);
  float peak = 0.0f;
  for (const float x : right) peak = std::max(peak, std::fabs(x));
  // Two silent channels would also be equal, so the signal has to be clearly present.
  EXPECT_GT(peak, 0.1f);
}

TEST(SamplerModel, MissingSampleIsSilent) {
  // A null asset is accepted. The note still takes a voice and runs through its envelope, so it
  // has to be released and rendered out before the synth is silent.
  SamplerSynth synth = SamplerSynth::create(48000.0f, 2, nullptr, looped(0, 100));
  synth.note_on(60, 0.0f, 1.0f);
  const auto out = render(synth, 512);
  for (const float x : out.first) ASSERT_EQ(x, 0.0f);
  synth.note_off(60);
  render(synth, 48000);
  EXPECT_TRUE(synth.is_silent());
}

}  // namespace
