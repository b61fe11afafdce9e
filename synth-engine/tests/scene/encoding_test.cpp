/*
 * Encodes small scenes and checks the bytes at offsets worked out by hand. Numbers are read back
 * as little-endian through le_at, and encode supplies a sample rate of 48000 and version 23 unless
 * told otherwise. The empty scene, 51 bytes long, is the base: later tests add track, asset or
 * budget sizes to it, so a change in the common part moves their offsets as well. Other tests
 * cover how the version is chosen from patches and budget, which scenes a version refuses, and the
 * limits on tracks and notes.
 */
#include "synth/scene/encoding.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>
#include <xmmintrin.h>

#include "fx/node/kinds.hpp"
#include "synth/instruments/piano/layers.hpp"
#include "synth/modular/patch/patch.hpp"

namespace synth {
namespace {

using scene_codec::encode_scene;

// Builds the number byte by byte, lowest first, so the result does not depend on the host's byte
// order. Each byte is widened to 64 bits before the shift, because shifting an int by 32 or more
// is undefined. The width may be at most 8, and the caller must make sure that the bytes exist.
std::uint64_t le_at(const SceneBuffer& b, std::size_t at, std::size_t width) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < width; ++i) value |= std::uint64_t{b[at + i]} << (8 * i);
  return value;
}

// Gives a fixed word for success, so a test that expects an error and gets a scene fails with a
// readable difference.
std::string error_text(const std::expected<SceneBuffer, SceneError>& encoded) {
  return encoded ? "encoded" : display_text(encoded.error());
}

// For scenes that are meant to encode. A failure is recorded with its text and an empty buffer
// comes back, which the size assertions in several tests then catch before any byte is read.
SceneBuffer encode(const EngineSettings& config, const EngineBudgetSettings& settings = {},
                   std::uint32_t version = 23) {
  auto encoded = encode_scene(48000, config, settings, version);
  EXPECT_TRUE(encoded) << error_text(encoded);
  return encoded ? std::move(*encoded) : SceneBuffer{};
}

// The smallest useful graph: one input node, which is also the output. Its id is 1 and the output
// is 1, although the node sits at index 0.
fx::EffectBusGraph pass_through_bus() {
  fx::EffectGraphDocument document{18, {{1, fx::EffectNodeKind::of(fx::EffectKind::input), {}, {}}}, 1};
  return {fx::EffectBus::master(), std::move(document)};
}

TrackSettings track_of(InstrumentBuildRequest::Settings settings, std::uint64_t identity = 0) {
  TrackSettings track;
  track.instrument.settings = std::move(settings);
  track.instrument.identity = identity;
  return track;
}

// The identity 77 is an arbitrary mark that ModularBody looks for in the encoded track.
TrackSettings modular_track(ModularPatch patch) {
  return track_of(ModularBuild{std::make_shared<const ModularPatch>(std::move(patch))}, 77);
}

// A patch with no nodes, so its schema number alone decides which versions accept it. The name
// shows up again in the JSON check of ModularBody.
ModularPatch patch_of_schema(std::uint32_t schema) {
  PatchBuilder builder(schema);
  builder.patch().name = "m";
  return builder.build();
}

std::string text_from(const SceneBuffer& b, std::size_t at, std::size_t length) {
  return std::string(reinterpret_cast<const char*>(b.data()) + at, length);
}

