// The factory's pooled model kinds: each request builds its model inside the
// hold wrapper, at the built rate, with the request's voice count.
#include <gtest/gtest.h>

#include <vector>

#include "dsp/memory/resources.hpp"
#include "synth/instruments/hold/wrapper.hpp"
#include "synth/factory/factory.hpp"
#include "synth/instruments/guitar/guitar_synth.hpp"
#include "synth/instruments/models/additive.hpp"
#include "synth/instruments/models/fm.hpp"
#include "synth/instruments/models/pluck.hpp"
#include "synth/instruments/models/sampler.hpp"
#include "synth/instruments/models/subtractive.hpp"
#include "synth/instruments/piano/instrument.hpp"

namespace {

using synth::InstrumentBuildRequest;
using synth::InstrumentKind;

// The reference form of dynamic_cast throws std::bad_cast on a mismatch, so an instrument that is
// not wrapped, or that wraps another model, fails the test instead of yielding null. The returned
// reference points into the built instrument and is valid only while that instrument lives.
template <class Synth>
const Synth& inside(const synth::InstrumentContract& built) {
  const auto& wrapper = dynamic_cast<const synth::HoldWrapper&>(built);
  return dynamic_cast<const Synth&>(wrapper.inner());
}

// Runs one pooled kind through the factory. Settings must have a voices member, and its type alone
// decides the kind of the request; Synth is the model class expected inside the wrapper.
template <class Synth, class Settings>
void check_kind(InstrumentKind kind, std::uint64_t default_voices) {
  struct Case {
    std::uint64_t requested;
    std::uint64_t built;
  };
  // The three requests cover the voice rule: 0 takes the kind's default, 5 is within range and
  // kept, and 100 is cut to 64.
  for (const Case c : {Case{0, default_voices}, Case{5, 5}, Case{100, 64}}) {
    Settings settings;
    settings.voices = c.requested;
    const InstrumentBuildRequest request{settings};
    EXPECT_EQ(request.kind(), kind);
    EXPECT_EQ(synth::factory::voice_count(request), c.built);
    // The fractional rate shows that rounding happens before the model is built: 44100.3 must come
    // out as exactly 44100 in the model.
    const auto built = synth::factory::build_unlimited(44100.3f, request);
    const Synth& model = inside<Synth>(*built);
    EXPECT_EQ(model.pool().size(), c.built) << static_cast<int>(kind) << " " << c.requested;
    EXPECT_EQ(model.rate(), 44100.0f);
    EXPECT_TRUE(built->is_silent());
    // Silence is checked before this note, so the voice counted below can only come from it.
    built->note_on(60, 0.0f, 1.0f);
    std::vector<float> l(128, 0.0f), r(128, 0.0f);
    built->render(l, r);
    EXPECT_EQ(built->active_voice_count(), 1u) << static_cast<int>(kind);
    // The comparison is with a block of zeros, so the model has to produce sound within its first
    // 128 frames.
    EXPECT_NE(l, std::vector<float>(128, 0.0f)) << static_cast<int>(kind);
  }
  // Only modular instruments are admitted against a pool.
  dsp::ResourcePool pool(dsp::ResourceLimits{1u << 30, 1000});
  // The error is compared with UnsupportedInstrument below, so a refusal for lack of room in the
  // pool would not pass for the expected one.
  const auto refused = synth::factory::build_instrument(48000.0f, InstrumentBuildRequest{Settings{}}, &pool, false);
  // ASSERT rather than EXPECT: reading error() from a result that holds an instrument is not
  // allowed, so the test has to stop here.
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), synth::AdmissionError(synth::AdmissionError::UnsupportedInstrument{}));
}

