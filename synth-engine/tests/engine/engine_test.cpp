/*
 * Checks an engine's construction from its settings, its work budget and its admission of track
 * commands, without rendering a block. The settings tests build through build::build_engine and
 * read the engine back; most of the others pass a builder that makes scripted instruments and
 * keeps raw pointers to them. Through those pointers a test sets voice counts by hand, sends a
 * command, then reads what reached the instrument and what the engine counted. A changed voice
 * count shows in the telemetry after the next publish or budget install.
 */
#include "synth/engine/engine.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "base/invariant.hpp"
#include "base/numbers.hpp"
#include "fake_instrument.hpp"
#include "test_support/alloc_counter.hpp"

namespace synth {
namespace {

using test::FakeInstrument;
using base::kNaNF;

// Builds scripted instruments from a list of templates, one per track, and
// keeps a pointer to each for the test to steer.
struct FakeBuilder final : InstrumentBuilder {
  // The defaults describe an instrument with a work model of zero, no latency and no storage. A
  // model of nullopt is a different case: the instrument has no model at all, and a budget cannot
  // be installed over it.
  struct Recipe {
    float latency = 0.0f;
    std::optional<GraphWork> model = GraphWork{};
    dsp::StorageSize storage{};
  };
  std::vector<Recipe> recipes;
  std::vector<FakeInstrument*> built;

