/*
 * Turns engine settings into a prepared scene, builds engines from it and checks both the texts of
 * the refusals and the sound of the results. Preparation takes a sample rate, the settings and the
 * budget settings, and gives either an encoding with its digest and the kept config, or a
 * SceneError. The build tests hand the prepared scene to one of the two build functions; those
 * that listen to the result render it through one shared helper. Settings are made anew for each
 * preparation that moves them in.
 */
#include "synth/output/prepare_scene.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "base/sha256.hpp"
#include "synth/engine/outcome.hpp"
#include "synth/modular/patch/patch.hpp"
#include "synth/scene_records/notes.hpp"

namespace synth {
namespace {

using scene::prepare_scene;

// Reads bytes 16 to 19 as a little-endian number, so 29 00 00 00 in hex gives 41. The buffer must
// hold at least 20 bytes. Each byte is widened before its shift, which keeps a high top byte out
// of the sign bit of an int.
std::uint32_t le_at_version(const SceneBuffer& b) {
  return std::uint32_t{b[16]} | std::uint32_t{b[17]} << 8 | std::uint32_t{b[18]} << 16 | std::uint32_t{b[19]} << 24;
}

// Folds both outcomes into one string, so a comparison with an expected error text also fails
// readably when the preparation succeeds.
std::string text_of(const std::expected<scene::PreparedScene, SceneError>& prepared) {
  return prepared ? "prepared" : display_text(prepared.error());
}

// Six guitar strings that play a chord from their own note lists.
EngineSettings playing_strings() {
  EngineSettings config;
  config.sequencer.kind = SequencerCommand::Play{};
  const std::uint8_t keys[6] = {40, 45, 50, 55, 59, 64};
  for (std::size_t i = 0; i < 6; ++i) {
    TrackSettings track;
    GuitarConfig string;
    string.open_key = keys[i];
    string.string = static_cast<std::uint8_t>(i);
    track.instrument.settings = string;
    // The note repeats the open key of its own string, so each track plays its string unfretted.
    // The first value runs 0, 100, up to 500 over the six tracks.
    track.sequence = sequencer_notes::sanitize({SequencerNote{i * 100, 2000, 0.0f, 0.8f, keys[i]}});
    config.tracks.push_back(std::move(track));
  }
  return config;
}

// The settings are broken as well as the rate, so the text that comes back tells which check ran
// first.
TEST(ScenePreparation, RateIsCheckedBeforeAnyValidation) {
  EngineSettings invalid;
  invalid.transport = TransportUpdate{std::nullopt, std::numeric_limits<double>::infinity(), 1};
  // 7999 and 384001 lie one step outside the accepted range. The rate error must hide the infinite
  // tempo here.
  for (const std::uint32_t rate : {7999u, 384001u, 0u}) {
    EXPECT_EQ(text_of(prepare_scene(rate, invalid, {})), "scene sample rate must be 8..=384kHz") << rate;
  }
  // Both ends of the range are accepted: the same broken settings now get as far as the tempo
  // check, and valid ones prepare.
  for (const std::uint32_t rate : {8000u, 384000u}) {
    EXPECT_EQ(text_of(prepare_scene(rate, invalid, {})),
              "invalid musical time: tempo must be finite and in (0, 1000000] BPM");
    EXPECT_TRUE(prepare_scene(rate, playing_strings(), {})) << rate;
  }
}

TEST(ScenePreparation, EqualInputsGiveEqualEncodingsAndDigests) {
  auto first = prepare_scene(48000, playing_strings(), {});
  auto second = prepare_scene(48000, playing_strings(), {});
  ASSERT_TRUE(first && second);
  // The pointers are followed, so this compares the encoded contents and not the addresses.
  EXPECT_EQ(*first->encoding(), *second->encoding());
  EXPECT_EQ(first->digest(), second->digest());
  // The digest is the SHA-256 of the whole encoding and of nothing else, which this recomputes.
  base::Sha256 hash;
  hash.update(std::span<const std::uint8_t>(*first->encoding()));
  EXPECT_EQ(first->digest(), hash.finish());
  EXPECT_EQ(first->sample_rate(), 48000u);
  EXPECT_EQ(first->config().tracks.size(), 6u);

  // One changed field has to alter the digest, so master_gain must be part of what is encoded.
  EngineSettings other = playing_strings();
  other.master_gain = 0.5f;
  EXPECT_NE(prepare_scene(48000, std::move(other), {})->digest(), first->digest());
}

// The settings hold six tracks, so a bus for track 9 has nothing to attach to. Preparation itself
// refuses it, before any engine build is called.
TEST(ScenePreparation, ABusForAMissingTrackIsAnEngineSetupError) {
  EngineBudgetSettings settings;
  settings.effect_buses.push_back({fx::EffectBus::track_bus(9), fx::EffectGraphDocument{}});
  const auto refused = prepare_scene(48000, playing_strings(), settings);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, SceneError::Kind::EngineSetup);
}

TEST(SceneErrors, TextsAndNesting) {
  using K = SceneError::Kind;
  // Keep the order when adding cases: the comparisons after the loop use entry 8, counted from
  // zero, which is the nested track error.
  const std::pair<SceneError, std::string_view> cases[] = {
      {SceneError::sample_rate(), "scene sample rate must be 8..=384kHz"},
      {SceneError::limit(), "scene exceeds its bounded document/assets/notes limit"},
      {SceneError::noncanonical(), "invalid or noncanonical scene file"},
      {SceneError::unsupported(), "unsupported scene schema or engine/work-model contract"},
      {SceneError::of(K::ResolverRequired), "streamed scene asset requires an explicit resolver"},
      {SceneError::of(K::AssetDiffers), "external scene asset content differs from its saved reference"},
      {SceneError::of(K::PianoStreaming), "scene source requires piano-streaming support"},
      {SceneError::description("why"), "invalid scene description: why"},
      {SceneError::engine_setup(EngineSetupError::TrackReplacement{TrackReplacementError::track_missing(3)}),
       "track 3 does not exist"},
      {SceneError::io("No such file or directory (os error 2)"), "No such file or directory (os error 2)"},
  };
  for (const auto& [error, text] : cases) EXPECT_EQ(display_text(error), text);
  // Equality reaches into the nested errors. The same kinds with track 3 compare equal, while
  // track 4 makes them differ.
  EXPECT_EQ(cases[8].first, SceneError::engine_setup(EngineSetupError::TrackReplacement{
                                TrackReplacementError::track_missing(3)}));
  EXPECT_NE(cases[8].first, SceneError::engine_setup(EngineSetupError::TrackReplacement{
                                TrackReplacementError::track_missing(4)}));
}

// Renders 16 blocks of 256 frames and appends the whole left block and then the right one, giving
// 16 * 512 = 8192 samples. The channels are not interleaved, but two engines rendered this way can
// still be compared index by index.
std::vector<float> prepare_scene_render(SynthEngine& engine) {
  std::vector<float> out;
  std::vector<float> left(256);
  std::vector<float> right(256);
  for (int block = 0; block < 16; ++block) {
    StagedBlockRecord staged;
    engine.process_block_checked(left, right, {}, staged);
    out.insert(out.end(), left.begin(), left.end());
    out.insert(out.end(), right.begin(), right.end());
  }
  return out;
}

TEST(SceneBuild, RendersTheSameBitsAsTheDirectBuild) {
  EngineBudgetSettings settings;
  settings.replacement = ReplacementSettings{8, 32.0f};
  auto prepared = prepare_scene(44100, playing_strings(), settings);
  ASSERT_TRUE(prepared) << text_of(prepared);
  auto from_scene = scene::build_engine_from_scene(*prepared);
  ASSERT_TRUE(from_scene) << display_text(from_scene.error());
  // The direct build gets the same rate, budget settings and tracks as the scene, so the route
  // through the scene is the one difference.
  auto direct = SynthEngine::construct_with_budget(settings, 44100.0f, playing_strings(), std::nullopt);
  ASSERT_TRUE(direct);
  const std::vector<float> a = prepare_scene_render(*from_scene);
  const std::vector<float> b = prepare_scene_render(*direct);
  ASSERT_EQ(a.size(), b.size());
  // Comparing bytes is stricter than comparing floats: 0.0 and -0.0 would count as different, and
  // a NaN would match an identical NaN.
  EXPECT_EQ(std::memcmp(a.data(), b.data(), a.size() * sizeof(float)), 0);
  // Two silent engines would also match bit for bit, so at least one sample must be nonzero.
  bool sounding = false;
  for (const float v : a) sounding = sounding || v != 0.0f;
  EXPECT_TRUE(sounding);
}

// The asset is made in place and never admitted to the pool. Preparation still accepts it, and the
// refusal comes from the resolved build.
TEST(SceneBuild, TheResolvedBuildChecksAdmissionFirst) {
  auto unadmitted = std::make_shared<sample::SampleAsset>();
  unadmitted->sample_rate = 48000;
  unadmitted->left = {0.5f};
  EngineSettings config;
  TrackSettings track;
  track.instrument.settings = SamplerBuild{SamplerSettings{}, unadmitted};
  config.tracks.push_back(std::move(track));
  auto prepared = prepare_scene(48000, std::move(config), {});
  ASSERT_TRUE(prepared) << text_of(prepared);
  dsp::ResourcePool pool(dsp::ResourceLimits{1 << 20, 64});
  const auto refused = scene::build_engine_from_scene_resolved(*prepared, pool);
  ASSERT_FALSE(refused);
  EXPECT_EQ(display_text(refused.error()), "prepared source payloads have not been admitted to this resource pool");

  // Without tracks there is no payload to admit, so the same pool now lets the build through.
  auto empty = prepare_scene(48000, EngineSettings{}, {});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(scene::build_engine_from_scene_resolved(*empty, pool));
}

TEST(SceneBuild, AModularTrackPlaysItsNote) {
  EngineSettings config;
  config.sequencer.kind = SequencerCommand::Play{};
  TrackSettings track;
  PatchBuilder builder(46);
  builder.node(1, node_kind::oscillator(Waveform::Sine)).node(2, node_kind::plain(NodeType::Output));
  // Output 0 of the sine oscillator feeds both inputs of the output node.
  builder.cable({1, 0}, {2, 0}).cable({1, 0}, {2, 1}).output(2);
  track.instrument.settings = ModularBuild{std::make_shared<const ModularPatch>(builder.build())};
  track.sequence = sequencer_notes::sanitize({SequencerNote{100, 3000, 0.0f, 0.8f, 69}});
  config.tracks.push_back(std::move(track));
  EngineBudgetSettings settings;
  settings.replacement = ReplacementSettings{8, 32.0f};
  settings.budget = GraphWorkBudget{};
  auto prepared = prepare_scene(48000, std::move(config), settings);
  ASSERT_TRUE(prepared) << text_of(prepared);
  EXPECT_EQ(le_at_version(*prepared->encoding()), 41u);
  auto built = scene::build_engine_from_scene(*prepared);
  ASSERT_TRUE(built) << display_text(built.error());
  ASSERT_TRUE(built->tracks()[0].work_model.has_value());
  const std::vector<float> out = prepare_scene_render(*built);
  // fmax ignores a NaN operand, so a NaN sample would leave the peak looking normal. The separate
  // finite flag catches that case.
  float peak = 0.0f;
  bool finite = true;
  for (const float v : out) {
    finite = finite && std::isfinite(v);
    peak = std::fmax(peak, std::fabs(v));
  }
  EXPECT_TRUE(finite);
  EXPECT_GT(peak, 0.01f);
}

}  // namespace
}  // namespace synth
