/*
 * Tests the path from output settings to a built engine. A preflight checks the options and the
 * engine configuration, its resolved form also checks that recordings and patches were admitted to
 * the given resource pool, the build functions make the engine, and stage_output packs the inputs
 * together. Refusals come back as text, which the tests compare in full. Admission goes by
 * identity, which several helpers write into assets by hand instead of going through a pool.
 */
#include "synth/output/output_engine.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "synth/instruments/piano/layers.hpp"
#include "synth/modular/patch/patch.hpp"
#include "synth/modular/program/builder.hpp"
#include "synth/modular/program/compiled_patch.hpp"
#include "synth/output/replacement_recording_error.hpp"
#include "synth/output/source.hpp"
#include "synth_test/guitar_tracks.hpp"

namespace synth::output {
namespace {

// The settings every live output of the audio session uses.
EngineOutputSettings session_settings() {
  EngineOutputSettings settings;
  settings.replacement = ReplacementSettings{.tail_capacity = 8, .latency_reservation = 32.0f};
  settings.source_programs = SourceCallbackLimits{.block_frames = 16384, .event_budget = 256, .loop_transitions = 64};
  return settings;
}

EngineSettings six_strings() { return synth_test::guitar_string_tracks(synth_test::kStandardOpenKeys); }

// Turns success into the word "passes", so that accepted and refused settings fit one table with a
// single text column.
std::string preflight_text(const EngineOutputSettings& settings, const EngineSettings& config = six_strings()) {
  const auto result = output_engine::preflight(settings, config);
  return result ? "passes" : result.error();
}

TEST(OutputPreflight, ChecksEachOptionInOrder) {
  const std::string exhausted = "replacement snapshot capacity or byte budget is exhausted";
  const std::string capacity = "recording capacity exceeds16384 commands";
  struct Case {
    const char* what;
    std::function<void(EngineOutputSettings&)> change;
    std::string text;
  };
  // Where a row breaks more than one rule, its text shows which check comes first. The row
  // "structural command capacity" sets no command recording, yet it reports the capacity, so that
  // size is tested before the dependency. The session's event budget of 256 is itself the upper
  // limit, which is why 257 is refused.
  const std::vector<Case> cases = {
      {"session", [](EngineOutputSettings&) {}, "passes"},
      {"programs without replacement", [](auto& s) { s.replacement.reset(); },
       "source programs require track replacements"},
      {"zero limit first",
       [](auto& s) {
         // Both changes are errors on their own; the limits are reported, so they are checked
         // before the need for replacement.
         s.replacement.reset();
         s.source_programs->loop_transitions = 0;
       },
       "invalid source-program callback limits"},
      {"event budget 257", [](auto& s) { s.source_programs->event_budget = 257; },
       "invalid source-program callback limits"},
      {"block frames 2^20 + 1", [](auto& s) { s.source_programs->block_frames = 1'048'577; },
       "invalid source-program callback limits"},
      {"no packets", [](auto& s) { s.observation = ObservationSettings{0, 1000}; },
       "observation policy requires 1..=64 packets and 1..=1000000 interval microseconds"},
      {"long interval", [](auto& s) { s.observation = ObservationSettings{64, 1'000'001}; },
       "observation policy requires 1..=64 packets and 1..=1000000 interval microseconds"},
      {"observation before render-ahead",
       [](auto& s) {
         // 65 packets and 0 block frames are both out of range, and the observation's text wins.
         s.observation = ObservationSettings{65, 1};
         s.render_ahead = pcm::RenderAheadMode::ahead(0, 4);
       },
       "observation policy requires 1..=64 packets and 1..=1000000 interval microseconds"},
      {"zero block frames", [](auto& s) { s.render_ahead = pcm::RenderAheadMode::ahead(0, 4); },
       "render-ahead requires 1..=4096 block frames and 2..=16 ahead blocks"},
      {"17 ahead blocks", [](auto& s) { s.render_ahead = pcm::RenderAheadMode::ahead(256, 17); },
       "render-ahead requires 1..=4096 block frames and 2..=16 ahead blocks"},
      {"voice workers",
       [](auto& s) {
         s.render_ahead = pcm::RenderAheadMode::ahead(256, 4);
         s.render_ahead.voice_workers = 2;
       },
       "render-ahead voice workers require offline-parallel"},
      {"largest structural recording",
       [](auto& s) {
         // Each size sits at its maximum, 268'435'456 bytes being 2^28. Later rows go one above a
         // limit or down to zero.
         s.command_recording = CommandRecordingSettings{16384};
         s.structural_recording = StructuralRecordingSettings{1'000'000, 268'435'456, 16384};
       },
       "passes"},
      {"snapshot capacity above range",
       [](auto& s) {
         s.command_recording = CommandRecordingSettings{16};
         s.structural_recording = StructuralRecordingSettings{1'000'001, 1024, 16};
       },
       exhausted},
      {"zero snapshot capacity",
       [](auto& s) {
         // Unlike CommandRecording::create, which reads 0 as its default, a snapshot capacity of 0
         // is refused.
         s.command_recording = CommandRecordingSettings{16};
         s.structural_recording = StructuralRecordingSettings{0, 1024, 16};
       },
       exhausted},
      {"byte budget above range",
       [](auto& s) {
         s.command_recording = CommandRecordingSettings{16};
         s.structural_recording = StructuralRecordingSettings{1, 268'435'457, 16};
       },
       exhausted},
      {"structural command capacity",
       [](auto& s) { s.structural_recording = StructuralRecordingSettings{1, 1, 16385}; }, capacity},
      {"structural without command recording",
       [](auto& s) { s.structural_recording = StructuralRecordingSettings{1, 1, 16}; },
       "structural recording requires command recording and track replacements"},
      {"structural without replacement",
       [](auto& s) {
         // Source programs go too, since they need replacement themselves and their own text could
         // be reported instead.
         s.source_programs.reset();
         s.replacement.reset();
         s.command_recording = CommandRecordingSettings{16};
         s.structural_recording = StructuralRecordingSettings{1, 1, 16};
       },
       "structural recording requires command recording and track replacements"},
      {"command recording 16384", [](auto& s) { s.command_recording = CommandRecordingSettings{16384}; }, "passes"},
      {"command recording 16385", [](auto& s) { s.command_recording = CommandRecordingSettings{16385}; }, capacity},
      {"zero frame-clock bound",
       [](auto& s) { s.frame_clock = pcm::FrameClockBounds{{0, 0}, {1, 0}}; },
       std::string(pcm::display_text(pcm::FrameClockError::InvalidBounds))},
      {"bad replacement settings last",
       [](auto& s) { s.replacement->tail_capacity = 65; },
       "invalid replacement latency reservation or tail capacity"},
  };
  for (const Case& c : cases) {
    // Built anew for each row, so a row states only its difference from settings that pass, and no
    // change carries over.
    EngineOutputSettings settings = session_settings();
    c.change(settings);
    EXPECT_EQ(preflight_text(settings), c.text) << c.what;
  }
}

TEST(OutputPreflight, RefusesAnEngineConfigurationWithTheSetUpText) {
  EngineSettings config = six_strings();
  // A tempo of 0 lies just outside the open end of (0, 1000000]. The session settings pass on
  // their own, so the refusal comes from the engine configuration.
  config.transport = TransportUpdate{std::nullopt, 0.0, 0};
  EXPECT_EQ(preflight_text(session_settings(), config),
            "invalid musical time: tempo must be finite and in (0, 1000000] BPM");
}

TEST(OutputPreflight, BudgetSettingsCopyTheArrays) {
  EngineOutputSettings settings = session_settings();
  settings.mpe_routes = {{7, 7, 0, 0, 1}};
  settings.budget = GraphWorkBudget{};
  const EngineBudgetSettings budget = settings.to_budget_settings();
  // Emptying the source after the copy shows that the budget settings keep their own routes and
  // don't look back into the output settings.
  settings.mpe_routes.clear();
  ASSERT_EQ(budget.mpe_routes.size(), 1u);
  EXPECT_EQ(budget.mpe_routes[0].input, 0);
  EXPECT_TRUE(budget.budget.has_value());
  ASSERT_TRUE(budget.replacement.has_value());
  EXPECT_EQ(budget.replacement->tail_capacity, 8u);
}

// The identity is written straight into the asset, so a case can claim admission to the resolver,
// to another pool or, with 0, to none.
sample::SharedSampleAsset recording(std::uint64_t admission_identity) {
  auto asset = std::make_shared<sample::SampleAsset>();
  asset->left.assign(64, 0.25f);
  asset->right.assign(64, 0.25f);
  asset->sample_rate = 48000;
  asset->admission_identity = admission_identity;
  return asset;
}

// The added track comes seventh, after six strings that pass, so the check must reach the end of
// the track list.
EngineSettings with_track(InstrumentBuildRequest request) {
  EngineSettings config = six_strings();
  config.tracks.push_back(TrackSettings{std::move(request), {}, 1.0f});
  return config;
}

InstrumentBuildRequest piano_over(std::vector<sample::SharedSampleAsset> zones) {
  std::vector<PianoZone> bank_zones;
  for (auto& zone : zones) bank_zones.push_back(PianoZone{std::move(zone)});
  // The entries stay 0 however many zones are given; a bank whose second zone is unadmitted must
  // be refused all the same.
  std::vector<std::uint16_t> layer_map(PianoBank::kLayerEntries, 0);
  auto bank = PianoBank::create(std::move(bank_zones), std::move(layer_map));
  EXPECT_TRUE(bank.has_value());
  return {PianoBuild{PianoSettings{}, *bank}};
}

// A modular track whose document is a sine into the output; `compiled`,
// when set, is its prepared form with one installed sample of
// `sample_source` and the two preparation identities.
InstrumentBuildRequest modular_request(bool compiled, std::uint64_t sample_source = 0,
                                       std::uint64_t compiled_admission = 0, std::uint64_t document_admission = 0) {
  PatchBuilder document;
  document.node(1, node_kind::oscillator(Waveform::Sine)).node(2, node_kind::plain(NodeType::Output));
  document.cable({1, 0}, {2, 0}).cable({1, 0}, {2, 1}).output(2);
  ModularBuild build{std::make_shared<const ModularPatch>(document.build())};
  if (compiled) {
    // Written by hand and not compiled from the document above: it holds a constant where the
    // document has an oscillator. That is enough here, because the preflight accepts it on its
    // identities without matching the two graphs.
    ProgramBuilder program;
    program.node(1, NodeKind{NodeType::Constant}).node(2, NodeKind{NodeType::Output}).output(2);
    program.sample(CompiledSample{SampleId{1}, nullptr, sample_source, nullptr});
    build.compiled = std::make_shared<const CompiledPatch>(program.build());
    build.compiled_admission = compiled_admission;
    build.document_admission = document_admission;
  }
  return {build};
}

TEST(OutputPreflight, ResolvedChecksRecordingsAgainstTheResolver) {
  // The two pools have equal limits and differ in identity, so only the identity can tell whose
  // recording it is.
  const dsp::ResourcePool resolver(dsp::ResourceLimits{1 << 20, 64});
  const dsp::ResourcePool other(dsp::ResourceLimits{1 << 20, 64});
  const std::uint64_t own = resolver.identity();
  ASSERT_NE(own, 0u);
  ASSERT_NE(own, other.identity());
  const std::string unadmitted = "prepared source payloads have not been admitted to this resource pool";
  struct Case {
    const char* what;
    EngineSettings config;
    std::string text;
  };
  std::vector<Case> cases;
  cases.push_back({"strings only", six_strings(), "passes"});
  cases.push_back({"admitted sampler", with_track({SamplerBuild{{}, recording(own)}}), "passes"});
  cases.push_back({"sampler never admitted", with_track({SamplerBuild{{}, recording(0)}}), unadmitted});
  cases.push_back({"sampler of another pool", with_track({SamplerBuild{{}, recording(other.identity())}}), unadmitted});
  // Without a bank there are no recordings, so there is nothing whose admission could be missing.
  cases.push_back({"piano without bank", with_track({PianoBuild{}}), "passes"});
  cases.push_back({"admitted piano", with_track(piano_over({recording(own), recording(own)})), "passes"});
  cases.push_back({"piano with one zone unadmitted", with_track(piano_over({recording(own), recording(0)})),
                   unadmitted});
  const std::string unprepared = "compiled patch and document have not been admitted to this resource pool";
  // The identities go in as sample, compiled patch, document. All three are right here; the rows
  // below spoil one each, apart from the patch that has no compiled form. A wrong sample gives the
  // recordings' text, a wrong preparation the patch's text.
  cases.push_back({"admitted modular patch", with_track(modular_request(true, own, own, own)), "passes"});
  cases.push_back({"modular patch never prepared", with_track(modular_request(false)), unprepared});
  cases.push_back({"modular asset of another pool", with_track(modular_request(true, other.identity(), own, own)),
                   unadmitted});
  cases.push_back({"modular document never admitted", with_track(modular_request(true, own, own, 0)), unprepared});
  cases.push_back({"modular patch of another pool", with_track(modular_request(true, own, other.identity(), own)),
                   unprepared});
  for (const Case& c : cases) {
    const auto result = output_engine::preflight_resolved(session_settings(), c.config, resolver);
    EXPECT_EQ(result ? "passes" : result.error(), c.text) << c.what;
  }
}

// A sine into the output, beside a sample player whose recording makes the
// compiled patch carry an installed asset.
ModularBuild sine_with_a_sample() {
  PatchBuilder document;
  document.node(1, node_kind::oscillator(Waveform::Sine)).node(2, node_kind::plain(NodeType::Output));
  // No cable leads from the sample player, so what sounds is the sine alone; the node is there to
  // make the patch refer to sample 1.
  document.node(3, node_kind::sample_player(SampleId{1}));
  document.cable({1, 0}, {2, 0}).cable({1, 0}, {2, 1}).output(2);
  ModularPatch patch = document.build();
  PatchSample recording;
  recording.id = SampleId{1};
  recording.pcm.assign(64, 0.25f);
  patch.samples.push_back(std::move(recording));
  return ModularBuild{std::make_shared<const ModularPatch>(std::move(patch))};
}

TEST(OutputBuild, AModularTrackPreparedForTheResolverBuildsAndSounds) {
  // This pool has to carry a whole engine build, the other just one prepared patch, hence the much
  // larger limits here.
  const dsp::ResourcePool resolver(dsp::ResourceLimits{std::uint64_t{1} << 32, 1u << 16});
  const dsp::ResourcePool other(dsp::ResourceLimits{1 << 20, 64});
  const auto one_track = [](ModularBuild build) {
    EngineSettings config;
    config.tracks.push_back(TrackSettings{{std::move(build)}, {}, 1.0f});
    return config;
  };
  // A patch straight from its document has no compiled form, and build_resolved refuses it instead
  // of preparing it on the spot.
  const auto unprepared =
      output_engine::build_resolved(session_settings(), 48000.0f, one_track(sine_with_a_sample()), resolver);
  ASSERT_FALSE(unprepared);
  EXPECT_EQ(unprepared.error(), "compiled patch and document have not been admitted to this resource pool");

  // Prepared for another pool, its assets and preparation are that pool's.
  const auto elsewhere = factory::prepare_for_pool(sine_with_a_sample(), other);
  ASSERT_TRUE(elsewhere);
  // Sample and preparation both belong to the wrong pool here. The text is the one for payloads,
  // so those are checked before the preparation.
  const auto refused = output_engine::build_resolved(session_settings(), 48000.0f, one_track(*elsewhere), resolver);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "prepared source payloads have not been admitted to this resource pool");