  std::expected<std::unique_ptr<InstrumentContract>, AdmissionError> build(
      float, const InstrumentBuildRequest&, const dsp::ResourcePool* pool) override {
    // The number built so far is the index of the next track, so the recipes must be in track
    // order. A refused build adds no pointer, and asking for more tracks than there are recipes
    // throws from at().
    const Recipe& recipe = recipes.at(built.size());
    auto instrument = std::make_unique<FakeInstrument>();
    instrument->latency = recipe.latency;
    instrument->model = recipe.model;
    auto reserved = dsp::reserve_if_pooled(pool, recipe.storage);
    if (!reserved) {
      const auto& over = *reserved.error().get<dsp::AdmissionError::LimitExceeded>();
      return std::unexpected(AdmissionError(AdmissionError::LimitExceeded{over.required, over.retained, over.limits}));
    }
    // The instrument owns its reservation, so the storage goes back to the pool when the
    // instrument is destroyed, also when a later track is refused. The raw pointer is kept after
    // this point, so a refused instrument leaves none behind.
    instrument->reservation = std::move(*reserved);
    built.push_back(instrument.get());
    return instrument;
  }
};

EngineSettings settings_with(std::size_t tracks) {
  EngineSettings settings;
  settings.tracks.resize(tracks);
  return settings;
}

// Passes no pool, and a voice limit of 0 selects the default of 128. The builder's pointers stay
// good while the returned engine lives, because moving the engine does not move the heap
// instruments.
SynthEngine fake_engine(FakeBuilder& builder, std::uint64_t voice_limit = 0) {
  EngineSettings settings = settings_with(builder.recipes.size());
  settings.voice_limit = voice_limit;
  return std::move(*SynthEngine::construct(48000.0f, std::move(settings), std::nullopt, builder));
}

GraphWork work_at(GraphWorkDimension dimension, std::uint64_t count) {
  GraphWork work;
  work.counts[static_cast<std::size_t>(dimension)] = count;
  return work;
}

TEST(EngineConstruction, SanitisesRateVoiceLimitAndGains) {
  // NaN falls back to 48000 and other rates come out as whole numbers. The tie at 44100.5 goes up
  // to 44101, where rounding to even would give 44100.
  const std::pair<float, float> rates[] = {{kNaNF, 48000.0f}, {7999.6f, 8000.0f}, {384000.4f, 384000.0f},
                                           {44100.5f, 44101.0f}};
  for (const auto& [given, expected] : rates) {
    const SynthEngine engine = build::build_engine(given, EngineSettings{});
    EXPECT_EQ(engine.sample_rate(), expected) << given;
    EXPECT_EQ(engine.clock().rate, static_cast<double>(expected));
    EXPECT_EQ(engine.sequencer().sample_rate, expected);
  }
  // Zero stands for the default of 128; other values are held between 8 and 1024, so 1 becomes 8,
  // 5000 becomes 1024 and 300 passes.
  const std::pair<std::uint64_t, std::uint64_t> limits[] = {{0, 128}, {1, 8}, {5000, 1024}, {300, 300}};
  for (const auto& [given, expected] : limits) {
    EngineSettings settings;
    settings.voice_limit = given;
    EXPECT_EQ(build::build_engine(48000.0f, std::move(settings)).voice_limit(), expected) << given;
  }
  // NaN becomes unity gain, and the rest is clamped to 0 through 4. The smoothers must already
  // hold the sanitised value, or the gain would start with a ramp towards it.
  const std::pair<float, float> gains[] = {{kNaNF, 1.0f}, {-1.0f, 0.0f}, {9.0f, 4.0f}, {0.5f, 0.5f}};
  for (const auto& [given, expected] : gains) {
    EngineSettings settings = settings_with(1);
    settings.master_gain = given;
    settings.tracks[0].gain = given;
    const SynthEngine engine = build::build_engine(48000.0f, std::move(settings));
    EXPECT_EQ(engine.master_gain(), expected) << given;
    EXPECT_EQ(engine.master_gain_smoother().value(), expected);
    EXPECT_EQ(engine.tracks()[0].gain, expected) << given;
    EXPECT_EQ(engine.tracks()[0].gain_smoother.value(), expected);
  }
}

TEST(EngineConstruction, StartsStoppedAndEmpty) {
  EngineSettings settings = settings_with(1);
  settings.tracks[0].sequence = sequencer_notes::sanitize({{.start = 100, .length = 50, .velocity = 1.0f, .key = 60}});
  const SynthEngine engine = build::build_engine(48000.0f, std::move(settings));
  EXPECT_EQ(engine.longest_sequence(), 150u);
  EXPECT_EQ(engine.tracks()[0].player.sequence().notes.size(), 1u);
  EXPECT_FALSE(engine.sequencer().running);
  EXPECT_EQ(engine.sequencer().position, 0u);
  EXPECT_FALSE(engine.budget().has_value());
  EXPECT_FALSE(engine.has_rendered());
  EXPECT_FALSE(engine.replacement_enabled());
  EXPECT_EQ(engine.left_scratch().size(), 256u);
  EXPECT_EQ(engine.right_scratch().size(), 256u);
  EXPECT_EQ(engine.clock(), (VoiceTransport{0, 0.0, 120.0, 48000.0, 1}));
  const EngineTelemetry& telemetry = *engine.telemetry();
  EXPECT_EQ(telemetry.track_generations.size(), 1u);
  EXPECT_EQ(telemetry.work_totals.load(), GraphWork{});
  EXPECT_EQ(telemetry.tempo.load(), 120.0);
  // The transport clock already advances while the sequencer is stopped; the two have separate
  // running states.
  EXPECT_TRUE(telemetry.advancing.load());
  EXPECT_EQ(telemetry.latency_ceiling.load(), 0.0f);

  const SynthEngine none = build::build_engine(48000.0f, EngineSettings{});
  EXPECT_TRUE(none.tracks().empty());
  EXPECT_TRUE(none.telemetry()->identified_note_support.empty());
  EXPECT_EQ(SynthEngine::target_latency(none.tracks()), 0.0f);
}

TEST(EngineConstruction, AlignsEveryTrackToTheTargetLatency) {
  struct Case {
    float a, b, target;
  };
  // With 10 and 12.5 the target is the larger latency plus 32, or 44.5, which gives delays of 34.5
  // and 32. With 10 and 12 whole frames are enough: the target is 12 and the delays are 2 and 0.
  // These values are exact in a float, so the sums can be compared with ==.
  for (const Case& c : {Case{10.0f, 12.5f, 44.5f}, Case{10.0f, 12.0f, 12.0f}}) {
    FakeBuilder builder;
    builder.recipes = {{.latency = c.a}, {.latency = c.b}};
    const SynthEngine engine = fake_engine(builder);
    EXPECT_EQ(SynthEngine::target_latency(engine.tracks()), c.target);
    EXPECT_EQ(engine.telemetry()->latency_ceiling.load(), c.target);
    for (const EngineTrack& track : engine.tracks()) {
      EXPECT_EQ(track.aligner.latency() + track.aligner.delay(), c.target);
    }
  }
  FakeBuilder builder;
  builder.recipes = {{.latency = 10.0f}, {.latency = 12.5f}};
  const SynthEngine engine = fake_engine(builder);
  EXPECT_TRUE(engine.tracks()[0].aligner.line()->fractional());  // 34.5 frames
  EXPECT_FALSE(engine.tracks()[1].aligner.line()->fractional());  // 32 frames
  EXPECT_EQ(engine.tracks()[1].aligner.line()->capacity(), 32u);
}

TEST(EngineConstruction, AnInvalidInstrumentLatencyIsABrokenInvariant) {
  FakeBuilder builder;
  builder.recipes = {{.latency = -1.0f}};
  try {
    (void)fake_engine(builder);
    FAIL();
  } catch (const base::InvariantFailure& failure) {
    EXPECT_EQ(failure.message(), "invalid instrument latency: -1");
  }
}

TEST(EngineConstruction, TransportAndSequencerSettings) {
  EngineSettings zero_tempo;
  // A tempo of 0 makes the whole update void, not just its tempo: the position of 4 is dropped too
  // and the anchor stays at 0.
  zero_tempo.transport = TransportUpdate{.position = 4.0, .tempo = 0.0, .running = 0};
  const SynthEngine kept = build::build_engine(48000.0f, std::move(zero_tempo));
  EXPECT_EQ(kept.clock().tempo, 120.0);
  EXPECT_EQ(kept.clock().anchor, 0.0);

  EngineSettings moved;
  // The same position with a usable tempo is taken. It shows in the telemetry at once, before any
  // block, and running = 0 leaves the clock stopped.
  moved.transport = TransportUpdate{.position = 4.0, .tempo = 90.0, .running = 0};
  const SynthEngine engine = build::build_engine(48000.0f, std::move(moved));
  EXPECT_EQ(engine.clock().tempo, 90.0);
  EXPECT_EQ(engine.initial_clock(), engine.clock());
  EXPECT_EQ(engine.telemetry()->tempo.load(), 90.0);
  EXPECT_EQ(engine.telemetry()->beat_position.load(), 4.0);
  EXPECT_FALSE(engine.telemetry()->advancing.load());

  struct Case {
    SequencerCommand command;
    std::uint64_t active, start, end, position;
    bool running;
  };
  // A loop needs its end after its start: 100 to 100 is empty and 200 to 100 is reversed, so both
  // leave the loop off, while 10 to 100 turns it on. Seek moves the position without starting
  // playback.
  const Case cases[] = {
      {{SequencerCommand::SetLoop{true, 100, 100}}, 0, 0, 0, 0, false},
      {{SequencerCommand::SetLoop{true, 200, 100}}, 0, 0, 0, 0, false},
      {{SequencerCommand::SetLoop{false, 0, 100}}, 0, 0, 0, 0, false},
      {{SequencerCommand::SetLoop{true, 10, 100}}, 1, 10, 100, 0, false},
      {{SequencerCommand::Play{}}, 0, 0, 0, 0, true},
      {{SequencerCommand::Stop{}}, 0, 0, 0, 0, false},
      {{SequencerCommand::Seek{480}}, 0, 0, 0, 480, false},
  };
  for (const Case& c : cases) {
    EngineSettings settings;
    settings.sequencer = c.command;
    // Copied by value, since the engine is a temporary that is gone after this statement.
    const SequencerState state = build::build_engine(48000.0f, std::move(settings)).sequencer();
    EXPECT_EQ(state.loop_active, c.active);
    // The bounds are checked just for an active loop, so the zeros in the other rows are not
    // compared.
    if (c.active) {
      EXPECT_EQ(state.loop_start, c.start);
      EXPECT_EQ(state.loop_end, c.end);
    }
    EXPECT_EQ(state.position, c.position);
    EXPECT_EQ(state.running, c.running);
  }
}

TEST(EngineConstruction, PooledConstructionRetainsExactlyWhatItBuilt) {
  const dsp::StorageSize instrument{1000, 2};
  const dsp::StorageSize aligner{32 * 8, 1};  // latency 0 aligned to 32
  {
    // Two instruments take 2000 of the 2500 bytes, and the third would need 3000. The error names
    // track 2, the 1000 it asked for and the 2000 held at that moment.
    dsp::ResourcePool pool(dsp::ResourceLimits{2500, 10});
    FakeBuilder builder;
    builder.recipes = {{.storage = instrument}, {.storage = instrument}, {.storage = instrument}};
    const auto refused = SynthEngine::construct(48000.0f, settings_with(3), pool, builder);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), (EngineConstructionError{EngineConstructionError::Stage::Instrument, 2,
                                                        AdmissionError::LimitExceeded{{1000, 2}, {2000, 4}, {2500, 10}}}));
    EXPECT_EQ(pool.retained(), dsp::StorageSize{});
  }
  {
    dsp::ResourcePool pool(dsp::ResourceLimits{10000, 10});
    FakeBuilder builder;
    // Track 0 has the largest latency, 32, so it needs no line, and track 1 is delayed by 32
    // frames. The pool then holds 2 × 1000 + 256 = 2256 bytes in 4 + 1 = 5 allocations.
    builder.recipes = {{.latency = 32.0f, .storage = instrument}, {.storage = instrument}};
    {
      auto engine = SynthEngine::construct(48000.0f, settings_with(2), pool, builder);
      ASSERT_TRUE(engine.has_value());
      EXPECT_EQ(pool.retained(), (dsp::StorageSize{2000 + aligner.bytes, 4 + aligner.allocations}));
      EXPECT_FALSE(engine->tracks()[0].aligner.reservation().has_value());
      EXPECT_EQ(engine->tracks()[1].aligner.reservation()->size(), aligner);
    }
    EXPECT_EQ(pool.retained(), dsp::StorageSize{});
  }
  {
    // Room for both instruments but not the delay line.
    dsp::ResourcePool pool(dsp::ResourceLimits{2100, 10});
    // The instruments leave 100 of the 2100 bytes, and track 1 needs 256 for its line. The refusal
    // therefore comes from the alignment stage, after both instruments were built, and must still
    // give their storage back.
    FakeBuilder builder;
    builder.recipes = {{.latency = 32.0f, .storage = instrument}, {.storage = instrument}};
    const auto refused = SynthEngine::construct(48000.0f, settings_with(2), pool, builder);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().stage, EngineConstructionError::Stage::Alignment);
    EXPECT_EQ(refused.error().track, 1u);
    EXPECT_EQ(display_text(refused.error()), "synthesis memory budget exceeded");
    EXPECT_EQ(pool.retained(), dsp::StorageSize{});
  }
}

