/*
 * Checks how engine settings are validated and how an engine is then built from them under a work
 * budget. The helpers make small settings objects, which go either to engine_setup::validate,
 * which builds no engine, or to SynthEngine::construct_with_budget, which returns an engine or an
 * error. The setup_text overloads turn both result types into one string, so a table of cases can
 * compare outcomes directly. Tests that pass a ResourcePool also watch its retained size, which
 * must return to zero once an engine is refused or destroyed. The last tests pin which refusals
 * are reported as admission errors.
 */
#include "synth/engine/budget.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "fx/node/kinds.hpp"
#include "synth/modular/patch/patch.hpp"

namespace synth {
namespace {

// This is 2 to the power 53. Up to this magnitude a double holds whole numbers without gaps, and
// the transport test uses it as the inclusive limit in both directions.
constexpr double kTwoTo53 = 9007199254740992.0;

std::string setup_text(const std::expected<void, EngineSetupError>& result) {
  // The error may be read only when the result holds no value, so the success test has to come
  // first.
  return result ? "passes" : display_text(result.error());
}
std::string setup_text(const std::expected<SynthEngine, EngineSetupError>& result) {
  return result ? "built" : display_text(result.error());
}

EngineSettings guitar_tracks(std::size_t count) {
  EngineSettings settings;
  settings.tracks.resize(count);  // the default build request is a guitar string
  return settings;
}

// An absent position or tempo stays nullopt rather than becoming zero, since a tempo of zero is
// refused while a missing one passes.
EngineSettings with_transport(std::optional<double> position, std::optional<double> tempo) {
  EngineSettings settings;
  settings.transport = TransportUpdate{position, tempo, 1};
  return settings;
}

// One modular track: a sine oscillator into the output at `quality`.
EngineSettings modular_track(PatchQuality quality = PatchQuality::X1) {
  PatchBuilder b;
  b.node(1, node_kind::oscillator(Waveform::Sine)).node(2, node_kind::plain(NodeType::Output));
  // Output 0 of the oscillator feeds both inputs of the output node, 0 and 1, so a single source
  // drives the two of them.
  b.cable({1, 0}, {2, 0}).cable({1, 0}, {2, 1}).output(2);
  // Quality has to be set before build() is called below, because that call produces the patch
  // that the track shares as const.
  b.patch().quality = quality;
  EngineSettings settings;
  settings.tracks.resize(1);
  settings.tracks[0].instrument.settings = ModularBuild{std::make_shared<const ModularPatch>(b.build())};
  return settings;
}

// A master bus whose graph only passes its input through.
fx::EffectBusGraph pass_through_bus(fx::EffectBus bus = fx::EffectBus::master()) {
  fx::EffectGraphDocument document{18, {{1, fx::EffectNodeKind::of(fx::EffectKind::input), {}, {}}}, 1};
  return {bus, std::move(document)};
}

TEST(EngineSetup, ValidatesTheTransportFirst) {
  struct Case {
    std::optional<double> position;
    std::optional<double> tempo;
    std::string text;
  };
  const std::string time = "invalid musical time: ";
  const Case cases[] = {
      {kTwoTo53, 120.0, "passes"},
      {-kTwoTo53, std::nullopt, "passes"},
      {std::nextafter(kTwoTo53, INFINITY), 120.0, time + "quarter-note position outside the supported finite range"},
      {NAN, 0.0, time + "quarter-note position outside the supported finite range"},
      {std::nullopt, 1000000.0, "passes"},
      {std::nullopt, 0.0, time + "tempo must be finite and in (0, 1000000] BPM"},
      {std::nullopt, INFINITY, time + "tempo must be finite and in (0, 1000000] BPM"},
      {std::nullopt, std::nextafter(1000000.0, INFINITY), time + "tempo must be finite and in (0, 1000000] BPM"},
  };
  EngineBudgetSettings budget;
  budget.budget = GraphWorkBudget{};  // the transport is checked before the tracks' models
  for (const Case& c : cases) {
    EXPECT_EQ(setup_text(engine_setup::validate(budget, with_transport(c.position, c.tempo))), c.text);
  }
}

// The first three settings objects each break two rules at once, and the expected error belongs to
// the earlier check. That pins the order: effect buses, then MPE routes, then the work budget,
// then the replacement settings. Reordering the checks changes which message a caller sees.
TEST(EngineSetup, ChecksBusesRoutesBudgetAndReplacementInOrder) {
  const EngineSettings six = guitar_tracks(6);
  EngineBudgetSettings bad_bus;
  // Six tracks have indices 0 to 5, so a bus for track 6 is the first one out of range.
  bad_bus.effect_buses.push_back(pass_through_bus(fx::EffectBus::track_bus(6)));
  bad_bus.mpe_routes = {{7, 7, 16, 0, 1}};
  const auto bus_refusal = engine_setup::validate(bad_bus, six);
  ASSERT_FALSE(bus_refusal);
  EXPECT_TRUE(std::holds_alternative<EngineSetupError::EffectGraph>(bus_refusal.error().kind));

  EngineBudgetSettings routes;
  routes.mpe_routes = {{7, 7, 0, 7, 1}};
  // The guitar tracks would also fail this budget, as the next block shows, so getting the route
  // message proves that routes are examined first.
  routes.budget = GraphWorkBudget{};
  EXPECT_EQ(setup_text(engine_setup::validate(routes, six)),
            "MPE input 0 track 7 does not support independent notes and global expression");

  EngineBudgetSettings budget;
  budget.budget = GraphWorkBudget{};
  // A tail capacity of 0 is invalid by itself, yet it stays hidden as long as track 0 is refused
  // for having no work model.
  budget.replacement = ReplacementSettings{.tail_capacity = 0, .latency_reservation = 32.0f};
  EXPECT_EQ(setup_text(engine_setup::validate(budget, six)), "track 0 has no immutable graph work model");
  // With no tracks there is no missing work model to report, so validation gets as far as the
  // replacement settings and refuses the zero tail capacity.
  EXPECT_EQ(setup_text(engine_setup::validate(budget, EngineSettings{})),
            "invalid replacement latency reservation or tail capacity");
}

// Tail capacity must lie in 1 to 64 and the reservation in 0 to 65536, ends included. Each refused
// row breaks just one of the two, for instance 65 tails with a good reservation, so neither check
// can hide behind the other. NAN and INFINITY are listed because a plain range comparison can let
// NAN through.
TEST(EngineSetup, ReplacementSettingsRanges) {
  struct Case {
    std::uint64_t tail;
    float reservation;
    bool valid;
  };
  const Case cases[] = {
      {0, 32.0f, false},      {65, 32.0f, false},    {1, -0.5f, false}, {64, 65536.5f, false},
      {8, NAN, false},        {8, INFINITY, false},  {1, 0.0f, true},   {64, 65536.0f, true},
  };
  for (const Case& c : cases) {
    EngineBudgetSettings budget;
    budget.replacement = ReplacementSettings{.tail_capacity = c.tail, .latency_reservation = c.reservation};
    EXPECT_EQ(setup_text(engine_setup::validate(budget, guitar_tracks(1))),
              c.valid ? "passes" : "invalid replacement latency reservation or tail capacity")
        << c.tail << " " << c.reservation;
  }
}

// Guards the combination of 8 tails and a reservation of 32 for six guitar strings against a later
// tightening of the limits. The construction test below builds an engine from the same values.
TEST(EngineSetup, TheLiveOutputSettingsPassForSixStrings) {
  EngineBudgetSettings live;
  live.replacement = ReplacementSettings{.tail_capacity = 8, .latency_reservation = 32.0f};
  EXPECT_EQ(setup_text(engine_setup::validate(live, guitar_tracks(6))), "passes");
}

// The errors are assembled by hand, so the wording is tested without provoking each failure. Whole
// floats print without a fraction: 32.0f appears as 32, while 40.5f keeps its decimal.
TEST(EngineSetup, ErrorTexts) {
  const EngineSetupError latency =
      EngineSetupError::TrackReplacement{TrackReplacementError::latency_above_ceiling(40.5f, 32.0f)};
  EXPECT_EQ(display_text(latency), "instrument latency 40.5 exceeds reserved native ceiling 32");
  // The nested braces wrap a violation inside the Exceeded alternative inside the budget error.
  // The message must reach through all of these layers to show limit 10 and proposed 12.
  const EngineSetupError exceeded = EngineSetupError::WorkBudget{
      {GraphWorkBudgetError::Exceeded{{GraphWorkDimension::FmSteps, 10, 12}}}};
  EXPECT_EQ(display_text(exceeded),
            "current graph work already exceeds the proposed budget: GraphWorkViolation { dimension: FmSteps, limit: "
            "10, proposed: 12 }");
  const EngineSetupError routing = EngineSetupError::MpeRouting{MpeInputError::InvalidMemberCounts{9, 9}};
  EXPECT_EQ(display_text(routing), "invalid MPE member counts: lower 9, upper 9");
  const EngineSetupError admission = EngineSetupError::Admission{AdmissionError::UnadmittedPreparation{}};
  EXPECT_EQ(display_text(admission), "compiled patch and document have not been admitted to this resource pool");
}

// A bad rate is corrected instead of refused. NAN falls back to 48000, 7000.4 is raised to the
// minimum of 8000, 44100.6 is rounded to 44101, and 1e9 is lowered to the maximum of 384000.
TEST(EngineConstructionWithBudget, SanitisesTheSampleRate) {
  const struct {
    float rate;
    float built;
  } cases[] = {{NAN, 48000.0f}, {7000.4f, 8000.0f}, {44100.6f, 44101.0f}, {1e9f, 384000.0f}};
  for (const auto& c : cases) {
    const auto engine = SynthEngine::construct_with_budget(EngineBudgetSettings{}, c.rate, guitar_tracks(1), std::nullopt);
    ASSERT_TRUE(engine) << setup_text(engine);
    EXPECT_EQ(engine->sample_rate(), c.built);
    // No MPE routes were requested, so the engine must not have created an input by itself.
    EXPECT_TRUE(engine->midi_inputs().empty());
  }
}

TEST(EngineConstructionWithBudget, InstallsTheBudget) {
  EngineBudgetSettings settings;
  settings.budget = GraphWorkBudget{};
  // Changing one limit makes this budget differ from a default one, so the comparison below would
  // notice an engine that installed a fresh budget instead of the given one.
  settings.budget->limits[0] = 100;
  // The settings hold no tracks on purpose: a guitar track has no work model and would be refused
  // as soon as a budget is set.
  const auto engine = SynthEngine::construct_with_budget(settings, 48000.0f, EngineSettings{}, std::nullopt);
  ASSERT_TRUE(engine) << setup_text(engine);
  EXPECT_EQ(engine->budget(), settings.budget);
}

TEST(EngineConstructionWithBudget, EnablesReplacementWithTheLiveSettings) {
  EngineBudgetSettings replacement;
  replacement.replacement = ReplacementSettings{.tail_capacity = 8, .latency_reservation = 32.0f};
  const auto engine = SynthEngine::construct_with_budget(replacement, 48000.0f, guitar_tracks(6), std::nullopt);
  ASSERT_TRUE(engine) << setup_text(engine);
  EXPECT_TRUE(engine->replacement_enabled());
  // The installed ceiling is not the reservation itself: a reservation of 32 yields a ceiling of
  // 64.
  EXPECT_EQ(engine->replacement().settings->latency_ceiling, 64.0f);
  // Index 5 is the last of the six tracks, so this also shows that the tails were not set up for
  // the first track alone.
  EXPECT_EQ(engine->tracks()[5].tails.size(), 8u);
}

TEST(EngineConstructionWithBudget, InstallsTheInsertEffects) {
  EngineBudgetSettings effects;
  effects.effect_buses.push_back(pass_through_bus());
  const auto engine = SynthEngine::construct_with_budget(effects, 48000.0f, guitar_tracks(1), std::nullopt);
  ASSERT_TRUE(engine) << setup_text(engine);
  EXPECT_TRUE(engine->effects().installed());
}

// Passing a pool makes admission compulsory for each instrument. A guitar string has no storage
// layout to admit, so the engine is refused although the same settings build without a pool. With
// no tracks there is nothing to admit, and construction succeeds.
TEST(EngineConstructionWithBudget, AResolverAdmitsOnlyModularPatches) {
  dsp::ResourcePool pool({1 << 30, 1000});
  EXPECT_EQ(setup_text(SynthEngine::construct_with_budget(EngineBudgetSettings{}, 48000.0f, guitar_tracks(1), pool)),
            "this instrument has no admitted synthesis storage layout");
  EXPECT_EQ(pool.retained(), dsp::StorageSize{});
  const auto empty = SynthEngine::construct_with_budget(EngineBudgetSettings{}, 48000.0f, EngineSettings{}, pool);
  EXPECT_TRUE(empty) << setup_text(empty);
}

// Latency follows the patch quality: 19 at X2 and 24.5 at X4, while X1 fits a reservation of zero.
// A reservation equal to the latency passes, as 19 against 19 does, and half a sample too little
// is refused, as 24 against 24.5 shows.
TEST(EngineSetup, AModularTrackCountsItsPatchLatencyAgainstTheReservation) {
  const struct {
    PatchQuality quality;
    float reservation;
    std::string text;
  } cases[] = {
      {PatchQuality::X1, 0.0f, "passes"},
      {PatchQuality::X2, 19.0f, "passes"},
      {PatchQuality::X2, 10.0f, "instrument latency 19 exceeds reserved native ceiling 10"},
      {PatchQuality::X4, 24.0f, "instrument latency 24.5 exceeds reserved native ceiling 24"},
  };
  for (const auto& c : cases) {
    EngineBudgetSettings budget;
    budget.replacement = ReplacementSettings{.tail_capacity = 1, .latency_reservation = c.reservation};
    EXPECT_EQ(setup_text(engine_setup::validate(budget, modular_track(c.quality))), c.text) << c.reservation;
  }
}

TEST(EngineConstructionWithBudget, BuildsModularTracksWithTheirLatencyAndWorkModel) {
  EngineBudgetSettings settings;
  settings.budget = GraphWorkBudget{};
  // The reservation equals the latency of an X2 patch, the smallest value that lets this track
  // through.
  settings.replacement = ReplacementSettings{.tail_capacity = 2, .latency_reservation = 19.0f};
  dsp::ResourcePool pool({std::uint64_t{1} << 36, 1u << 20});
  {
    // The engine lives in an inner scope, inside the pool's lifetime. Its storage counts as
    // retained until the scope ends, and the check after the brace then expects zero.
    const auto engine = SynthEngine::construct_with_budget(settings, 48000.0f, modular_track(PatchQuality::X2), pool);
    ASSERT_TRUE(engine) << setup_text(engine);
    const EngineTrack& track = engine->tracks()[0];
    EXPECT_EQ(track.instrument->latency_samples(), 19.0f);
    // A modular instrument supplies a work model where a guitar string does not, which is why this
    // track can be built with a budget set. The track's copy must equal the one its instrument
    // reports.
    ASSERT_TRUE(track.work_model.has_value());
    EXPECT_EQ(track.work_model, track.instrument->graph_work_model());
    EXPECT_EQ(engine->budget(), settings.budget);
    EXPECT_NE(pool.retained(), dsp::StorageSize{});
  }
  EXPECT_EQ(pool.retained(), dsp::StorageSize{});
  // Too small a pool refuses the instrument's admission.
  dsp::ResourcePool small({1024, 1u << 20});
  // The expected text comes from building the same instrument directly against the same small
  // pool, so the test requires the engine to pass on the factory's own error whatever its wording.
  // Reading error() relies on that direct build failing too.
  EXPECT_EQ(setup_text(SynthEngine::construct_with_budget(settings, 48000.0f, modular_track(PatchQuality::X2), small)),
            display_text(EngineSetupError::Admission{
                factory::build_instrument(48000.0f, modular_track(PatchQuality::X2).tracks[0].instrument, &small, false)
                    .error()}));
}

// Without a pool the construction refuses what it could not build, before
// building anything, with the admission error: never by ending the thread.
TEST(EngineConstructionWithBudget, WhatCannotBeBuiltIsRefusedWithoutAPool) {
  PatchBuilder broken;
  // The patch names node 9 as its output but contains only node 1, so it cannot compile.
  broken.node(1, node_kind::oscillator(Waveform::Sine)).output(9);
  // This asset exists and has a sample rate but no frames, so testing the pointer for null is not
  // enough to catch it.
  auto silent = std::make_shared<sample::SampleAsset>();
  silent->sample_rate = 48000;
  const struct {
    const char* what;
    InstrumentBuildRequest request;
    std::string text;
  } cases[] = {
      {"patch that does not compile", {ModularBuild{std::make_shared<const ModularPatch>(broken.build())}},
       "synthesis storage does not match a valid construction shape"},
      {"sampler without a recording", {SamplerBuild{{}, nullptr}}, "sampler program without a recording to play"},
      {"sampler whose recording has no frames", {SamplerBuild{{}, silent}},
       "sampler program without a recording to play"},
  };
  for (const auto& c : cases) {
    EngineSettings settings = guitar_tracks(2);
    // The faulty request sits on the second track, behind a valid guitar string, so a check that
    // stopped after the first track would fail here.
    settings.tracks[1].instrument = c.request;
    const auto refused = SynthEngine::construct_with_budget(EngineBudgetSettings{}, 48000.0f, settings, std::nullopt);
    ASSERT_FALSE(refused) << c.what;
    EXPECT_TRUE(std::holds_alternative<EngineSetupError::Admission>(refused.error().kind)) << c.what;
    EXPECT_EQ(display_text(refused.error()), c.text) << c.what;
  }
}

}  // namespace
}  // namespace synth