  const auto prepared = factory::prepare_for_pool(sine_with_a_sample(), resolver);
  ASSERT_TRUE(prepared);
  // The compiled patch must carry its sample, or the payload check would have nothing to look at.
  ASSERT_EQ(prepared->compiled->samples.size(), 1u);
  auto engine = output_engine::build_resolved(session_settings(), 48000.0f, one_track(*prepared), resolver);
  ASSERT_TRUE(engine) << engine.error();
  // Preparation and build have charged the resolver, so its account is no longer zero.
  EXPECT_NE(resolver.retained(), dsp::StorageSize{});
  // The note is dispatched before the block, so the 256 frames rendered next must already contain
  // the sine.
  ASSERT_TRUE(engine->dispatch_track_command(0, TrackCommand::note_on(69, 0.0f, 0.8f)));
  std::vector<float> left(256), right(256);
  StagedBlockRecord staged;
  engine->process_block_checked(left, right, {}, staged);
  EXPECT_TRUE(std::any_of(left.begin(), left.end(), [](float v) { return v != 0.0f; }));
}

TEST(OutputBuild, PreparationForAPoolWithoutAnAccountAdmitsNothing) {
  dsp::ResourcePool pool(dsp::ResourceLimits{1 << 20, 64});
  // The move leaves the account with kept and an empty handle in pool. That handle is then used on
  // purpose: preparing for it must fail, as there is no account to admit the patch to.
  const dsp::ResourcePool kept = std::move(pool);
  const auto prepared = factory::prepare_for_pool(sine_with_a_sample(), pool);
  ASSERT_FALSE(prepared);
  EXPECT_EQ(display_text(prepared.error()), "compiled patch and document have not been admitted to this resource pool");
}

TEST(OutputPreflight, ResolvedRunsThePlainPreflightFirst) {
  const dsp::ResourcePool resolver(dsp::ResourceLimits{1 << 20, 64});
  EngineOutputSettings settings = session_settings();
  // Two errors at once, since the sampler below was never admitted either. The settings' text
  // comes back, so the admission check has not been reached.
  settings.replacement.reset();
  const auto result = output_engine::preflight_resolved(settings, with_track({SamplerBuild{{}, recording(0)}}), resolver);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "source programs require track replacements");
}

