// Patches whose nodes read the patch's assets (wavetables, spectra, samples),
// built the way the application builds them: the document compiled, then
// the instrument made by the factory, unlimited or admitted against a pool.
#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cmath>
#include <span>
#include <memory>
#include <vector>

#include "base/invariant.hpp"
#include "synth/factory/factory.hpp"
#include "synth/instruments/hold/wrapper.hpp"
#include "synth/modular/host/instrument.hpp"
#include "synth/modular/kinds/parameter_ids.hpp"
#include "synth/modular/nodes/sources/partials.hpp"
#include "synth/modular/nodes/sources/wavetable_node.hpp"
#include "synth/modular/patch/patch.hpp"
#include "synth/modular/program/compiled_patch.hpp"
#include "synth/modular/provision/recipe.hpp"

namespace synth {
namespace instrument_assets_test {

constexpr float kAssetRate = 48000.0f;

// Two frames of 64 samples, a saw and a sine, so that the compiler builds
// several band-limited levels and a position between them blends two frames.
PatchWavetable saw_and_sine(std::uint32_t id) {
  std::vector<float> saw(64), sine(64);
  for (std::size_t i = 0; i < 64; ++i) {
    saw[i] = static_cast<float>(i) / 32.0f - 1.0f;
    sine[i] = static_cast<float>(std::sin(2.0 * M_PI * static_cast<double>(i) / 64.0));
  }
  return PatchWavetable{WavetableId{id}, {saw, sine}};
}

PatchSpectrum two_frame_spectrum(std::uint32_t id) {
  return PatchSpectrum{SpectrumId{id},
                       {{SpectrumPartial{1.0f, 0.6f, 0.0f}, SpectrumPartial{2.0f, 0.3f, 0.25f}},
                        {SpectrumPartial{1.0f, 0.2f, 0.5f}, SpectrumPartial{3.0f, 0.5f, 0.0f}}}};
}

PatchSample decaying_sample(std::uint32_t id) {
  PatchSample s;
  s.id = SampleId{id};
  s.sample_rate = 44100;
  for (int f = 0; f < 4000; ++f) {
    s.pcm.push_back(std::sin(0.06f * static_cast<float>(f)) * std::exp(-0.0005f * static_cast<float>(f)));
  }
  return s;
}

// One asset-reading node (identity 1) into both output channels.
std::shared_ptr<const ModularPatch> patch_reading(NodeKind kind) {
  PatchBuilder b;
  b.node(1, kind);
  if (kind.type == NodeType::Wavetable) b.parameter(parameter_id(ParameterCode::Position), 0.3);
  b.node(2, node_kind::plain(NodeType::Output));
  b.cable({1, 0}, {2, 0}).cable({1, 0}, {2, 1}).output(2);
  b.patch().wavetables.push_back(saw_and_sine(7));
  b.patch().spectra.push_back(two_frame_spectrum(3));
  b.patch().samples.push_back(decaying_sample(5));
  return std::make_shared<const ModularPatch>(b.build());
}

// The factory's answer; a broken invariant on the way (which would end the
// audio thread's owner in the application) is reported as a test failure.
std::expected<std::unique_ptr<InstrumentContract>, AdmissionError> build_reading(
    const ModularBuild& request, const dsp::ResourcePool* pool) {
  try {
    return factory::build_instrument(kAssetRate, InstrumentBuildRequest{request}, pool, false);
  } catch (const base::InvariantFailure& failure) {
    ADD_FAILURE() << "the build ended the thread: " << failure.message();
    return std::unexpected(AdmissionError(AdmissionError::UnsupportedInstrument{}));
  }
}

ModularInstrument& modular_of(InstrumentContract& built) {
  auto* wrapper = dynamic_cast<HoldWrapper*>(&built);
  EXPECT_NE(wrapper, nullptr);
  auto* modular = dynamic_cast<ModularInstrument*>(&wrapper->inner());
  EXPECT_NE(modular, nullptr);
  return *modular;
}

// The node's output in the one sounding voice, after each of `frames`
// single-frame renders that follow a note-on of A4.
std::vector<float> node_output_per_frame(InstrumentContract& built, std::size_t frames) {
  ModularInstrument& modular = modular_of(built);
  const CompiledPatch& program = *modular.state().patch;
  const std::uint32_t slot = program.nodes[0].output_offset;
  built.note_on(69, 0.0f, 1.0f);
  std::vector<float> out;
  for (std::size_t n = 0; n < frames; ++n) {
    float left = 0.0f, right = 0.0f;
    built.render(std::span<float>(&left, 1), std::span<float>(&right, 1));
    const ModularVoice* sounding = nullptr;
    for (const ModularVoice& voice : modular.state().voices.voices()) {
      if (voice.sounding()) sounding = &voice;
    }
    if (sounding == nullptr) {
      ADD_FAILURE() << "no voice sounds at frame " << n;
      return out;
    }
    out.push_back(sounding->signals()[slot]);
  }
  return out;
}

// A point-law wavetable node plays the bank the compiler prepared from the
// patch's frames: sample for sample the node kernel's own reading of that
// bank at A4, from start phase 0 with the node's controls.
TEST(ModularInstrumentAssets, APointLawWavetablePlaysItsCompiledBankBitForBit) {
  const auto patch = patch_reading(node_kind::wavetable(WavetableId{7}));
  const auto compiled = CompiledPatch::compile(*patch);
  ASSERT_TRUE(compiled);
  const std::shared_ptr<const WavetableBank> bank = (*compiled)->wavetables[0].bank;
  ASSERT_NE(bank, nullptr);
  ASSERT_GT(bank->level_count(), 1u);

  constexpr std::size_t kFrames = 400;
  // ratio, transpose, fine, level, position, phase, retrigger, index
  const std::array<float, 8> controls{1.0f, 0.0f, 0.0f, 1.0f, 0.3f, 0.0f, 0.0f, 1.0f};
  const std::array<float, 5> inputs{440.0f, 0.0f, 0.0f, 0.0f, 0.0f};
  WavetableState reference = WavetableNode::construct(bank, 0.0, PhaseSourceLaw::LegacyPoint, kAssetRate, {});
  std::vector<float> expected;
  for (std::size_t n = 0; n < kFrames; ++n) {
    expected.push_back(WavetableNode::process(reference, inputs, controls, kAssetRate));
  }

  const dsp::ResourcePool pool(dsp::ResourceLimits{std::uint64_t{1} << 36, 1u << 20});
  for (const bool pooled : {false, true}) {
    auto built = build_reading(ModularBuild{patch, *compiled}, pooled ? &pool : nullptr);
    ASSERT_TRUE(built) << pooled;
    const std::vector<float> got = node_output_per_frame(**built, kFrames);
    ASSERT_EQ(got.size(), kFrames) << pooled;
    for (std::size_t n = 0; n < kFrames; ++n) {
      ASSERT_EQ(std::bit_cast<std::uint32_t>(got[n]), std::bit_cast<std::uint32_t>(expected[n]))
          << "frame " << n << " pooled " << pooled << ": " << got[n] << " vs " << expected[n];
    }
    // Every voice reads the one compiled bank.
    const PreparedResources& resources = modular_of(**built).state().resources;
    ASSERT_EQ(resources.wavetable_banks.size(), 1u);
    EXPECT_EQ(resources.wavetable_banks[0], bank);
  }
}

// Every node kind that reads an asset builds and sounds through the
// factory, with and without a pool, reading the compiler's prepared asset;
// the pool holds exactly the recipe while the instrument lives.
TEST(ModularInstrumentAssets, EveryAssetReaderBuildsAndSoundsThroughTheFactory) {
  struct Case {
    const char* name;
    NodeKind kind;
  };
  const Case cases[] = {
      {"wavetable", node_kind::wavetable(WavetableId{7})},
      {"spectral morph", node_kind::spectral_morph(2, SpectrumId{3}, MorphInterpolation{})},
      {"sample player", node_kind::sample_player(SampleId{5})},
      {"granular", node_kind::granular(SampleId{5}, 8)},
  };
  for (const Case& c : cases) {
    const auto patch = patch_reading(c.kind);
    const auto compiled = CompiledPatch::compile(*patch);
    ASSERT_TRUE(compiled) << c.name;
    const auto recipe = StorageRecipe::plan(*compiled, kAssetRate, 16, false);
    ASSERT_TRUE(recipe) << c.name;
    const dsp::ResourcePool pool(dsp::ResourceLimits{std::uint64_t{1} << 36, 1u << 20});
    for (const bool pooled : {false, true}) {
      auto built = build_reading(ModularBuild{patch, *compiled}, pooled ? &pool : nullptr);
      ASSERT_TRUE(built) << c.name;
      if (pooled) EXPECT_EQ(pool.retained(), recipe->total) << c.name;
      // Long enough for the first grains to open their windows.
      const std::vector<float> out = node_output_per_frame(**built, 2048);
      float peak = 0.0f;
      for (const float v : out) {
        ASSERT_TRUE(std::isfinite(v)) << c.name;
        peak = std::fmax(peak, std::fabs(v));
      }
      EXPECT_GT(peak, 0.01f) << c.name << " pooled " << pooled;
      const PreparedResources& r = modular_of(**built).state().resources;
      ASSERT_EQ(r.wavetable_banks.size(), 1u) << c.name;
      EXPECT_EQ(r.wavetable_banks[0], (*compiled)->wavetables[0].bank) << c.name;
      ASSERT_EQ(r.spectra.size(), 1u) << c.name;
      EXPECT_EQ(r.spectra[0], (*compiled)->spectra[0].prepared) << c.name;
      ASSERT_EQ(r.samples.size(), 1u) << c.name;
      EXPECT_EQ(r.samples[0].sample, (*compiled)->samples[0].prepared->sample) << c.name;
      // The granular node's fixed grain window is prepared for it.
      ASSERT_EQ(r.grain_windows.size(), 2u) << c.name;
      EXPECT_EQ(r.grain_windows[0].has_value(), c.kind.type == NodeType::Granular) << c.name;
    }
    EXPECT_EQ(pool.retained(), dsp::StorageSize{}) << c.name;
  }
}

}  // namespace instrument_assets_test
}  // namespace synth
