// The loops over every voice of a model: the FM sounding count, the additive
// settings sweep of a control, and the resets of the subtractive model.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "synth/instruments/contract/records.hpp"
#include "synth/instruments/models/additive.hpp"
#include "synth/instruments/models/fm.hpp"
#include "synth/instruments/models/subtractive.hpp"

namespace synth {
namespace {

template <class Model>
std::vector<float> voice_sweeps_render(Model& model, std::size_t n) {
  std::vector<float> l(n, 0.0f), r(n, 0.0f);
  model.render(l, r);
  return l;
}

TEST(FmSoundingCount, CountsVoicesWithAnEnabledActiveOperator) {
  FmSynth fm = FmSynth::create(48000.0f, 4, {});
  EXPECT_EQ(fm.active_voice_count(), 0u);
  EXPECT_TRUE(fm.is_silent());
  fm.note_on(60, 0.0f, 1.0f);
  fm.note_on(64, 0.0f, 1.0f);
  fm.note_on(67, 0.0f, 1.0f);
  EXPECT_EQ(fm.active_voice_count(), 3u);
  EXPECT_FALSE(fm.is_silent());

  // Operator 0 releases fast, the others slowly. Under algorithm 0 only
  // operator 0 reaches the output, so its end ends the voice; under
  // algorithm 5 every operator does, and the voice keeps sounding.
  for (const std::uint8_t algorithm : {std::uint8_t{0}, std::uint8_t{5}}) {
    FmSettings s;
    s.algorithm = algorithm;
    s.operators[0].envelope.release_ms = 2.0f;
    for (int i = 1; i < 4; ++i) s.operators[i].envelope.release_ms = 30000.0f;
    FmSynth model = FmSynth::create(48000.0f, 2, s);
    model.note_on(60, 0.0f, 1.0f);
    voice_sweeps_render(model, 480);
    model.note_off(60);
    voice_sweeps_render(model, 4800);
    ASSERT_TRUE(model.pool().voices()[0].envelope(0).is_idle()) << int{algorithm};
    EXPECT_EQ(model.active_voice_count(), algorithm == 0 ? 0u : 1u) << int{algorithm};
    EXPECT_EQ(model.is_silent(), algorithm == 0) << int{algorithm};
  }
}

TEST(AdditiveSettingsSweep, EveryVoiceTakesTheSanitisedEnvelopeAndNewPartials) {
  AdditiveSynth additive = AdditiveSynth::create(48000.0f, 3, {});
  additive.note_on(57, 0.0f, 1.0f);
  additive.note_on(69, 0.0f, 1.0f);
  voice_sweeps_render(additive, 256);

  AdditiveSettings next;
  next.partial_count = 4;
  next.inharmonicity = 0.01f;
  next.envelope = {std::nanf(""), 40000.0f, 2.0f, 0.0f};
  additive.apply_control({static_cast<std::uint32_t>(InstrumentKind::Additive), next});

  const AdsrSettings clean{5.0f, 20000.0f, 1.0f, 2.0f};
  AdditiveSettings sanitised = additive::sanitize_settings(next);
  const std::uint8_t keys[] = {57, 69};
  for (std::size_t i = 0; i < 3; ++i) {
    const AdditiveVoice& voice = additive.pool().voices()[i];
    EXPECT_EQ(voice.envelope().settings(), clean) << i;
    EXPECT_EQ(voice.partials_in_use(), 4u) << i;
    // The playing voices keep their notes and stages; their partial table is
    // the one a voice built with the new settings has for the same key.
    if (i < 2) {
      EXPECT_TRUE(voice.sounding()) << i;
      AdditiveSynth fresh = AdditiveSynth::create(48000.0f, 1, sanitised);
      fresh.note_on(keys[i], 0.0f, 1.0f);
      EXPECT_EQ(voice.increments(), fresh.pool().voices()[0].increments()) << i;
      EXPECT_EQ(voice.amplitudes(), fresh.pool().voices()[0].amplitudes()) << i;
    }
  }
}

// After a reset every voice is in the state it was built with: oscillator
// integrators at -1, note 60, filter cleared, noise back at its seed, so the
// instrument plays exactly as a new one.
TEST(SubtractiveReset, EveryVoiceReturnsToItsBuiltState) {
  SubtractiveSettings s;
  s.noise_level = 0.3f;
  s.lfo_pitch_cents = 40.0f;
  s.oscillator2.waveform = Waveform::Triangle;
  auto play = [](SubtractiveSynth& model) {
    model.note_on(48, 0.0f, 0.9f);
    model.note_on(55, 10.0f, 0.5f);
    std::vector<float> out = voice_sweeps_render(model, 700);
    model.note_off(48);
    const std::vector<float> tail = voice_sweeps_render(model, 300);
    out.insert(out.end(), tail.begin(), tail.end());
    return out;
  };
  SubtractiveSynth model = SubtractiveSynth::create(48000.0f, 3, s);
  const std::vector<float> first = play(model);
  model.reset();
  for (std::size_t i = 0; i < model.pool().size(); ++i) {
    const SubtractiveVoice& voice = model.pool().voices()[i];
    EXPECT_FALSE(voice.sounding()) << i;
    EXPECT_EQ(voice.oscillator1().integrator, -1.0f) << i;
    EXPECT_EQ(voice.oscillator2().integrator, -1.0f) << i;
    EXPECT_EQ(voice.oscillator1().phase, 0.0f) << i;
    EXPECT_EQ(voice.note(), 60.0f) << i;
    EXPECT_EQ(voice.velocity_gain(), 0.0f) << i;
    EXPECT_EQ(voice.filter().state1, 0.0f) << i;
    EXPECT_EQ(voice.filter().state2, 0.0f) << i;
    EXPECT_EQ(voice.noise_state(), voice.noise_seed()) << i;
  }
  const std::vector<float> again = play(model);
  ASSERT_EQ(again.size(), first.size());
  EXPECT_EQ(std::memcmp(again.data(), first.data(), first.size() * sizeof(float)), 0);
}

}  // namespace
}  // namespace synth