TEST(OutputBuild, BuildsTheSessionEngineWithReplacement) {
  auto engine = output_engine::build(session_settings(), 44100.0f, six_strings());
  ASSERT_TRUE(engine.has_value()) << engine.error();
  // 44100 differs from the 48000 used by the other builds here, which shows that the rate argument
  // reaches the engine.
  EXPECT_EQ(engine->sample_rate(), 44100.0f);
  EXPECT_TRUE(engine->replacement_enabled());
  EXPECT_EQ(engine->tracks().size(), 6u);
}

TEST(OutputBuild, ReturnsTheSetUpRefusalAsText) {
  EngineOutputSettings settings = session_settings();
  // The session's 32 is accepted, this is not. A tail capacity of 65 gives the same text in the
  // preflight table, so the text doesn't tell which of the two was wrong.
  settings.replacement->latency_reservation = 65536.5f;
  const auto engine = output_engine::build(settings, 48000.0f, six_strings());
  ASSERT_FALSE(engine);
  EXPECT_EQ(engine.error(), "invalid replacement latency reservation or tail capacity");
}

TEST(OutputBuild, ResolvedRefusesAnUnadmittedSamplerEvenAgainstIdentityZero) {
  dsp::ResourcePool pool(dsp::ResourceLimits{1 << 20, 64});
  // The recording's 0 would equal the identity of the handle left behind, so a bare comparison
  // would accept a recording that no pool admitted. An identity of 0 therefore has to count as not
  // admitted.
  const dsp::ResourcePool emptied = std::move(pool);
  ASSERT_EQ(pool.identity(), 0u);  // a handle without an account has identity 0, like the recording
  const auto engine =
      output_engine::build_resolved(session_settings(), 48000.0f, with_track({SamplerBuild{{}, recording(0)}}), pool);
  ASSERT_FALSE(engine);
  EXPECT_EQ(engine.error(), "prepared source payloads have not been admitted to this resource pool");
  // The account now held by emptied must not be charged by a build that was refused for the other
  // handle.
  EXPECT_EQ(emptied.retained(), dsp::StorageSize{});
}