// The 24-byte head, then everything an empty scene writes.
TEST(SceneEncoding, EmptySceneLayout) {
  // Gain and voice limit differ from zero so that a shifted field cannot pass as an empty one.
  EngineSettings config;
  config.master_gain = 0.5f;
  config.voice_limit = 9;
  const SceneBuffer b = encode(config);
  const std::uint8_t magic[8] = {0x42, 0x56, 0x53, 0x43, 0x4E, 0x45, 0x0D, 0x0A};
  // The sum is 24 for the head, 4 + 4 for the two counts, 1 + 1 for the flags, 4 for the gain, 1
  // for the loop mode, 8 for the voice limit and 4 for the track count. It is asserted first
  // because the reads below go up to byte 50.
  ASSERT_EQ(b.size(), 51u);
  EXPECT_EQ(std::memcmp(b.data(), magic, 8), 0);
  EXPECT_EQ(le_at(b, 8, 4), 1u);
  EXPECT_EQ(le_at(b, 12, 4), 1u);
  EXPECT_EQ(le_at(b, 16, 4), 23u);
  EXPECT_EQ(le_at(b, 20, 4), 48000u);
  EXPECT_EQ(le_at(b, 24, 4), 0u);  // assets
  EXPECT_EQ(le_at(b, 28, 4), 0u);  // MPE routes
  EXPECT_EQ(b[32], 0);             // no budget
  EXPECT_EQ(b[33], 0);             // no replacement
  // Floats are stored as their bit patterns, so the comparison is exact.
  EXPECT_EQ(le_at(b, 34, 4), std::bit_cast<std::uint32_t>(0.5f));
  EXPECT_EQ(b[38], 0);  // a loop region that is not in force, no values
  EXPECT_EQ(le_at(b, 39, 8), 9u);
  EXPECT_EQ(le_at(b, 47, 4), 0u);
}

TEST(SceneEncoding, SchemaFollowsTransportAndBuses) {
  EngineSettings config;
  EngineBudgetSettings one_bus;
  one_bus.effect_buses.push_back(pass_through_bus());
  const SceneBuffer with_bus = encode(config, one_bus);
  EXPECT_EQ(le_at(with_bus, 8, 4), 2u);
  EXPECT_EQ(le_at(with_bus, 12, 4), 2u);
  // Without a transport the bus list follows the two flag bytes at 32 and 33: a length at 34, then
  // the text. In the empty scene the master gain stands at 34, so there the list is absent, not
  // written as empty.
  const std::size_t length = le_at(with_bus, 34, 4);
  // rfind with position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(text_from(with_bus, 38, length).rfind("{\"buses\":[{\"bus\":\"master\",\"graph\":{", 0), 0u);

  // The transport goes between the head and the asset count and takes bytes 24 to 34, which moves
  // the rest along by 11. The bus length therefore stands at 45 and no longer at 34. With a
  // transport the bus list is written even when it has no entries.
  config.transport = TransportUpdate{1.5, std::nullopt, 1};
  const SceneBuffer with_transport = encode(config);
  EXPECT_EQ(le_at(with_transport, 8, 4), 3u);
  EXPECT_EQ(with_transport[24], 1);
  EXPECT_EQ(le_at(with_transport, 25, 8), std::bit_cast<std::uint64_t>(1.5));
  EXPECT_EQ(with_transport[33], 0);  // no tempo
  EXPECT_EQ(with_transport[34], 1);  // the transport byte
  // Assets, routes, budget and replacement, then the empty bus list.
  EXPECT_EQ(le_at(with_transport, 45, 4), 12u);
  EXPECT_EQ(text_from(with_transport, 49, 12), "{\"buses\":[]}");
}

TEST(SceneVersion, ChoiceAndPatchSchema) {
  struct Case {
    std::vector<std::uint32_t> schemas;
    bool moment_limit;
    std::uint32_t version;
  };
  // The highest patch schema decides: {5, 40} gives 35, as 40 alone would. Schemas 29 and 30 share
  // version 25, because that version carries schema 30. A moment limit raises the result to at
  // least 28, so schema 28 goes from 24 to 28 while schema 46 stays at 41. Schema 47 lies above
  // the highest one carried and gives 28.
  const Case cases[] = {
      {{}, false, 23},     {{5}, false, 23},      {{27}, false, 23},  {{28}, false, 24}, {{29}, false, 25},
      {{30}, false, 25},   {{31}, false, 26},     {{46}, false, 41},  {{47}, false, 28}, {{5, 40}, false, 35},
      {{}, true, 28},      {{46}, true, 41},      {{28}, true, 28},
  };
  for (const Case& c : cases) {
    EngineSettings config;
    for (const std::uint32_t schema : c.schemas) config.tracks.push_back(modular_track(patch_of_schema(schema)));
    // A default track is not modular and has no patch, so it must leave the choice unchanged. It
    // also keeps the first case from being a scene without tracks.
    config.tracks.push_back(TrackSettings{});
    EngineBudgetSettings settings;
    if (c.moment_limit) {
      settings.budget.emplace();
      settings.budget->limits[static_cast<std::size_t>(GraphWorkDimension::MomentComponentLimit)] = 4;
    }
    EXPECT_EQ(scene_codec::choose_version(config, settings), c.version) << c.version;
  }
  // The step from version to schema is 4 up to version 24 and 5 from 25 on, as the pairs 24 to 28
  // and 25 to 30 show. Versions 9 and 42 lie just outside the range and give 0.
  EXPECT_EQ(scene_codec::patch_schema(10), 14u);
  EXPECT_EQ(scene_codec::patch_schema(24), 28u);
  EXPECT_EQ(scene_codec::patch_schema(25), 30u);
  EXPECT_EQ(scene_codec::patch_schema(41), 46u);
  EXPECT_EQ(scene_codec::patch_schema(9), 0u);
  EXPECT_EQ(scene_codec::patch_schema(42), 0u);
}