TEST(EngineConstruction, TheFactoryRefusalOfAPooledBuildIsReturnedUnchanged) {
  dsp::ResourcePool pool(dsp::ResourceLimits{1 << 20, 100});
  // No builder is passed, so the engine's default one answers, and it refuses a pooled build at
  // the first track. The error compared below is its own, not a limit error.
  const auto refused = SynthEngine::construct(48000.0f, settings_with(2), pool);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().stage, EngineConstructionError::Stage::Instrument);
  EXPECT_EQ(refused.error().track, 0u);
  EXPECT_EQ(refused.error().error, AdmissionError(AdmissionError::UnsupportedInstrument{}));
  EXPECT_EQ(pool.retained(), dsp::StorageSize{});
}

TEST(EngineBudget, InstallRefusesUnmodelledTracksAndCurrentExcess) {
  FakeBuilder builder;
  // The two empty recipes have a zero model and pass. Track 3 has none, and one such track is
  // enough to make the current total unknown and the install fail.
  builder.recipes = {{.model = work_at(GraphWorkDimension::MomentSteps, 6)}, {}, {}, {.model = std::nullopt}};
  SynthEngine engine = fake_engine(builder);
  EXPECT_FALSE(engine.current_graph_work().has_value());
  const auto unmodelled = engine.apply_graph_work_budget(GraphWorkBudget{});
  ASSERT_FALSE(unmodelled.has_value());
  EXPECT_EQ(unmodelled.error(), GraphWorkBudgetError{GraphWorkBudgetError::UnmodelledTrack{3}});
  EXPECT_EQ(display_text(unmodelled.error()), "track 3 has no immutable graph work model");
  EXPECT_FALSE(engine.budget().has_value());

  FakeBuilder modelled;
  modelled.recipes = {{.model = work_at(GraphWorkDimension::MomentSteps, 6)}, {}};
  SynthEngine sounding = fake_engine(modelled);
  modelled.built[0]->voices = 2;
  GraphWorkBudget budget;
  budget.limits[static_cast<std::size_t>(GraphWorkDimension::MomentSteps)] = 10;
  const auto exceeded = sounding.apply_graph_work_budget(budget);
  ASSERT_FALSE(exceeded.has_value());
  EXPECT_EQ(display_text(exceeded.error()),
            "current graph work already exceeds the proposed budget: GraphWorkViolation { dimension: MomentSteps, "
            "limit: 10, proposed: 12 }");

  // The limit is inclusive: two voices at 6 steps make 12, which was over 10 but fits 12. A
  // successful install also publishes the totals.
  budget.limits[static_cast<std::size_t>(GraphWorkDimension::MomentSteps)] = 12;
  ASSERT_TRUE(sounding.apply_graph_work_budget(budget).has_value());
  EXPECT_EQ(sounding.budget(), budget);
  EXPECT_EQ(sounding.telemetry()->work_totals.load(), work_at(GraphWorkDimension::MomentSteps, 12));

  // A refused replacement must leave the installed budget of 12 in force.
  budget.limits[static_cast<std::size_t>(GraphWorkDimension::MomentSteps)] = 11;
  EXPECT_FALSE(sounding.apply_graph_work_budget(budget).has_value());
  EXPECT_EQ(sounding.budget()->limits[static_cast<std::size_t>(GraphWorkDimension::MomentSteps)], 12u);

  // Removing the budget clears the published totals even though two voices are still set.
  ASSERT_TRUE(sounding.apply_graph_work_budget(std::nullopt).has_value());
  EXPECT_FALSE(sounding.budget().has_value());
  EXPECT_EQ(sounding.telemetry()->work_totals.load(), GraphWork{});
}