namespace synth {
namespace {

// After construction, a refusal for want of storage is an admission error:
// live replacement's code 4, and the insert chains' codes 0 (their storage
// layout) and 1 (their admission). Every other code keeps its own variant.
TEST(EngineConstructionWithBudget, RefusalsForWantOfStorageAreAdmissionErrors) {
  // The engine and the dsp library each have their own AdmissionError type. Both are given the
  // same figures in this test, so a conversion that swaps or drops one of them makes the
  // comparison fail.
  const AdmissionError over = AdmissionError::LimitExceeded{{1, 64}, {0, 0}, {32, 1}};
  for (std::uint32_t code = 0; code <= 19; ++code) {
    SCOPED_TRACE(code);
    TrackReplacementError refusal = TrackReplacementError::of(static_cast<TrackReplacementError::Kind>(code));
    // Code 4 carries an admission error as payload, which a bare code cannot supply, so the
    // refusal is built again with its figures.
    if (code == 4) refusal = TrackReplacementError::admission(over);
    const EngineSetupError setup = engine_setup::replacement_refusal(refusal);
    if (code == 4) {
      EXPECT_EQ(setup, EngineSetupError(EngineSetupError::Admission{over}));
    } else {
      EXPECT_EQ(setup, EngineSetupError(EngineSetupError::TrackReplacement{refusal}));
    }
  }
  const dsp::AdmissionError pool_over = dsp::AdmissionError::LimitExceeded{{1, 64}, {0, 0}, {32, 1}};
  const struct {
    fx::EffectGraphError refusal;
    // An empty value means that the refusal is not about storage and must come back unchanged in
    // the EffectGraph variant.
    std::optional<AdmissionError> admission;
  } chains[] = {
      {fx::EffectGraphError::storage(dsp::StorageLayoutError::CapacityOverflow),
       AdmissionError::Layout{dsp::StorageLayoutError::CapacityOverflow}},
      {fx::EffectGraphError::resource(pool_over), over},
      {fx::EffectGraphError::invalid("effects must be installed once during cold construction"), std::nullopt},
      {fx::EffectGraphError::limit_exceeded(), std::nullopt},
      {fx::EffectGraphError::unsupported_schema(), std::nullopt},
      {fx::EffectGraphError::sample_rate(), std::nullopt},
      {fx::EffectGraphError::unequal_stereo_block(), std::nullopt},
  };
  for (const auto& c : chains) {
    SCOPED_TRACE(static_cast<int>(c.refusal.kind));
    const EngineSetupError setup = engine_setup::insert_chain_refusal(c.refusal);
    if (c.admission) {
      EXPECT_EQ(setup, EngineSetupError(EngineSetupError::Admission{*c.admission}));
    } else {
      EXPECT_EQ(setup, EngineSetupError(EngineSetupError::EffectGraph{c.refusal}));
    }
  }
}

// A resolver pool with room for the instrument alone: the replacement's
// alignment, and then the insert chains, are refused as admission errors
// carrying the pool's own figures.
TEST(EngineConstructionWithBudget, APoolTooSmallForTheLaterStepsGivesAdmissionErrors) {
  // The need is measured instead of written down, so the test still holds when the instrument's
  // storage changes.
  dsp::StorageSize instrument;
  {
    dsp::ResourcePool measure({std::uint64_t{1} << 36, 1u << 20});
    const auto engine = SynthEngine::construct_with_budget(EngineBudgetSettings{}, 48000.0f, modular_track(), measure);
    ASSERT_TRUE(engine) << setup_text(engine);
    // The figure has to be read while the engine is alive, because its storage is returned to the
    // pool at the end of this scope.
    instrument = measure.retained();
  }
  EngineBudgetSettings replacing;
  // A reservation of 0 is enough for an X1 patch, so latency cannot be the cause of the refusal.
  // What remains is the storage that replacement needs on top of the instrument.
  replacing.replacement = ReplacementSettings{.tail_capacity = 2, .latency_reservation = 0.0f};
  // The pool holds exactly the measured bytes and allocations. The instrument fits with nothing to
  // spare, and the next request for storage must fail.
  dsp::ResourcePool tight({instrument.bytes, instrument.allocations});
  const auto refused = SynthEngine::construct_with_budget(replacing, 48000.0f, modular_track(), tight);
  ASSERT_FALSE(refused);
  ASSERT_TRUE(std::holds_alternative<EngineSetupError::Admission>(refused.error().kind)) << setup_text(refused);
  EXPECT_TRUE(std::holds_alternative<AdmissionError::LimitExceeded>(
      std::get<EngineSetupError::Admission>(refused.error().kind).error.kind));
  // The instrument had been admitted before the later step failed, so the refusal has to give its
  // storage back. The second half depends on this, since it uses the same pool again.
  EXPECT_EQ(tight.retained(), dsp::StorageSize{});

  EngineBudgetSettings effects;
  effects.effect_buses.push_back(pass_through_bus());
  const auto chains = SynthEngine::construct_with_budget(effects, 48000.0f, modular_track(), tight);
  ASSERT_FALSE(chains);
  ASSERT_TRUE(std::holds_alternative<EngineSetupError::Admission>(chains.error().kind)) << setup_text(chains);
  EXPECT_EQ(setup_text(chains), "synthesis memory budget exceeded");
  EXPECT_EQ(tight.retained(), dsp::StorageSize{});
}

}  // namespace
}  // namespace synth