TEST(SceneEncoding, MomentLimitsComeLastFromVersion28) {
  EngineBudgetSettings settings;
  settings.budget.emplace();
  // Two limits with different values, one in the moment group and one after it, so the order of
  // the groups can be told from the bytes.
  settings.budget->limits[static_cast<std::size_t>(GraphWorkDimension::MomentSteps)] = 7;
  settings.budget->limits[static_cast<std::size_t>(GraphWorkDimension::NoiseSteps)] = 3;
  const EngineSettings config;
  ASSERT_EQ(scene_codec::choose_version(config, settings), 28u);
  const SceneBuffer b = encode(config, settings, 28);
  ASSERT_EQ(b[32], 1);
  // Positions 0..7 and 11..17 absent, 18 (noise) present, then 8 present
  // and 9, 10 absent.
  std::size_t at = 33;
  // Each limit is a presence byte, followed by 8 bytes of value when present. Eight absent limits
  // before the moment group and seven after it give the 15 zero bytes from 33 to 47. The noise
  // limit then starts at 48, the moment steps at 57, and the replacement flag lands on 68.
  for (int i = 0; i < 15; ++i) EXPECT_EQ(b[at++], 0) << i;
  EXPECT_EQ(b[at], 1);
  EXPECT_EQ(le_at(b, at + 1, 8), 3u);
  at += 9;
  EXPECT_EQ(b[at], 1);
  EXPECT_EQ(le_at(b, at + 1, 8), 7u);
  at += 9;
  EXPECT_EQ(b[at++], 0);
  EXPECT_EQ(b[at++], 0);
  EXPECT_EQ(b[at], 0);  // no replacement

  const char* unsupported = "unsupported scene schema or engine/work-model contract";
  // Version 27 cannot hold the moment limit and is refused, not written without it. Versions 9 and
  // 42 fail even for an empty scene.
  EXPECT_EQ(error_text(encode_scene(48000, config, settings, 27)), unsupported);
  EXPECT_EQ(error_text(encode_scene(48000, config, {}, 9)), unsupported);
  EXPECT_EQ(error_text(encode_scene(48000, config, {}, 42)), unsupported);
}

TEST(SceneEncoding, CapabilitiesFollowThePatchSchemaOfTheVersion) {
  // The comb node is what the older version lacks: version 22 is refused while 23, which carries
  // schema 27, has the capability.
  PatchBuilder builder(27);
  builder.node(1, node_kind::comb_resonator(20, CombMode::Feedback)).output(1);
  EngineSettings config;
  config.tracks.push_back(modular_track(builder.build()));
  EXPECT_EQ(error_text(encode_scene(48000, config, {}, 22)), "unsupported scene schema or engine/work-model contract");
  EXPECT_TRUE(scene_codec::check_capabilities(23, config));

  // Binary64 targets need schema 41 (version 36).
  PatchBuilder wide(46);
  // The patch says schema 46, yet version 36 passes with its schema 41. The capability check thus
  // goes by the features a patch uses, not by the schema number it states.
  wide.precision(PrecisionLaw::Binary64, PrecisionLaw::Binary64, PrecisionLaw::Binary64, PrecisionLaw::LegacyF32);
  EngineSettings wide_config;
  wide_config.tracks.push_back(modular_track(wide.build()));
  EXPECT_FALSE(scene_codec::check_capabilities(35, wide_config));
  EXPECT_TRUE(scene_codec::check_capabilities(36, wide_config));
}