TEST(EngineBudget, PublishedTotalsSaturate) {
  FakeBuilder builder;
  // Two voices at 2^63 + 1 make 2^64 + 2, which would wrap to 2 and look like almost no work. The
  // total must stop at the largest 64-bit value instead.
  builder.recipes = {{.model = work_at(GraphWorkDimension::GraphSamples, (std::uint64_t{1} << 63) + 1)}, {}};
  SynthEngine engine = fake_engine(builder);
  ASSERT_TRUE(engine.apply_graph_work_budget(GraphWorkBudget{}).has_value());
  EXPECT_EQ(engine.telemetry()->work_totals.load(), GraphWork{});  // nothing sounds yet
  builder.built[0]->voices = 2;
  engine.publish_graph_work();
  EXPECT_EQ(engine.telemetry()->work_totals.load()->counts[0], 18446744073709551615ull);
}

TEST(EngineBudget, VoiceWorkAdmissionSumsTheOtherTracks) {
  FakeBuilder builder;
  builder.recipes = {{.model = work_at(GraphWorkDimension::FmSteps, 5)}, {.model = work_at(GraphWorkDimension::FmSteps, 7)}};
  SynthEngine engine = fake_engine(builder);
  builder.built[0]->voices = 3;
  builder.built[1]->voices = 2;
  EXPECT_FALSE(engine.voice_work_admission(0).budget.has_value());
  ASSERT_TRUE(engine.apply_graph_work_budget(GraphWorkBudget{}).has_value());
  const VoiceWorkAdmission admission = engine.voice_work_admission(0);
  ASSERT_TRUE(admission.budget.has_value());
  // The other track counts 2 × 7 = 14. Track 0's own 3 × 5 = 15 is left out of this sum, and its
  // cost is given per voice instead.
  EXPECT_EQ(admission.others, work_at(GraphWorkDimension::FmSteps, 14));
  EXPECT_EQ(admission.per_voice, work_at(GraphWorkDimension::FmSteps, 5));
  EXPECT_FALSE(engine.voice_work_admission(2).budget.has_value());
}

