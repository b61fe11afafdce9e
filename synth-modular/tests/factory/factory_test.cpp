/*
 * Checks the instrument factory from outside: how it turns a requested rate and voice count into
 * built ones, when it refuses a request, and what it hands back for a guitar string. The built
 * instrument is used through the InstrumentContract interface, and guitar_inside looks through the
 * hold wrapper where a test needs the string's own state. The last test drives six strings with
 * random events and out-of-range controls. It prepares its inputs first, because from the moment
 * its allocation counter exists nothing may allocate.
 */
#include "synth/factory/factory.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "dsp/memory/resources.hpp"
#include "synth/instruments/hold/wrapper.hpp"
#include "synth/instruments/guitar_string/synth.hpp"
#include "synth/trigger_delay/clock/transport.hpp"
#include "test_support/alloc_counter.hpp"

namespace {

using synth::GuitarConfig;
using synth::GuitarStringSynth;
using synth::InstrumentBuildRequest;
using synth::InstrumentKind;

// Both casts are to references, so an instrument that is not a wrapped guitar string throws
// std::bad_cast and fails the calling test. The result borrows from built.
const GuitarStringSynth& guitar_inside(const synth::InstrumentContract& built) {
  const auto& wrapper = dynamic_cast<const synth::HoldWrapper&>(built);
  return dynamic_cast<const GuitarStringSynth&>(wrapper.inner());
}

// Finite rates are rounded and then kept within 8000 to 384000, while NaN and both infinities fall
// back to 48000. Infinity is therefore not treated as a very large rate: 1e9 gives 384000, but inf
// gives 48000.
TEST(InstrumentFactory, RateIsRoundedAndClampedBeforeBuilding) {
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    float requested;
    float built;
    std::size_t tail;
  };
  // The tails fit 0.004 times the built rate, rounded up: 48000 gives 192, 8000 gives 32, and
  // 44100 gives 176.4 and so 177. A tail computed from the requested rate would fail for the
  // clamped rows.
  const Case cases[] = {
      {44100.4f, 44100.0f, 177}, {44100.5f, 44101.0f, 177}, {1e9f, 384000.0f, 1536},
      {0.0f, 8000.0f, 32},       {-5.0f, 8000.0f, 32},      {std::numeric_limits<float>::quiet_NaN(), 48000.0f, 192},
      {inf, 48000.0f, 192},      {-inf, 48000.0f, 192},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(synth::factory::build_rate(c.requested), c.built) << c.requested;
    const auto built = synth::factory::build_unlimited(c.requested, {GuitarConfig{}});
    EXPECT_EQ(guitar_inside(*built).rate(), c.built) << c.requested;
    EXPECT_EQ(guitar_inside(*built).tail_length(), c.tail) << c.requested;
  }
}

