/*
 * Checks the step that joins a built engine with its setup into an output: a state whose source is
 * rendered block by block, and telemetry that holds the queues, counters and control handles. Most
 * tests go through the full path of staging, building and preparing; the refusal tests skip the
 * staging so that bad settings get as far as the preparation. Thread counts show that a refusal
 * leaves no worker behind, and allocation counts show that rendering stays off the heap. The last
 * tests push commands and replacements through the telemetry and render to see them arrive.
 */
#include "synth/output/prepared_output.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "base/invariant.hpp"
#include "engine/effects/effects_fixture.hpp"
#include "prepare_fixture.hpp"
#include "synth/engine/command.hpp"
#include "synth/output/prepare_scene.hpp"
#include "synth_test/guitar_tracks.hpp"
#include "thread_count.hpp"
#include "test_support/alloc_counter.hpp"

namespace synth::output {
namespace {

using test::thread_count;

// Each call gives a new object, so a test can change its settings without touching those of
// another.
EngineOutputSettings prepared_session_settings() { return test::session_output_settings(); }

// The same six strings that the shared fixture stages, for tests that build the engine themselves.
EngineSettings prepared_six_strings() { return synth_test::guitar_string_tracks(synth_test::kStandardOpenKeys); }

// Stages and builds as the output start does, then prepares.
std::expected<PreparedOutput, std::string> prepare_with(EngineOutputSettings settings, std::uint64_t capacity = 1024,
                                                        std::uint32_t rate = 48000, std::uint32_t stream_rate = 48000,
                                                        bool waveform = false) {
  return test::prepare_six_strings(std::move(settings), capacity, rate, stream_rate, waveform);
}

// Prepares without the preflight, so that the preparation's own checks run.
std::expected<PreparedOutput, std::string> prepare_unchecked(EngineOutputSettings settings, bool waveform = false,
                                                             std::uint32_t stream_rate = 48000) {
  // The engine is built from the unchanged session settings, and only the setup carries the
  // altered ones. The build therefore succeeds even when the settings under test are invalid, and
  // the refusal can come only from prepare.
  auto engine = output_engine::build(prepared_session_settings(), 48000.0f, prepared_six_strings());
  EXPECT_TRUE(engine.has_value());
  EngineSetup setup{{}, std::move(settings), 1024, std::nullopt, false};
  return prepared_output::prepare(std::move(*engine), std::move(setup), 48000, stream_rate, waveform);
}

// An engine built from a prepared scene keeps the scene beside it; one built
// directly has none.
TEST(PreparedOutput, TheSceneAnEngineWasBuiltFromIsKeptBesideIt) {
  // The last argument is true here and false in the shared fixture. The test reads it back at the
  // end as setup.scene.
  auto setup = source::stage_output(prepared_six_strings(), prepared_session_settings(), 1024, std::nullopt, true);
  ASSERT_TRUE(setup) << setup.error();
  // The scene takes its budget settings from the staged setup, so both describe the same engine.
  // This has to happen before the setup is moved into prepare.
  auto prepared_scene = scene::prepare_scene(48000, prepared_six_strings(), setup->settings.to_budget_settings());
  ASSERT_TRUE(prepared_scene);
  auto shared = std::make_shared<const scene::PreparedScene>(std::move(*prepared_scene));
  auto engine = scene::build_engine_from_scene(*shared);
  ASSERT_TRUE(engine);
  auto prepared = prepared_output::prepare(std::move(*engine), std::move(*setup), 48000, 48000, false, shared);
  ASSERT_TRUE(prepared) << prepared.error();
  // Compares pointers: the telemetry must share the very scene that was passed in, not hold an
  // equal copy.
  EXPECT_EQ(prepared->telemetry.scene, shared);
  EXPECT_TRUE(prepared->telemetry.setup.scene);
  auto direct = prepare_with(prepared_session_settings());
  ASSERT_TRUE(direct) << direct.error();
  EXPECT_EQ(direct->telemetry.scene, nullptr);
}

TEST(PreparedOutput, SessionSettingsGiveADirectSourceWithAController) {
  auto prepared = prepare_with(prepared_session_settings());
  ASSERT_TRUE(prepared.has_value()) << prepared.error();
  const EngineOutputState& state = prepared->state;
  const EngineTelemetry& telemetry = prepared->telemetry;
  // The session settings ask for no render-ahead, so the source exposes its renderer directly and
  // no worker stands between it and the caller.
  EXPECT_FALSE(state.source.is_render_ahead());
  EXPECT_NE(prepared->state.source.direct(), nullptr);
  EXPECT_FALSE(state.capture.has_value());
  EXPECT_EQ(state.sample_rate, 48000u);
  ASSERT_TRUE(telemetry.source_programs.has_value());
  EXPECT_EQ(telemetry.source_programs->limits().event_budget, 256u);
  EXPECT_EQ(telemetry.source_programs->sample_rate(), 48000.0f);
  EXPECT_TRUE(telemetry.replacement.has_value());
  // Facilities that the settings did not ask for stay null or empty, so users of the telemetry
  // must test for them first.
  EXPECT_EQ(telemetry.command_recording, nullptr);
  EXPECT_EQ(telemetry.replacement_recording, nullptr);
  EXPECT_FALSE(telemetry.observation.has_value());
  EXPECT_FALSE(telemetry.frame_clock.has_value());
  EXPECT_NE(telemetry.outcomes, nullptr);
  EXPECT_NE(telemetry.engine, nullptr);
  // The setup is moved into prepare and lives on in the telemetry with its settings intact.
  EXPECT_EQ(telemetry.setup.command_capacity, 1024u);
  EXPECT_TRUE(telemetry.setup.settings.source_programs.has_value());
}

TEST(PreparedOutput, CommandCapacityIsBounded) {
  struct Case {
    std::uint64_t asked;
    std::uint64_t capacity;
  };
  // Zero selects the default of 1024, 20000 is cut to the ceiling of 16384, and 1000 is raised to
  // 1024. A request of exactly 16384 passes unchanged.
  for (const Case c : {Case{0, 1024}, Case{20000, 16384}, Case{1000, 1024}, Case{16384, 16384}}) {
    auto prepared = prepare_with(prepared_session_settings(), c.asked);
    ASSERT_TRUE(prepared.has_value()) << prepared.error();
    EXPECT_EQ(prepared->telemetry.commands->capacity(), c.capacity) << c.asked;
    // The schedule has an input queue of its own, which must get the same bounded capacity as the
    // command queue.
    EXPECT_EQ(prepared->telemetry.schedule->inputs->capacity(), c.capacity) << c.asked;
  }
}

// Each case starts from working session settings and breaks them in one place, or in two where the
// order of the checks matters. The exact text tells which check refused, so a case must not trip
// an earlier one by accident.
TEST(PreparedOutput, RefusesWhatItsOwnChecksFind) {
  struct Case {
    const char* what;
    std::function<void(EngineOutputSettings&)> change;
    bool waveform;
    std::uint32_t stream_rate;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"zero block frames", [](auto& s) { s.render_ahead = pcm::RenderAheadMode::ahead(0, 4); }, false, 48000,
       "render-ahead requires 1..=4096 block frames and 2..=16 ahead blocks"},
      {"voice workers",
       [](auto& s) {
         // The mode itself is within bounds, 256 frames and 4 blocks, so the block check of the
         // first case passes and the voice worker check is reached.
         s.render_ahead = pcm::RenderAheadMode::ahead(256, 4);
         s.render_ahead.voice_workers = 1;
       },
       false, 48000, "render-ahead voice workers require offline-parallel"},
      {"replacement asked twice", [](auto& s) { s.prepare_replacement = true; }, false, 48000,
       display_text(TrackReplacementError::of(TrackReplacementError::Kind::ReplacementNotEnabled))},
      {"structural recording without observer",
       [](auto& s) { s.structural_recording = StructuralRecordingSettings{16, 4096, 16}; }, false, 48000,
       std::string(dsp::display_text(dsp::RecordingError::InvalidTake))},
      {"structural snapshot capacity",
       [](auto& s) {
         // The case above, without command recording, is refused as an invalid take. With
         // recording turned on, the zero snapshot capacity is what gets refused.
         s.command_recording = CommandRecordingSettings{16};
         s.structural_recording = StructuralRecordingSettings{0, 4096, 16};
       },
       false, 48000, "replacement snapshot capacity or byte budget is exhausted"},
      {"no packets", [](auto& s) { s.observation = ObservationSettings{0, 1000}; }, false, 48000,
       "observation policy requires 1..=64 packets and 1..=1000000 interval microseconds"},
      {"scope rate", [](auto&) {}, true, 7999, std::string(pcm::display_text(pcm::ScopeError::UnsupportedRate))},
      {"command recording capacity", [](auto& s) { s.command_recording = CommandRecordingSettings{16385}; }, false,
       48000, "recording capacity exceeds16384 commands"},
      {"frame clock before command recording",
       [](auto& s) {
         // Both settings are bad: 16385 is one above the limit, and the bounds start at zero. The
         // clock's error comes back, so the clock is checked before the recording capacity.
         s.command_recording = CommandRecordingSettings{16385};
         s.frame_clock = pcm::FrameClockBounds{{0, 0}, {1, 0}};
       },
       false, 48000, std::string(pcm::display_text(pcm::FrameClockError::InvalidBounds))},
  };
  // Taken once before the loop, so a thread left over from one case would also fail every later
  // one.
  const std::size_t threads = thread_count();
  for (const Case& c : cases) {
    EngineOutputSettings settings = prepared_session_settings();
    c.change(settings);
    const auto prepared = prepare_unchecked(std::move(settings), c.waveform, c.stream_rate);
    ASSERT_FALSE(prepared.has_value()) << c.what;
    EXPECT_EQ(prepared.error(), c.text) << c.what;
    EXPECT_EQ(thread_count(), threads) << c.what;
  }
}

TEST(PreparedOutput, FrameClockFailureStopsAStartedRenderAheadWorker) {
  const std::size_t threads = thread_count();
  EngineOutputSettings settings = prepared_session_settings();
  // The mode is valid, so the worker can already be running when the clock bounds are refused.
  settings.render_ahead = pcm::RenderAheadMode::ahead(256, 4);
  settings.frame_clock = pcm::FrameClockBounds{{0, 0}, {1, 0}};
  const auto prepared = prepare_unchecked(std::move(settings));
  ASSERT_FALSE(prepared.has_value());
  EXPECT_EQ(prepared.error(), pcm::display_text(pcm::FrameClockError::InvalidBounds));
  // The worker must have ended by the time the error is returned, since the count is read with no
  // wait in between.
  EXPECT_EQ(thread_count(), threads);

  // The same options with valid bounds keep the worker running until the
  // render source is dropped.
  EngineOutputSettings valid = prepared_session_settings();
  valid.render_ahead = pcm::RenderAheadMode::ahead(256, 4);
  // The bounds now start at {1, 0} instead of {0, 0}, which is the difference between acceptance
  // and refusal here.
  valid.frame_clock = pcm::FrameClockBounds{{1, 0}, {2, 0}};
  {
    // The inner scope destroys the output, and with it the source, before the last count is taken.
    auto running = prepare_with(std::move(valid));
    ASSERT_TRUE(running.has_value()) << running.error();
    EXPECT_TRUE(running->state.source.is_render_ahead());
    EXPECT_TRUE(running->telemetry.frame_clock.has_value());
    // Exactly one thread is added. The 4 ahead blocks do not mean four workers.
    EXPECT_EQ(thread_count(), threads + 1);
  }
  EXPECT_EQ(thread_count(), threads);
}

TEST(PreparedOutput, EveryOptionOnAttachesItsFacility) {
  EngineOutputSettings settings = prepared_session_settings();
  // Zero asks for the default capacity, which is read back from the ring below.
  settings.command_recording = CommandRecordingSettings{0};
  settings.structural_recording = StructuralRecordingSettings{64, 65536, 128};
  settings.observation = ObservationSettings{8, 10000};
  settings.frame_clock = pcm::FrameClockBounds{{1, 0}, {2, 0}};
  // Both rates are 44100 so that the check on state.sample_rate cannot pass through the 48000
  // default. The final true asks for the waveform capture, which is an argument and not a setting.
  auto prepared = prepare_with(std::move(settings), 1024, 44100, 44100, true);
  ASSERT_TRUE(prepared.has_value()) << prepared.error();
  const EngineTelemetry& telemetry = prepared->telemetry;
  ASSERT_NE(telemetry.command_recording, nullptr);
  EXPECT_EQ(telemetry.command_recording->ring.capacity(), pcm::kDefaultRecordingCapacity);
  ASSERT_NE(telemetry.replacement_recording, nullptr);
  EXPECT_EQ(telemetry.replacement_recording->structural->snapshot_capacity, 64u);
  ASSERT_TRUE(telemetry.observation.has_value());
  EXPECT_NE(telemetry.observation->packets, nullptr);
  EXPECT_NE(telemetry.observation->probes, nullptr);
  EXPECT_TRUE(telemetry.frame_clock.has_value());
  EXPECT_TRUE(prepared->state.capture.has_value());
  EXPECT_EQ(prepared->state.sample_rate, 44100u);
}

TEST(PreparedOutput, SourceProgramsWithoutAReplacementHandleBreakAnInvariant) {
  EngineOutputSettings settings = prepared_session_settings();
  // Source programs stay requested while the replacement policy they depend on is removed. The
  // engine is also built by a function that takes no output settings, so prepare finds no
  // replacement handle. This is a broken precondition and not bad user input, so it is thrown as
  // an InvariantFailure and not returned as an error string.
  settings.replacement.reset();
  EngineSetup setup{{}, std::move(settings), 1024, std::nullopt, false};
  try {
    (void)prepared_output::prepare(build::build_engine(48000.0f, prepared_six_strings()), std::move(setup), 48000, 48000,
                                   false);
    FAIL() << "prepared without a replacement handle";
  } catch (const base::InvariantFailure& failure) {
    EXPECT_EQ(failure.message(), "source programs validated with replacement policy");
  }
}

TEST(PreparedOutput, TheDirectCallbackAllocatesNothing) {
  auto prepared = prepare_with(prepared_session_settings());
  ASSERT_TRUE(prepared.has_value()) << prepared.error();
  pcm::RenderSource& source = prepared->state.source;
  CommandQueue& commands = *prepared->telemetry.commands;
  // The buffers are allocated before the first count is taken, so they do not show up in the
  // difference.
  std::vector<float> left(256), right(256);
  std::uint64_t queued = 0;
  const std::uint64_t before = test_support::thread_allocation_count();
  for (int block = 0; block < 10000; ++block) {
    // Keys run from 40 to 63 and tracks from 0 to 5. Since 6 divides 24, each track meets just
    // four keys: track 0 gets 40, 46, 52 and 58.
    const auto key = static_cast<std::uint8_t>(40 + block % 24);
    if (commands.try_push(engine_command::track(static_cast<std::uint8_t>(block % 6),
                                                TrackCommand::note_on(key, 0.0f, 0.8f)))) {
      ++queued;
    }
    // Set ahead of the render call it belongs to, as an audio callback would do for its block.
    source.set_pending_playback(pcm::HostInstant{1, 0});
    source.render(left, right);
  }
  EXPECT_EQ(test_support::thread_allocation_count() - before, 0u);
  // The total far exceeds the queue's capacity of 1024, so no push fails only because each render
  // drains the queue. The empty queue confirms it for the last block.
  EXPECT_EQ(queued, 10000u);
  EXPECT_EQ(commands.len(), 0u);
  // A source that did nothing would not allocate either; the block counter shows that the
  // rendering really took place.
  EXPECT_EQ(prepared->telemetry.renderer->blocks.load(), 10000u);
}

// With source programs the output keeps the replacement control, and the
// effect hand-off is on: a control batch and a new set of effects reach the
// running bus graph through the renderer, which allocates nothing for them.
TEST(PreparedOutput, EffectControlsAndHandoffsReachTheRunningBusGraph) {
  const fx::EffectGraphDocument bus = test::tail_chain(0.3);
  EngineOutputSettings settings = prepared_session_settings();
  settings.effect_buses.push_back(test::bus_graph(bus));
  auto prepared = prepare_with(std::move(settings));
  ASSERT_TRUE(prepared.has_value()) << prepared.error();
  ASSERT_TRUE(prepared->telemetry.replacement_control.has_value());
  const ReplacementControl& control = *prepared->telemetry.replacement_control;
  pcm::RenderSource& source = prepared->state.source;
  // The cast reaches the engine inside the renderer, so the test can inspect the live graph. It
  // relies on the source being direct, as it is with the session settings.
  auto* renderer = dynamic_cast<OutputRenderer*>(source.direct());
  ASSERT_NE(renderer, nullptr);
  EXPECT_TRUE(renderer->engine().effects().channel_enabled());
  // Looks up the bus anew on every call, since a hand-off replaces it. It reads the smoother's
  // target and not its current value, which may still be gliding there. A result of -1.0 means the
  // node has no mix parameter.
  const auto mix_target = [renderer] {
    for (const auto& slot : renderer->engine().effects().bus()->node(2).parameters) {
      if (slot.descriptor.key == test::K::mix) return slot.smoother.target();
    }
    return -1.0;
  };
  CommandQueue& commands = *prepared->telemetry.commands;
  std::vector<float> left(256), right(256);
  std::uint64_t block = 0;
  // Counts the allocations made while pushing and rendering. The block number lives outside the
  // lambda, so tracks and keys carry on from one call to the next.
  const auto render_counting_allocations = [&](int blocks) {
    const std::uint64_t before = test_support::thread_allocation_count();
    for (int i = 0; i < blocks; ++i, ++block) {
      (void)commands.try_push(engine_command::track(static_cast<std::uint8_t>(block % 6),
                                                    TrackCommand::note_on(static_cast<std::uint8_t>(40 + block % 24),
                                                                          0.0f, 0.8f)));
      source.render(left, right);
    }
    return test_support::thread_allocation_count() - before;
  };
  // These blocks give a baseline and leave the graph running with sounding strings before the
  // first control arrives.
  EXPECT_EQ(render_counting_allocations(8), 0u);

  const std::uint8_t mix = static_cast<std::uint8_t>(test::K::mix);
  // The batch names the document that the bus is running together with the one change, mix to 0.9.
  // The node written as 3 here is the one that mix_target reads through node(2).
  auto batch = control.control_batch({{EffectControlTarget::bus(), bus}}, {{EffectControlTarget::bus(), 3, mix, 0.9}});
  ASSERT_TRUE(batch.has_value()) << display_text(batch.error());
  // Made in a statement of its own because the next one moves the batch away.
  const ReplacementSnapshot snapshot = ReplacementControl::effect_control_snapshot(*batch, 5, 6);
  auto displaced = control.publish(ReplacementControl::control_group(std::move(*batch), snapshot));
  ASSERT_TRUE(displaced.has_value());
  // Publishing returns a group that was still waiting and got displaced. Null means the slot was
  // free.
  EXPECT_EQ(*displaced, nullptr);
  // A single block is enough for the renderer to take the group, apply it and put it up for
  // collection.
  EXPECT_EQ(render_counting_allocations(1), 0u);
  // The used group returns to the caller, who owns and frees it outside the render call.
  std::unique_ptr<ReplacementGroup> back = control.reclaim();
  ASSERT_NE(back, nullptr);
  const auto outcome = ReplacementControl::outcome(*back);
  // There are two layers: the outer value says that the group was given an outcome at all, the
  // inner one that this outcome is a success.
  ASSERT_TRUE(outcome.has_value());
  EXPECT_TRUE(outcome->has_value()) << display_text(outcome->error());
  EXPECT_TRUE(back->snapshot->consumed);
  EXPECT_DOUBLE_EQ(mix_target(), 0.9);

  auto package = control.prepare_effects({test::bus_graph(test::tail_chain(0.5))});
  ASSERT_TRUE(package.has_value()) << package.error().display_text();
  // Kept only to compare addresses, as the hand-off takes this graph out of the engine.
  const fx::EffectGraphRuntime* before = renderer->engine().effects().bus();
  // Null again means that no earlier package was waiting.
  EXPECT_EQ(control.publish_effects(std::move(*package)), nullptr);
  EXPECT_EQ(render_counting_allocations(1), 0u);
  std::unique_ptr<PreparedEffects> handed = control.reclaim_effects();
  ASSERT_NE(handed, nullptr);
  EXPECT_EQ(handed->status.kind, EffectHandoffStatus::Kind::HandedOver);
  // The first completed hand-off brings the generation to 1.
  EXPECT_EQ(control.effect_generation(), 1u);
  EXPECT_NE(renderer->engine().effects().bus(), before);
  // Goes on for 2000 * 256 = 512000 frames, over ten seconds at 48 kHz, so an allocation that the
  // new graph made late would show up too.
  EXPECT_EQ(render_counting_allocations(2000), 0u);
}

}  // namespace
}  // namespace synth::output