// Each test calls make() first, because first() and second() index the pointers it fills. It can
// run once per test: a second call would find two pointers already built, and at() would throw.
struct DispatchFixture : ::testing::Test {
  FakeBuilder builder;
  std::optional<SynthEngine> engine;

  void make(std::uint64_t voice_limit = 8) {
    builder.recipes = {{.model = work_at(GraphWorkDimension::SvfSteps, 2)}, {.model = work_at(GraphWorkDimension::SvfSteps, 1)}};
    engine = fake_engine(builder, voice_limit);
  }
  FakeInstrument& first() { return *builder.built[0]; }
  FakeInstrument& second() { return *builder.built[1]; }
};

TEST_F(DispatchFixture, MutedTracksTakeNoNoteOnsButStillRelease) {
  make();
  engine->tracks()[0].muted = true;
  EXPECT_FALSE(engine->dispatch_track_command(0, TrackCommand::note_on(60, 0.0f, 1.0f)));
  EXPECT_EQ(first().note_ons, 0);
  // Releases pass through a mute, so a key held when the track was muted can still end.
  EXPECT_TRUE(engine->dispatch_track_command(0, TrackCommand::note_off(60)));
  EXPECT_EQ(first().note_offs, 1);
  const auto start = IdentifiedNoteEvent{IdentifiedNoteEvent::Start{.expression = {}, .note_id = 4, .velocity = 1.0f, .key = 60}};
  EXPECT_FALSE(engine->dispatch_track_command(0, TrackCommand::identified(start)));
  EXPECT_TRUE(engine->dispatch_track_command(0, TrackCommand::identified(IdentifiedNoteEvent{IdentifiedNoteEvent::Release{4}})));
  EXPECT_EQ(first().identified_events, 1);
}

