// The output renderer's cost per device callback: 256 frames at 48 kHz
// (5.33 ms of audio) rendered by render_planar from the default performance
// (six guitar strings) installed as a source program that strums the open E
// chord once a second, with 64 commands from other inputs queued per
// callback. Target: under 2 % of the callback (107 us).
// bench-deps: synth-engine synth-test-engine
#include <benchmark/benchmark.h>

#include <array>
#include <cstdio>
#include <memory>
#include <vector>

#include "support/callback_share.hpp"
#include "synth/engine/command.hpp"
#include "synth/engine/source/publication.hpp"
#include "synth/output/renderer.hpp"
#include "synth_test/guitar_tracks.hpp"

namespace {

// Times a whole device callback, from queueing a batch of commands to the rendered stereo block. A
// timeline of strums is wrapped in a source program and submitted to the engine's mailbox, and
// then engine, schedule receiver and program runtime are handed to one renderer. The timed loop
// touches only that renderer and its command queue, and blocks that do not complete are counted
// without stopping the run.
constexpr float kOutputRate = 48000.0f;
constexpr std::size_t kOutputFrames = 256;
constexpr std::uint64_t kQueuedPerCallback = 64;
constexpr std::uint64_t kStrums = 600;  // ten minutes of audio, longer than any run

// Strums start 48000 frames apart, one second at kOutputRate, and the strings follow each other by
// 40 frames: string 3 of strum 2 falls on 96000 + 120 = 96120. The loops therefore emit the events
// in time order. The whole timeline spans 28,800,000 frames, or 112,500 callbacks.
synth::SourceTimeline strum_timeline() {
  constexpr std::array<std::uint8_t, 6> kChord{40, 47, 52, 56, 59, 64};
  std::vector<synth::SourceTimeline::Event> events;
  for (std::uint64_t strum = 0; strum < kStrums; ++strum)
    for (std::size_t s = 0; s < 6; ++s)
      events.push_back({synth::engine_command::track(static_cast<std::uint8_t>(s),
                                                     synth::TrackCommand::note_on(kChord[s], 0.0f, 0.9f)),
                        strum * 48000 + s * 40});
  return std::move(*synth::SourceTimeline::create(kStrums * 48000, std::move(events), {}, {}, {}, {}, false));
}

// The order is fixed by what each step needs: replacement must be enabled before there is a
// publisher for the controller, and track generations are read while the engine is still held
// here. The track entries point into strings, which has to outlive the create call. A null result
// means that a step was refused.
std::unique_ptr<synth::output::OutputRenderer> renderer_with_program() {
  auto engine = synth::SynthEngine::enable_track_replacement(synth_test::guitar_string_engine(kOutputRate), 8, 0.0f);
  if (!engine) return nullptr;
  auto controller = synth::source_program::controller(*engine->replacement_publisher(), {256, 256, 8});
  const synth::EngineSettings strings = synth_test::guitar_string_tracks(synth_test::kStandardOpenKeys);
  std::vector<synth::SourceProgramTrack> tracks;
  for (std::size_t t = 0; t < strings.tracks.size(); ++t)
    tracks.push_back({true, engine->tracks()[t].generation, &strings.tracks[t].instrument, t});
  auto publication = synth::source_program::create(controller, 1, 0, 48000, strum_timeline(), tracks);
  if (!publication) return nullptr;
  if (!synth::source_program::submit(*controller.handle().mailbox, std::move(*publication))) return nullptr;
  synth::CommandSchedule schedule = synth::CommandSchedule::open(0);
  return synth::output::OutputRenderer::create(std::move(*engine), std::move(schedule.receiver), 1024,
                                               controller.take_runtime());
}

void BM_OutputRenderPlanar(benchmark::State& state) {
  auto renderer = renderer_with_program();
  if (!renderer) {
    state.SkipWithError("the program was refused");
    return;
  }
  const std::shared_ptr<synth::output::CommandQueue> queue = renderer->command_queue();
  std::array<synth::EngineCommand, kQueuedPerCallback> queued{};
  // Six is even, so a track's index has the same parity as i: tracks 0, 2 and 4 are sent 1.0 and
  // tracks 1, 3 and 5 are sent 0.9, in every callback alike.
  for (std::size_t i = 0; i < queued.size(); ++i)
    queued[i] = synth::engine_command::track_gain(static_cast<std::uint8_t>(i % 6), i % 2 == 0 ? 1.0f : 0.9f);
  std::vector<float> left(kOutputFrames), right(kOutputFrames);
  std::uint64_t refused = 0;
  for (auto _ : state) {
    // Pushing the batch is inside the timed region, so its cost counts towards the callback.
    queue->push_slice(queued);
    const synth::BlockOutcome outcome = renderer->render_planar(left, right);
    refused += outcome.kind != synth::BlockOutcome::kCompleted;
    benchmark::DoNotOptimize(left.data());
    benchmark::DoNotOptimize(right.data());
  }
  bench_support::report_callback_share(state, static_cast<double>(kOutputFrames), static_cast<double>(kOutputRate));
  state.counters["refused_blocks"] = static_cast<double>(refused);
  // Read once after the last callback, these two show the end state, not an average.
  state.counters["program_generation"] = static_cast<double>(renderer->runtime()->publication_count());
  state.counters["active_voices"] = static_cast<double>(renderer->engine().active_voice_count());
}
BENCHMARK(BM_OutputRenderPlanar);

} // namespace