// The polyphonic flag matters for modular instruments: with it off the count is 1 even when 200
// voices are requested. A guitar string has one voice whatever is asked. The remaining kinds use
// their default for 0 and stop at 64.
TEST(InstrumentFactory, VoiceCounts) {
  struct Case {
    InstrumentKind kind;
    std::uint64_t requested;
    bool polyphonic;
    std::uint64_t voices;
  };
  const Case cases[] = {
      {InstrumentKind::Additive, 0, true, 8},      {InstrumentKind::Additive, 100, true, 64},
      {InstrumentKind::Additive, 5, true, 5},      {InstrumentKind::Piano, 0, true, 32},
      {InstrumentKind::Piano, 64, true, 64},       {InstrumentKind::Subtractive, 0, true, 16},
      {InstrumentKind::Fm, 0, true, 16},           {InstrumentKind::Pluck, 0, true, 16},
      {InstrumentKind::Guitar, 0, true, 16},       {InstrumentKind::Sampler, 0, true, 16},
      {InstrumentKind::Sampler, 65, true, 64},     {InstrumentKind::Modular, 0, true, 16},
      {InstrumentKind::Modular, 200, true, 64},    {InstrumentKind::Modular, 0, false, 1},
      {InstrumentKind::Modular, 200, false, 1},    {InstrumentKind::GuitarString, 0, true, 1},
      {InstrumentKind::GuitarString, 12, true, 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(synth::factory::voice_count(c.kind, c.requested, c.polyphonic), c.voices)
        << static_cast<int>(c.kind) << " " << c.requested;
  }
  // The overload that takes a whole request must agree with the three-argument one above.
  EXPECT_EQ(synth::factory::voice_count(InstrumentBuildRequest{GuitarConfig{}}), 1u);
}

TEST(InstrumentFactory, APoolForANonModularKindIsRefusedAndNothingIsBuilt) {
  dsp::ResourcePool pool(dsp::ResourceLimits{1u << 30, 1000});
  const auto built = synth::factory::build_instrument(48000.0f, {GuitarConfig{}}, &pool, false);
  ASSERT_FALSE(built.has_value());
  EXPECT_EQ(built.error(), synth::AdmissionError(synth::AdmissionError::UnsupportedInstrument{}));
  EXPECT_EQ(synth::display_text(built.error()), "this instrument has no admitted synthesis storage layout");
  // A refused request must leave the pool as it was, with no storage still charged to it.
  EXPECT_EQ(pool.retained(), dsp::StorageSize{});
}

// Follows one wrapped string from build to reconfiguration. The open key is set to 45 so that it
// differs from the default 40, which lets the later checks tell which configuration is in force.
TEST(InstrumentFactory, TheGuitarStringComesWrappedWithItsOwnHoldAndSettings) {
  GuitarConfig config;
  config.open_key = 45;
  config.gain = 9.0f;
  const auto built = synth::factory::build_unlimited(48000.0f, {config});
  ASSERT_NE(dynamic_cast<const synth::HoldWrapper*>(built.get()), nullptr);
  EXPECT_TRUE(built->handles_hold());
  // The comparison is with the sanitized settings, so the build has to treat the gain of 9.0
  // exactly as GuitarConfig::sanitize does.
  EXPECT_EQ(guitar_inside(*built).config(), GuitarConfig::sanitize(config));
  EXPECT_EQ(built->active_voice_count(), 0u);
  built->note_on(45, 0.0f, 1.0f);
  EXPECT_EQ(built->active_voice_count(), 1u);
  EXPECT_TRUE(built->is_key_sounding(45));
  EXPECT_TRUE(built->reuses_voice_for_note_on());
  // Controls of another kind are ignored.
  built->apply_control({static_cast<std::uint32_t>(InstrumentKind::Pluck), GuitarConfig{}});
  EXPECT_EQ(guitar_inside(*built).config().open_key, 45);
  built->apply_control({static_cast<std::uint32_t>(InstrumentKind::GuitarString), GuitarConfig{}});
  EXPECT_EQ(guitar_inside(*built).config().open_key, 40);
  // Taking the new configuration also ends the note on key 45 that was started above.
  EXPECT_FALSE(built->is_key_sounding(45));
}

bool all_finite(const std::vector<float>& v) {
  for (const float x : v) {
    if (!std::isfinite(x)) return false;
  }
  return true;
}

// A stress run over 10000 blocks and six strings. Its three results are gathered in plain
// variables and checked after the loop, so that the test's own reporting cannot add to the
// allocation count.
TEST(InstrumentFactoryReliability, NothingAllocatesAfterConstructionAndOutputStaysFinite) {
  const float specials[] = {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                            -std::numeric_limits<float>::infinity(), 1e30f, -1e30f, 0.0f, 1.0f, -1.0f};
  // A fixed seed makes the generator deliver the same numbers on each run.
  std::mt19937 rng(61);
  // About one draw in four is a special value such as NaN, an infinity or 1e30, whatever range was
  // asked for. The others lie between lo and hi.
  const auto pick = [&](float lo, float hi) {
    if (rng() % 4 == 0) return specials[rng() % std::size(specials)];
    return std::uniform_real_distribution<float>(lo, hi)(rng);
  };
  std::vector<std::unique_ptr<synth::InstrumentContract>> strings;
  for (int s = 0; s < 6; ++s) {
    GuitarConfig c;
    // Gives the open keys 40, 45, 50, 55, 59 and 64. The step is 5 except between the fourth and
    // fifth strings, where subtracting 1 makes it 4.
    c.open_key = static_cast<std::uint8_t>(40 + 5 * s - (s >= 4 ? 1 : 0));
    c.string = static_cast<std::uint8_t>(s);
    strings.push_back(synth::factory::build_unlimited(48000.0f, {c}));
  }
  std::vector<float> left(256), right(256);
  synth::VoiceTransport transport;
  // The 64 controls are built before counting starts, since growing this vector allocates. The
  // loop only picks among them.
  std::vector<synth::InstrumentControl> controls;
  for (int i = 0; i < 64; ++i) {
    GuitarConfig c;
    c.decay_s = pick(0.0f, 25.0f);
    c.damping = pick(-0.5f, 1.5f);
    c.brightness = pick(-0.5f, 1.5f);
    c.pick_position = pick(0.0f, 1.0f);
    c.attack_ms = pick(0.0f, 10.0f);
    c.release_ms = pick(0.0f, 600.0f);
    c.body = pick(-1.0f, 2.0f);
    c.body_scale = pick(0.5f, 2.0f);
    c.pan = pick(-2.0f, 2.0f);
    c.gain = pick(-1.0f, 5.0f);
    c.seed = static_cast<std::uint32_t>(rng() % 3);
    // Three times in four the key lies in 40 to 64; otherwise it may be any byte. The capo below
    // is drawn in the same way, with 0 to 5 as its usual range.
    c.open_key = static_cast<std::uint8_t>(rng() % 4 == 0 ? rng() % 256 : 40 + rng() % 25);
    c.capo = static_cast<std::uint8_t>(rng() % 8 == 0 ? rng() % 256 : rng() % 6);
    c.string = static_cast<std::uint8_t>(rng() % 6);
    controls.push_back({static_cast<std::uint32_t>(InstrumentKind::GuitarString), c});
  }

  // Must come after the strings, buffers and controls exist, and before the first event is sent.
  test_support::AllocationCounter counter;
  bool finite = true;
  int sounded = 0;
  for (int block = 0; block < 10000; ++block) {
    for (auto& s : strings) {
      // Of the 64 commands, 0 to 7 start a note, 8 to 14 cover the release, hold, clearing and
      // control calls, and 15 resets one time in eight. The other 48 send nothing, so blocks often
      // play on undisturbed.
      const unsigned command = rng() % 64;
      const auto key = static_cast<std::uint8_t>(rng() % 256);
      if (command < 8) s->note_on(key, pick(-300.0f, 300.0f), pick(-0.5f, 2.0f));
      else if (command < 10) s->note_off(key);
      else if (command < 12) s->set_hold(rng() % 2 == 0);
      else if (command == 12) s->all_sound_off();
      else if (command == 13) s->all_notes_off();
      else if (command == 14) s->apply_control(controls[rng() % controls.size()]);
      else if (command == 15 && rng() % 8 == 0) s->reset();
      s->set_transport(transport);
      // The six strings share these buffers and a silent string is not rendered, so without
      // clearing, the previous string's samples would be counted again.
      std::fill(left.begin(), left.end(), 0.0f);
      std::fill(right.begin(), right.end(), 0.0f);
      if (!s->is_silent()) s->render(left, right);
      finite = finite && all_finite(left) && all_finite(right);
      // Adds 1 when the last left sample of the block is not zero. There are 60000 string blocks
      // in the run, of which more than 1000 must pass.
      sounded += left[255] != 0.0f;
    }
  }
  EXPECT_EQ(counter.count(), 0u);
  EXPECT_TRUE(finite);
  EXPECT_GT(sounded, 1000);  // the strings really played
}

}  // namespace