TEST_F(DispatchFixture, HoldAndTheAllOffCommands) {
  make();
  EXPECT_TRUE(engine->dispatch_track_command(1, TrackCommand::hold(true)));
  EXPECT_TRUE(engine->tracks()[1].hold);
  EXPECT_EQ(second().hold, true);
  EXPECT_TRUE(engine->dispatch_track_command(1, TrackCommand::all_notes_off()));
  EXPECT_FALSE(engine->tracks()[1].hold);
  EXPECT_EQ(second().all_notes_offs, 1);
  engine->dispatch_track_command(1, TrackCommand::hold(true));
  EXPECT_TRUE(engine->dispatch_track_command(1, TrackCommand::all_sound_off()));
  EXPECT_FALSE(engine->tracks()[1].hold);
  EXPECT_EQ(second().all_sound_offs, 1);
}

TEST_F(DispatchFixture, UnknownTracksAndTypesAreRefused) {
  make();
  const auto start = IdentifiedNoteEvent{IdentifiedNoteEvent::Start{.expression = {}, .note_id = 1, .velocity = 1.0f}};
  const TrackCommand commands[] = {
      TrackCommand::identified(start),
      TrackCommand::identified(IdentifiedNoteEvent{IdentifiedNoteEvent::Release{1}}),
      TrackCommand::identified(IdentifiedNoteEvent{IdentifiedNoteEvent::LaneRelease{2}}),
      TrackCommand::note_on(60, 0.0f, 1.0f),
      TrackCommand::note_off(60),
      TrackCommand::hold(true),
      TrackCommand::all_notes_off(),
      TrackCommand::all_sound_off(),
  };
  for (const TrackCommand& command : commands) EXPECT_FALSE(engine->dispatch_track_command(2, command)) << int{command.type};
  EXPECT_FALSE(engine->dispatch_track_command(0, TrackCommand{12, TrackCommand::None{}}));
  // The type says note on but the payload is a note off. Such a pair must be refused rather than
  // read as the wrong member.
  EXPECT_FALSE(engine->dispatch_track_command(0, TrackCommand{TrackCommand::kNoteOn, TrackCommand::NoteOff{60}}));
  EXPECT_EQ(first().note_ons + first().note_offs + second().note_ons + second().note_offs, 0);
}