TEST(StageOutput, RefusalDropsTheResolverAndReturnsTheText) {
  const dsp::ResourcePool resolver(dsp::ResourceLimits{1 << 20, 64});
  // The count covers this handle alone. A copy of the resolver kept after a refusal would leave 2
  // in the checks below.
  ASSERT_EQ(resolver.references(), 1u);
  EngineOutputSettings settings = session_settings();
  settings.observation = ObservationSettings{0, 1};
  const auto staged = source::stage_output(six_strings(), settings, 1024, resolver, false);
  ASSERT_FALSE(staged);
  EXPECT_EQ(staged.error(), "observation policy requires 1..=64 packets and 1..=1000000 interval microseconds");
  EXPECT_EQ(resolver.references(), 1u);

  // The first refusal comes from the settings, this one from the admission check, so both ways out
  // must release the resolver.
  const auto unadmitted = source::stage_output(with_track({SamplerBuild{{}, recording(0)}}), session_settings(), 1024,
                                               resolver, false);
  ASSERT_FALSE(unadmitted);
  EXPECT_EQ(unadmitted.error(), "prepared source payloads have not been admitted to this resource pool");
  EXPECT_EQ(resolver.references(), 1u);
}

TEST(StageOutput, CarriesEverythingUnchanged) {
  const dsp::ResourcePool resolver(dsp::ResourceLimits{1 << 20, 64});
  EngineOutputSettings settings = session_settings();
  settings.command_recording = CommandRecordingSettings{512};
  settings.frame_clock = pcm::FrameClockBounds{{1, 0}, {2, 500}};
  settings.waveform = true;
  auto staged = source::stage_output(six_strings(), settings, 333, resolver, true);
  ASSERT_TRUE(staged.has_value()) << staged.error();
  EXPECT_EQ(staged->config.tracks.size(), 6u);
  EXPECT_EQ(staged->command_capacity, 333u);
  // The last argument of stage_output, true here and false in the refusals above, comes back as
  // the scene flag.
  EXPECT_TRUE(staged->scene);
  ASSERT_TRUE(staged->resolver.has_value());
  EXPECT_EQ(staged->resolver->identity(), resolver.identity());
  // The second reference is the one in staged: the resolver is shared, not moved, and the caller's
  // handle stays valid.
  EXPECT_EQ(resolver.references(), 2u);
  ASSERT_TRUE(staged->settings.source_programs.has_value());
  EXPECT_EQ(staged->settings.source_programs->block_frames, 16384u);
  EXPECT_EQ(staged->settings.source_programs->event_budget, 256u);
  EXPECT_EQ(staged->settings.source_programs->loop_transitions, 64u);
  EXPECT_EQ(staged->settings.command_recording, settings.command_recording);
  EXPECT_EQ(staged->settings.frame_clock->second.nanos, 500u);
  EXPECT_EQ(staged->settings.replacement->latency_reservation, 32.0f);
  EXPECT_TRUE(staged->settings.waveform);
  // Nothing above set this switch, and staging must not turn it on by itself.
  EXPECT_FALSE(staged->settings.prepare_replacement);
}