// Additive is the only kind here with a default of 8 voices; the other kinds below default to 16.
TEST(InstrumentFactoryModels, Additive) { check_kind<synth::AdditiveSynth, synth::AdditiveSettings>(InstrumentKind::Additive, 8); }
TEST(InstrumentFactoryModels, Subtractive) {
  check_kind<synth::SubtractiveSynth, synth::SubtractiveSettings>(InstrumentKind::Subtractive, 16);
}
TEST(InstrumentFactoryModels, Fm) { check_kind<synth::FmSynth, synth::FmSettings>(InstrumentKind::Fm, 16); }
TEST(InstrumentFactoryModels, Pluck) { check_kind<synth::PluckSynth, synth::PluckSettings>(InstrumentKind::Pluck, 16); }
TEST(InstrumentFactoryModels, Guitar) {
  check_kind<synth::GuitarSynth, synth::GuitarSynthSettings>(InstrumentKind::Guitar, 16);
}

// The release is kept by the wrapper while hold is on, so the pooled voice still counts as
// unreleased after note_off. Turning hold off delivers it. Voice 0 is inspected because the pool
// is fresh and one note was started.
TEST(InstrumentFactoryModels, WrapperGivesHoldToPooledModels) {
  synth::PluckSettings settings;
  const auto built = synth::factory::build_unlimited(48000.0f, InstrumentBuildRequest{settings});
  built->set_hold(true);
  built->note_on(60, 0.0f, 1.0f);
  built->note_off(60);
  // The reference stays valid across the hold change because built owns the wrapper and, through
  // it, the model.
  const auto& pluck = inside<synth::PluckSynth>(*built);
  EXPECT_FALSE(pluck.pool().voices()[0].released());
  built->set_hold(false);
  EXPECT_TRUE(pluck.pool().voices()[0].released());
}

}  // namespace

namespace {

// The sampler has its own test because its request carries a recording beside the settings. The
// two channels hold constants of opposite sign, so swapped or mixed channels would show in the
// signs of the output.
TEST(InstrumentFactoryModels, SamplerPlaysItsSharedSample) {
  auto asset = std::make_shared<synth::sample::SampleAsset>();
  asset->sample_rate = 44100;
  // With a step of 1.0 the 128 rendered frames use only the start of these 4000, so the recording
  // cannot run out during the test.
  asset->left.assign(4000, 0.25f);
  asset->right.assign(4000, -0.25f);
  for (const std::uint64_t requested : {std::uint64_t{0}, std::uint64_t{5}, std::uint64_t{100}}) {
    synth::SamplerSettings settings;
    settings.voices = requested;
    const InstrumentBuildRequest request{synth::SamplerBuild{settings, asset}};
    EXPECT_EQ(request.kind(), InstrumentKind::Sampler);
    // The same rule as in check_kind, written out: 0 gives 16, 5 stays 5 and 100 gives 64.
    const std::uint64_t want = requested == 0 ? 16 : (requested > 64 ? 64 : requested);
    EXPECT_EQ(synth::factory::voice_count(request), want);
    const auto built = synth::factory::build_unlimited(44100.3f, request);
    const auto& model = inside<synth::SamplerSynth>(*built);
    EXPECT_EQ(model.pool().size(), want);
    EXPECT_EQ(model.rate(), 44100.0f);
    // The recording and the built model both run at 44100, so one output frame advances one
    // recorded frame. A step taken from the unrounded 44100.3 would miss this exact comparison.
    EXPECT_EQ(model.pool().voices()[0].base_step(), 1.0);
    built->note_on(60, 0.0f, 1.0f);
    std::vector<float> l(128, 0.0f), r(128, 0.0f);
    built->render(l, r);
    EXPECT_EQ(built->active_voice_count(), 1u);
    EXPECT_GT(l[100], 0.0f);
    EXPECT_LT(r[100], 0.0f);
  }
  dsp::ResourcePool pool(dsp::ResourceLimits{1u << 30, 1000});
  EXPECT_FALSE(synth::factory::build_instrument(48000.0f, InstrumentBuildRequest{synth::SamplerBuild{}}, &pool, false));
}

// A sampler with nothing to play is refused with its own text instead of
// being built silent.
TEST(InstrumentFactoryModels, SamplerWithoutFramesIsRefused) {
  auto no_frames = std::make_shared<synth::sample::SampleAsset>();
  no_frames->sample_rate = 48000;
  no_frames->right.assign(16, 0.5f);  // the frame count is the left plane's
  // Two ways to have nothing to play: no asset at all, and an asset whose left plane is empty
  // although its right plane holds 16 samples.
  for (const synth::sample::SharedSampleAsset& sample : {synth::sample::SharedSampleAsset{}, 
                                                         synth::sample::SharedSampleAsset{no_frames}}) {
    // No pool is passed, so the refusal cannot be the one given to non-modular kinds.
    const auto built =
        synth::factory::build_instrument(48000.0f, InstrumentBuildRequest{synth::SamplerBuild{{}, sample}}, nullptr, false);
    ASSERT_FALSE(built);
    EXPECT_EQ(built.error(), synth::AdmissionError(synth::AdmissionError::MissingSample{}));
    EXPECT_EQ(synth::display_text(built.error()), "sampler program without a recording to play");
  }
}

}  // namespace