TEST_F(DispatchFixture, VoiceLimitRefusesWithoutCountingTheBudget) {
  make(8);
  // The limit covers the whole engine: 8 voices on track 1 use it up for track 0. A note at
  // velocity 0.002 still passes below and is not counted as refused.
  second().voices = 8;
  EXPECT_FALSE(engine->dispatch_track_command(0, TrackCommand::note_on(60, 0.0f, 1.0f)));
  EXPECT_TRUE(engine->dispatch_track_command(0, TrackCommand::note_on(60, 0.0f, 0.002f)));
  EXPECT_EQ(first().note_ons, 1);
  EXPECT_EQ(engine->refused_notes(), 1u);
  EXPECT_EQ(engine->refused_by_budget(), 0u);
}

TEST_F(DispatchFixture, OneMoreVoiceOverTheBudgetCountsInBothTotals) {
  make(128);
  GraphWorkBudget budget;
  // A voice costs 2 on track 0 and 1 on track 1. The fake does not change its voice count on a
  // note, so each case sets the counts itself.
  budget.limits[static_cast<std::size_t>(GraphWorkDimension::SvfSteps)] = 7;
  ASSERT_TRUE(engine->apply_graph_work_budget(budget).has_value());
  first().voices = 2;   // 4
  second().voices = 1;  // + 1
  EXPECT_TRUE(engine->dispatch_track_command(0, TrackCommand::note_on(60, 0.0f, 1.0f)));  // 6 + 1 = 7
  first().voices = 3;
  test_support::AllocationCounter counter;
  // Both results are stored and asserted after the count is read, because the assertions could
  // allocate themselves.
  const bool refused = engine->dispatch_track_command(0, TrackCommand::note_on(61, 0.0f, 1.0f));  // 8 + 1 = 9
  first().voices = 2;
  const bool admitted = engine->dispatch_track_command(1, TrackCommand::note_on(62, 0.0f, 1.0f));  // 4 + 1 × 2
  EXPECT_EQ(counter.count(), 0u);
  EXPECT_FALSE(refused);
  EXPECT_TRUE(admitted);
  EXPECT_EQ(engine->refused_notes(), 1u);
  EXPECT_EQ(engine->refused_by_budget(), 1u);
  engine->publish_graph_work();
  EXPECT_EQ(engine->telemetry()->refused_by_budget.load(), 1u);
}

TEST_F(DispatchFixture, EveryCommandTypeDispatchesWithoutAllocating) {
  make(8);
  GraphWorkBudget budget;
  // Track 0 has one voice at 2. Another there makes 4 and is refused, while one on track 1 makes 2
  // + 1 = 3 and fits, so the loop goes through both outcomes.
  budget.limits[static_cast<std::size_t>(GraphWorkDimension::SvfSteps)] = 3;
  ASSERT_TRUE(engine->apply_graph_work_budget(budget).has_value());
  const auto start = IdentifiedNoteEvent{IdentifiedNoteEvent::Start{.expression = {}, .note_id = 9, .velocity = 1.0f, .key = 60}};
  const TrackCommand commands[] = {
      TrackCommand::identified(start),
      TrackCommand::identified(IdentifiedNoteEvent{IdentifiedNoteEvent::StartWithUpdateLayer{*start.start(), {}}}),
      TrackCommand::identified(IdentifiedNoteEvent{IdentifiedNoteEvent::ExpressionUpdate{9, {}}}),
      TrackCommand::note_on(60, 0.0f, 1.0f),
      TrackCommand::note_on(61, 0.0f, 1.0f),
      TrackCommand::note_off(60),
      TrackCommand::hold(true),
      TrackCommand::all_notes_off(),
      TrackCommand::all_sound_off(),
  };
  first().voices = 1;
  test_support::AllocationCounter counter;
  for (const TrackCommand& command : commands) {
    engine->dispatch_track_command(0, command);
    engine->dispatch_track_command(1, command);
  }
  engine->publish_graph_work();
  const std::uint64_t allocations = counter.count();
  EXPECT_EQ(allocations, 0u);
  EXPECT_GT(engine->refused_by_budget(), 0u);
}

}  // namespace
}  // namespace synth