TEST(ReplacementRecordingError, ShowsItsOwnAndNestedTexts) {
  struct Case {
    ReplacementRecordingError error;
    std::uint32_t code;
    std::string text;
  };
  // A code names a kind of failure, not a single error. from_recording gives the snapshot budget 0
  // and exhausted identities 1, while the other two recording errors here share 5 and differ only
  // in text, so code 5 can't be mapped to one message.
  const Case cases[] = {
      {ReplacementRecordingError::from_recording(dsp::RecordingError::SnapshotBudgetExhausted), 0,
       "replacement snapshot capacity or byte budget is exhausted"},
      {ReplacementRecordingError::from_recording(dsp::RecordingError::IdentitiesExhausted), 1,
       "replacement recording identities are exhausted"},
      {{ReplacementRecordingError::SampleRateMismatch{}}, 2,
       "replacement recording sample rate differs from the prepared engine"},
      {{SceneError::limit()}, 3, "scene exceeds its bounded document/assets/notes limit"},
      {{fx::EffectGraphError::sample_rate()}, 4, fx::display_text(fx::EffectGraphError::sample_rate())},
      {ReplacementRecordingError::from_recording(dsp::RecordingError::CapacityExceeded), 5,
       "recording capacity exceeds16384 commands"},
      {ReplacementRecordingError::from_recording(dsp::RecordingError::SampleRateOutOfRange), 5,
       std::string(dsp::display_text(dsp::RecordingError::SampleRateOutOfRange))},
      {{TrackReplacementError::track_missing(3)}, 6, "track 3 does not exist"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.error.code(), c.code) << c.text;
    // Nested errors show the inner text without a prefix, as "track 3 does not exist" does.
    EXPECT_EQ(display_text(c.error), c.text);
  }
}

}  // namespace
}  // namespace synth::output