TEST(SceneEncoding, ModularBody) {
  EngineSettings config;
  config.tracks.push_back(modular_track(patch_of_schema(5)));
  const SceneBuffer b = encode(config);
  // Head, empty tables and settings (51 bytes with the track count), then
  // kind 0, the identity and the JSON length.
  ASSERT_GT(b.size(), 51u + 13u);
  // The kind is at 51, the identity at 52 to 59, the length at 60 to 63, and the text starts at
  // 64.
  EXPECT_EQ(b[51], 0);
  EXPECT_EQ(le_at(b, 52, 8), 77u);
  const std::size_t length = le_at(b, 60, 4);
  const std::string json = text_from(b, 64, length);
  // The patch was built with schema 5 but is written with 27, the schema of version 23. Unlike the
  // bus list, this JSON is indented.
  EXPECT_EQ(json.rfind("{\n  \"schema_version\": 27,\n  \"name\": \"m\",", 0), 0u) << json;
  // The stored length ends exactly at the closing brace, with no newline after it.
  EXPECT_EQ(json.back(), '}');

  // From version 24 on, a patch newer than the version's schema is refused.
  EngineSettings newer;
  // Version 24 carries schema 28 and version 25 carries 30, so a patch of schema 29 falls between
  // them.
  newer.tracks.push_back(modular_track(patch_of_schema(29)));
  EXPECT_EQ(error_text(encode_scene(48000, newer, {}, 24)), "unsupported scene schema or engine/work-model contract");
  EXPECT_TRUE(encode_scene(48000, newer, {}, 25));
}

TEST(SceneEncoding, WavetableMixtureNeedsTheDefaultFloatEnvironment) {
  PatchBuilder builder(46);
  builder.node(1, node_kind::wavetable(WavetableId{1})).output(1);
  // last_node refers to the node just added, so this has to come before another node is built.
  builder.last_node().phase_source_law = PhaseSourceLaw::Moment20;
  builder.patch().wavetables.push_back(PatchWavetable{WavetableId{1}, {std::vector<float>(64, 0.0f)}});
  EngineSettings config;
  config.tracks.push_back(modular_track(builder.build()));

  // The control register belongs to the thread and would affect later tests. The result is kept in
  // a variable and the register restored before the first expectation, so the checks run under the
  // normal setting.
  const unsigned saved = _mm_getcsr();
  _mm_setcsr(saved | 0x8000);  // flush-to-zero
  const auto refused = encode_scene(48000, config, {}, 41);
  _mm_setcsr(saved);
  EXPECT_EQ(error_text(refused), "invalid scene description: wavetable mixture preparation: UnsupportedArithmetic");
  // This asks only that the arithmetic error is gone. It does not require the scene to encode.
  EXPECT_NE(error_text(encode_scene(48000, config, {}, 41)), error_text(refused));
}

TEST(SceneEncoding, ProgramKindsIdentitiesAndBodies) {
  struct Case {
    InstrumentBuildRequest::Settings settings;
    std::uint8_t kind;
    std::size_t body;
  };
  // Each row has the kind byte and the size of the settings body. For the first row the whole
  // scene is 51 + 9 + 96 + 4 + 1 + 4 = 165 bytes.
  const Case cases[] = {
      {SubtractiveSettings{}, 1, 96}, {AdditiveSettings{}, 2, 37},  {FmSettings{}, 3, 137},
      {PluckSettings{}, 4, 20},       {PianoBuild{}, 6, 29},        {GuitarSynthSettings{}, 7, 44},
      {GuitarConfig{}, 8, 47},
  };
  for (const Case& c : cases) {
    EngineSettings config;
    config.tracks.push_back(track_of(c.settings, 5));
    const SceneBuffer b = encode(config);
    // Kind, identity, body, gain, notes presence and an empty note list.
    ASSERT_EQ(b.size(), 51u + 9u + c.body + 4u + 1u + 4u) << int(c.kind);
    EXPECT_EQ(b[51], c.kind);
    // Kind 8 is written with identity 1 although the track was given 5. The other kinds here keep
    // the identity they were given.
    EXPECT_EQ(le_at(b, 52, 8), c.kind == 8 ? 1u : 5u);
    if (c.kind == 6) EXPECT_EQ(b[51 + 9 + 28], 0);  // no layer list after the seven words
  }
}