namespace {

// The piano keeps its own pedal, so it comes back unwrapped, with or
// without its bank.
TEST(InstrumentFactoryModels, PianoIsBuiltUnwrapped) {
  auto asset = std::make_shared<synth::sample::SampleAsset>();
  asset->sample_rate = 44100;
  asset->left.assign(4000, 0.25f);
  asset->right.assign(4000, 0.25f);
  const auto bank = synth::PianoBank::create({{asset, 0.0f, 1.0f, 60}},
                                             std::vector<std::uint16_t>(synth::PianoBank::kLayerEntries, 0));
  ASSERT_TRUE(bank.has_value());
  // Voice count, rate and pedal must come out the same with and without a bank. Only bank() and
  // reuses_sounding_key() depend on it.
  for (const bool with_bank : {false, true}) {
    for (const std::uint64_t requested : {std::uint64_t{0}, std::uint64_t{5}, std::uint64_t{100}}) {
      synth::PianoSettings settings;
      settings.voices = requested;
      const InstrumentBuildRequest request{synth::PianoBuild{settings, with_bank ? *bank : nullptr}};
      EXPECT_EQ(request.kind(), InstrumentKind::Piano);
      const std::uint64_t want = requested == 0 ? 32 : (requested > 64 ? 64 : requested);
      EXPECT_EQ(synth::factory::voice_count(request), want);
      const auto built = synth::factory::build_unlimited(44100.3f, request);
      // Here the pointer form of dynamic_cast is wanted: null is the expected answer and proves
      // that no wrapper was added.
      EXPECT_EQ(dynamic_cast<const synth::HoldWrapper*>(built.get()), nullptr);
      const auto* piano = dynamic_cast<const synth::PianoSynth*>(built.get());
      ASSERT_NE(piano, nullptr);
      EXPECT_EQ(piano->pool().size(), want);
      EXPECT_EQ(piano->rate(), 44100.0f);
      EXPECT_EQ(piano->bank() != nullptr, with_bank);
      EXPECT_FALSE(built->handles_hold());
      // A piano without a bank reuses the voice of a key that is already sounding; one with a bank
      // does not.
      EXPECT_EQ(built->reuses_sounding_key(), !with_bank);
      // The pedal is the piano's own.
      built->set_hold(true);
      built->note_on(60, 0.0f, 1.0f);
      built->note_off(60);
      EXPECT_TRUE(piano->pedal());
      std::vector<float> l(128, 0.0f), r(128, 0.0f);
      built->render(l, r);
      // The key went up before the render, so a voice still active after it shows that the piano's
      // pedal held the note.
      EXPECT_EQ(built->active_voice_count(), 1u);
      EXPECT_NE(l, std::vector<float>(128, 0.0f));
    }
  }
  dsp::ResourcePool pool(dsp::ResourceLimits{1u << 30, 1000});
  EXPECT_FALSE(synth::factory::build_instrument(48000.0f, InstrumentBuildRequest{synth::PianoBuild{}}, &pool, false));
}

}  // namespace
