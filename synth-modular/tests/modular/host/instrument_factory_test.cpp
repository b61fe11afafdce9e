/*
 * Builds modular instruments through the factory and checks what comes back: the wrapper, the
 * voice limit, audible output, and the storage held in a resource pool. A request carries a patch
 * document and optionally its compiled form; without the latter the factory compiles the document
 * itself. With a pool, the planned storage is reserved for the life of the instrument, or the
 * build is refused with the amount it needed. The result is a HoldWrapper around the
 * ModularInstrument, so tests that need the inner state unwrap it first.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

#include "synth/instruments/hold/wrapper.hpp"
#include "synth/factory/factory.hpp"
#include "synth/modular/host/instrument.hpp"
#include "synth/modular/patch/patch.hpp"
#include "synth/modular/program/compiled_patch.hpp"
#include "synth/modular/provision/recipe.hpp"

namespace synth {
namespace {

// A sine oscillator into the output, polyphonic or monophonic.
std::shared_ptr<const ModularPatch> sine(bool mono = false) {
  PatchBuilder b;
  b.node(1, node_kind::oscillator(Waveform::Sine)).node(2, node_kind::plain(NodeType::Output));
  b.cable({1, 0}, {2, 0}).cable({1, 0}, {2, 1}).output(2);
  if (mono) b.patch().play_mode = PlayMode::mono(MonoConfig{});
  return std::make_shared<const ModularPatch>(b.build());
}

InstrumentBuildRequest request(std::shared_ptr<const ModularPatch> patch) { return {ModularBuild{std::move(patch)}}; }

// The note is left held on return, which the is_key_sounding check in the first test depends on.
float peak_after_note(InstrumentContract& instrument) {
  instrument.note_on(69, 0.0f, 1.0f);
  std::vector<float> left(512, 0.0f), right(512, 0.0f);
  instrument.render(left, right);
  float peak = 0.0f;
  // fmax passes over NaN, so a channel of nothing but NaN yields a peak of 0 and fails the
  // caller's threshold.
  for (const float x : left) peak = std::fmax(peak, std::fabs(x));
  return peak;
}

TEST(ModularFactory, KindZeroBuildsTheModularInstrumentBehindTheHoldWrapper) {
  for (const bool mono : {false, true}) {
    const auto built = factory::build_unlimited(44100.4f, request(sine(mono)));
    const auto* wrapper = dynamic_cast<const HoldWrapper*>(built.get());
    ASSERT_NE(wrapper, nullptr);
    EXPECT_TRUE(built->handles_hold());
    EXPECT_TRUE(built->supports_mpe());
    EXPECT_GT(peak_after_note(*built), 0.01f) << mono;
    EXPECT_TRUE(built->is_key_sounding(69));
    // The factory's voice-count rule: 16 by default, 1 for a monophonic patch.
    for (std::uint8_t key = 30; key < 60; ++key) built->note_on(key, 0.0f, 1.0f);
    EXPECT_EQ(built->active_voice_count(), mono ? 1u : 16u);
  }
}

TEST(ModularFactory, WithAPoolTheInstrumentIsAdmittedOrRefusedUnchanged) {
  const auto program = CompiledPatch::compile(*sine());
  ASSERT_TRUE(program);
  // The plan must use the factory's 16 voices, its rate and the same final flag, or the totals
  // compared below would describe different instruments.
  const auto recipe = StorageRecipe::plan(*program, 48000.0f, 16, false);
  ASSERT_TRUE(recipe);
  const dsp::ResourcePool pool(dsp::ResourceLimits{std::uint64_t{1} << 36, 1u << 20});
  {
    // The inner scope ends the instrument's life before the pool is checked again, which shows
    // that the reservation is given back.
    const auto admitted = factory::build_instrument(48000.0f, request(sine()), &pool, false);
    ASSERT_TRUE(admitted);
    EXPECT_EQ(pool.retained(), recipe->total);
    EXPECT_GT(peak_after_note(**admitted), 0.01f);
  }
  EXPECT_EQ(pool.retained(), dsp::StorageSize{});
  // The allocation limit stays as before and the bytes shrink to 1024, so the byte budget causes
  // the refusal.
  const dsp::ResourcePool small(dsp::ResourceLimits{1024, 1u << 20});
  const auto refused = factory::build_instrument(48000.0f, request(sine()), &small, false);
  ASSERT_FALSE(refused);
  const auto* limit = std::get_if<AdmissionError::LimitExceeded>(&refused.error().kind);
  ASSERT_NE(limit, nullptr);
  EXPECT_EQ(limit->required, recipe->total);
}

TEST(ModularFactory, PatchesItCannotPlayAreRefused) {
  // No patch, and a patch that does not compile, have no layout.
  const AdmissionError no_layout(AdmissionError::Layout{dsp::StorageLayoutError::InvalidShape});
  EXPECT_EQ(factory::build_instrument(48000.0f, request(nullptr), nullptr, false).error(), no_layout);
  PatchBuilder broken;
  // Output 9 names a node that was never added, which is what keeps this document from compiling.
  broken.node(1, node_kind::oscillator(Waveform::Sine)).output(9);
  EXPECT_EQ(factory::build_instrument(48000.0f, request(std::make_shared<const ModularPatch>(broken.build())), nullptr,
                                      false)
                .error(),
            no_layout);
}

// A patch prepared with its compiled form is built from that form: a
// document that would not compile plays the compiled sine.
TEST(ModularFactory, APreparedPatchIsBuiltFromItsCompiledForm) {
  PatchBuilder broken;
  broken.node(1, node_kind::oscillator(Waveform::Sine)).output(9);
  auto compiled = CompiledPatch::compile(*sine());
  ASSERT_TRUE(compiled);
  const InstrumentBuildRequest prepared{
      ModularBuild{std::make_shared<const ModularPatch>(broken.build()), std::move(*compiled)}};
  // The document alone is refused, as in the test above, so a successful build that sounds must
  // have used the compiled form.
  auto built = factory::build_instrument(48000.0f, prepared, nullptr, false);
  ASSERT_TRUE(built);
  EXPECT_GT(peak_after_note(**built), 0.1f);
}

TEST(ModularFactory, AMomentLawPatchComesWithItsStagedRenderer) {
  PatchBuilder staged;
  std::vector<float> frame(16);
  // Sixteen samples hold exactly one cycle: index 4 gives the sine of a quarter turn, 1.
  for (std::size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<float>(std::sin(2.0 * M_PI * i / 16.0));
  staged.node(1, node_kind::wavetable(WavetableId{7}));
  // The law is set before node 2 is added, while the wavetable is still the last node.
  staged.last_node().phase_source_law = PhaseSourceLaw::Moment20;
  staged.node(2, node_kind::plain(NodeType::Output)).cable({1, 0}, {2, 0}).output(2);
  staged.patch().wavetables.push_back(PatchWavetable{WavetableId{7}, {frame}});
  // Compiling here first separates a faulty patch from a faulty build.
  ASSERT_TRUE(CompiledPatch::compile(staged.build()));
  const dsp::ResourcePool pool(dsp::ResourceLimits{std::uint64_t{1} << 36, 1u << 20});
  auto built =
      factory::build_instrument(48000.0f, request(std::make_shared<const ModularPatch>(staged.build())), &pool, false);
  ASSERT_TRUE(built);
  InstrumentContract& instrument = **built;
  ASSERT_NE(instrument.staged_block_render(), nullptr);
  instrument.note_on(69, 0.0f, 1.0f);
  float left[64] = {};
  float right[64] = {};
  instrument.render(left, right);
  auto* wrapper = dynamic_cast<HoldWrapper*>(&instrument);
  ASSERT_NE(wrapper, nullptr);
  auto* modular = dynamic_cast<ModularInstrument*>(&wrapper->inner());
  ASSERT_NE(modular, nullptr);
  const RenderReport& report = modular->last_render_report();
  ASSERT_TRUE(report.complete());
  EXPECT_EQ(report.frames, 64u);
  bool sounded = false;
  // The left channel is the one to examine, since the single cable feeds output input 0.
  for (float v : left) sounded = sounded || v != 0.0f;
  EXPECT_TRUE(sounded);
  // The arrow reaches through the expected value to the unique_ptr, so this destroys the
  // instrument and does not call the instrument's own reset. The references and pointers taken
  // above dangle from here on.
  built->reset();
  EXPECT_EQ(pool.retained(), dsp::StorageSize{});
}

}  // namespace
}  // namespace synth