std::shared_ptr<sample::SampleAsset> recording(std::vector<float> left) {
  auto asset = std::make_shared<sample::SampleAsset>();
  asset->sample_rate = 44100;
  asset->left = std::move(left);
  return asset;
}

TEST(SceneEncoding, SamplersOfEqualContentShareOneAsset) {
  EngineSettings config;
  // The two recordings are separate objects with the same samples, so sharing has to be found by
  // content and not by pointer.
  config.tracks.push_back(track_of(SamplerBuild{SamplerSettings{}, recording({0.5f, 0.25f})}));
  config.tracks.push_back(track_of(SamplerBuild{SamplerSettings{}, recording({0.5f, 0.25f})}));
  const SceneBuffer b = encode(config);
  EXPECT_EQ(le_at(b, 24, 4), 1u);
  // Entry: identity, rate, frame count, two samples.
  const std::size_t settings_at = 28 + 32 + 4 + 8 + 8;
  const std::size_t track_start = settings_at + 23;  // routes, flags, gain, mode, voice limit, track count
  // Kind, identity, settings, asset index, gain, notes flag and note count, 56 bytes in all. The
  // index is at 1 + 8 + 34 = 43 within a track, and both tracks must hold 0 there.
  const std::size_t track_bytes = 1 + 8 + 34 + 4 + 4 + 1 + 4;
  EXPECT_EQ(b.size(), track_start + 2 * track_bytes);
  EXPECT_EQ(le_at(b, track_start + 43, 4), 0u);
  EXPECT_EQ(le_at(b, track_start + track_bytes + 43, 4), 0u);

  EngineSettings missing;
  missing.tracks.push_back(track_of(SamplerBuild{SamplerSettings{}, nullptr}));
  EXPECT_EQ(error_text(encode_scene(48000, missing, {}, 23)),
            "invalid scene description: sampler program without a recording");
}

TEST(SceneEncoding, PianoZonesAreWrittenWithTheirAssets) {
  std::vector<PianoZone> zones{{recording({0.1f}), 3.0f, 0.5f, 60}, {recording({0.2f}), -1.0f, 1.0f, 72}};
  // The map has one zone number for each pair of key and step, at key * 128 + step. It starts with
  // zone 0 everywhere, and the loops give zone 1 the keys 64 to 100 at steps 80 to 127.
  std::vector<std::uint16_t> map(PianoBank::kLayerEntries, 0);
  for (std::size_t key = 64; key <= 100; ++key) {
    for (std::size_t step = 80; step < 128; ++step) map[key * 128 + step] = 1;
  }
  auto bank = PianoBank::create(std::move(zones), std::move(map));
  ASSERT_TRUE(bank);
  EngineSettings config;
  config.tracks.push_back(track_of(PianoBuild{PianoSettings{}, *bank}));
  const SceneBuffer b = encode(config);
  EXPECT_EQ(le_at(b, 24, 4), 2u);
  // Two assets of one sample each make a table of 100 bytes. The body offset is then 24 + 100 + 23
  // + 9 + 28 = 184, where the flag for the layer list stands.
  const std::size_t table = 4 + 2 * (32 + 4 + 8 + 4);
  const std::size_t body = 24 + table + 23 + 9 + 28;
  ASSERT_EQ(b[body], 1);
  EXPECT_EQ(le_at(b, body + 1, 4), 2u);
  // The flag and the count take 5 bytes and each zone 17: an asset index, five single bytes and
  // two floats. The second zone therefore starts at 206.
  const std::size_t second = body + 5 + 17;
  EXPECT_EQ(le_at(b, second, 4), 1u);
  // The first byte is the zone's own 72. The other four are the lowest and highest key and step,
  // which the encoder has to recover from the map because the zone itself does not hold them.
  const std::uint8_t expected[5] = {72, 64, 100, 80, 127};
  EXPECT_EQ(std::memcmp(&b[second + 4], expected, 5), 0);
  EXPECT_EQ(le_at(b, second + 9, 4), std::bit_cast<std::uint32_t>(-1.0f));
  EXPECT_EQ(le_at(b, second + 13, 4), std::bit_cast<std::uint32_t>(1.0f));
}

TEST(SceneEncoding, NoteListsAndTheirRecords) {
  EngineSettings config;
  config.tracks.push_back(TrackSettings{});
  config.tracks.push_back(TrackSettings{});
  // A track without notes is not the same as one with an empty list: it writes a single 0 byte and
  // no count, so the next track starts 4 bytes earlier.
  config.tracks[1].has_notes = false;
  config.tracks.push_back(TrackSettings{});
  config.tracks[2].sequence.notes.push_back(SequencerNote{10, 20, -3.0f, 0.5f, 64});
  const SceneBuffer b = encode(config);
  // A default track has 9 bytes of kind and identity, a body of 47 and a gain of 4, which puts its
  // notes flag at 111. The second flag is then at 176 and the third at 237.
  const std::size_t first = 51 + 9 + 47 + 4;
  EXPECT_EQ(b[first], 1);
  EXPECT_EQ(le_at(b, first + 1, 4), 0u);
  const std::size_t second = first + 5 + 9 + 47 + 4;
  EXPECT_EQ(b[second], 0);
  const std::size_t third = second + 1 + 9 + 47 + 4;
  EXPECT_EQ(b[third], 1);
  EXPECT_EQ(le_at(b, third + 1, 4), 1u);
  const std::size_t note = third + 5;
  EXPECT_EQ(b.size(), note + 25);
  EXPECT_EQ(le_at(b, note, 8), 10u);
  EXPECT_EQ(le_at(b, note + 8, 8), 20u);
  // The byte comes before the two floats, although it is the last member in the initialiser. A
  // note takes 8 + 8 + 1 + 4 + 4 = 25 bytes.
  EXPECT_EQ(b[note + 16], 64);
  EXPECT_EQ(le_at(b, note + 17, 4), std::bit_cast<std::uint32_t>(-3.0f));
  EXPECT_EQ(le_at(b, note + 21, 4), std::bit_cast<std::uint32_t>(0.5f));
}

TEST(SceneEncoding, TrackAndNoteLimits) {
  const char* limit = "scene exceeds its bounded document/assets/notes limit";
  EngineSettings config;
  // The limit is inclusive: 256 tracks pass and 257 fail.
  config.tracks.resize(256);
  EXPECT_TRUE(encode_scene(48000, config, {}, 23));
  config.tracks.resize(257);
  EXPECT_EQ(error_text(encode_scene(48000, config, {}, 23)), limit);

  // A million notes in total encode wherever they lie; one more fails.
  const auto with_notes = [](std::vector<std::size_t> counts) {
    EngineSettings notes;
    for (const std::size_t count : counts) {
      TrackSettings track;
      track.sequence.notes.assign(count, SequencerNote{});
      notes.tracks.push_back(std::move(track));
    }
    return notes;
  };
  EXPECT_TRUE(encode_scene(48000, with_notes({1000000}), {}, 23));
  EXPECT_EQ(error_text(encode_scene(48000, with_notes({1000001}), {}, 23)), limit);
  // No single track here is over the limit, but the sum is 1000001, so the count has to run across
  // tracks. The leading empty track must not disturb it.
  EXPECT_EQ(error_text(encode_scene(48000, with_notes({0, 999999, 2}), {}, 23)), limit);
  EXPECT_EQ(error_text(encode_scene(48000, with_notes({500000, 500001}), {}, 23)), limit);
}

}  // namespace
}  // namespace synth
