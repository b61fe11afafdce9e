/*
 * Launches outputs on a fake backend with a scripted engine set-up, and checks what reaches the
 * caller and in which order things are torn down. Most tests go through launch_output; two take
 * its halves separately, spawning a worker and then collecting or wrapping its output, so that
 * they can supply a telemetry hand-off or a failure state of their own. The test and the worker
 * share the backend and the script, so stream counts, rates and latches stay readable from the
 * test while the worker runs and after it ends.
 */
#include "audio/output/start.hpp"

#include <gtest/gtest.h>

#include "base/invariant.hpp"
#include "fakes.hpp"

namespace {

using audio::AudioCoreError;
using audio::DesktopOutput;
using audio::testing::FakeBackend;
using audio::testing::ScriptedSetup;

// Every launch wraps the same script in a new ScriptedSetup, so a test must change the backend or
// the script before it launches.
struct Start {
  std::shared_ptr<FakeBackend> backend = std::make_shared<FakeBackend>();
  std::shared_ptr<ScriptedSetup::Script> script = std::make_shared<ScriptedSetup::Script>();
  Start() { backend->default_device = audio::testing::named("Fake Out"); }

  // Launches the scripted set-up on the fake backend.
  std::expected<DesktopOutput, AudioCoreError> launch(audio::OutputStreamRequest request = {}) {
    return audio::output::launch_output(backend, std::move(request), false, std::make_unique<ScriptedSetup>(script));
  }
};

TEST(OutputStart, BuildsTheEngineAtTheNegotiatedRate) {
  Start s;
  // The device prefers 48000 but its range reaches down to 8000, so a request for 44100 is met as
  // asked, and the engine must be built at that same rate.
  s.backend->default_device = audio::testing::with_default(
      {std::nullopt, 48000, 2, audio::SampleFormat::F32},
      {{2, 8000, 48000, std::nullopt, audio::SampleFormat::F32}});
  auto output = s.launch({std::nullopt, 44100, 0, false});
  ASSERT_TRUE(output) << display_text(output.error());
  EXPECT_EQ(output->telemetry().sample_rate, 44100u);
  EXPECT_EQ(s.script->built_rate.load(), 44100u);
  EXPECT_EQ(output->source_controller(), nullptr);
  EXPECT_FALSE(output->poll_failure());
}

TEST(OutputStart, AWorkerThatEndsUnreportedOrTimesOutLeavesNothingBehind) {
  {
    // The worker dies at its first report (an invariant failure in the lookup).
    Start s;
    // The exception must come back from the launch as an error value, not escape to the caller.
    s.backend->on_lookup = [] { throw base::InvariantFailure("lookup broke"); };
    auto output = s.launch();
    ASSERT_FALSE(output);
    EXPECT_EQ(display_text(output.error()), "audio stream error: output worker exited before the stream became ready");
  }
  Start s;
  // Set without the lock, since no worker exists yet to read it.
  s.script->hold = true;
  auto held = s.script;
  // Held before its first report: the lookup waits on the latch too.
  s.backend->on_lookup = [held] {
    std::unique_lock lock(held->mutex);
    held->cv.wait(lock, [&] { return !held->hold; });
  };
  auto output = audio::output::launch_output(s.backend, {}, false, std::make_unique<ScriptedSetup>(s.script),
                                             {std::chrono::milliseconds(10), std::chrono::milliseconds(10)});
  ASSERT_FALSE(output);
  EXPECT_EQ(display_text(output.error()), "audio stream start timed out after 10 ms");
  // Must come before the wait below: a worker still held would keep its reference to the backend,
  // and the loop would never end.
  s.script->release();
  // The detached worker gives up at its next report; wait for it to let go.
  while (s.backend.use_count() > 1) std::this_thread::yield();
  EXPECT_EQ(s.backend->log->live_streams.load(), 0);
  EXPECT_EQ(display_text(AudioCoreError::from(audio::AudioDeviceError::start_timed_out(5000))),
            "audio stream start timed out after 5000 ms");
}

TEST(OutputStart, ATelemetryThatNeverArrivesStopsAndJoinsTheWorker) {
  Start s;
  // Two separate channels: the worker sends into the first while collect_output listens on the
  // second. Spawning therefore succeeds with a live stream, and only the collecting step fails.
  auto [lost_tx, lost_rx] = base::channel::unbounded<audio::EngineTelemetry>();
  auto [tx, rx] = base::channel::unbounded<audio::EngineTelemetry>();
  tx.close(); // the worker's hand-off goes elsewhere: this receiver never gets one
  auto worker = audio::output_worker::spawn(
      s.backend, {}, audio::WorkerInput{std::make_unique<ScriptedSetup>(s.script), std::move(lost_tx), false});
  ASSERT_TRUE(worker);
  EXPECT_EQ(s.backend->log->live_streams.load(), 1);
  auto output = audio::output::collect_output(std::move(*worker), rx, std::chrono::milliseconds(10));
  ASSERT_FALSE(output);
  EXPECT_EQ(display_text(output.error()),
            "audio stream error: output stream started but the engine telemetry handoff never arrived");
  EXPECT_EQ(s.backend->log->live_streams.load(), 0); // joined before the error came back
}

// Reports whatever raw state a test stores in it. With `order` set, its destruction is recorded
// there, so that vector must outlive the controller.
struct Controller final : audio::SourceProgramControl {
  std::uint8_t value = 0;
  std::vector<std::string>* order = nullptr;
  ~Controller() override {
    if (order) order->push_back("controller");
  }
  std::uint8_t state() const noexcept override { return value; }
};

TEST(OutputStart, PollsFailuresInOrderAndRepeatsTheAnswer) {
  struct Case {
    std::uint8_t cell;
    std::uint8_t controller;
    bool ahead_failed;
    bool render_failed;
    std::optional<std::string> expected;
  };
  // Rows switch on the lower-ranked failures too, which shows the ranking: the worker's cell
  // first, then controller states 1 to 3, then render-ahead, then rendering, then the general
  // admission message. In {0, 4, false, true} the cell is clear and state 4 names no cause of its
  // own, so the rendering failure is told. State 200 shows that an unlisted value gets the same
  // general message as 4.
  const Case cases[] = {
      {0, 0, false, false, std::nullopt},
      {1, 3, true, true, "audio output device is no longer available"},
      {2, 1, true, true, "audio output backend reported a stream error"},
      {0, 1, true, true, "source program event block exceeds the shared callback budget"},
      {0, 2, true, true, "source program cursor rejected its applied prefix"},
      {0, 3, true, true, "legacy input attempted to mutate a track reserved by source programs"},
      {0, 4, true, true, "render-ahead source failed"},
      {0, 4, false, true, "source rendering failed"},
      {0, 4, false, false, "source program event/cursor admission failed"},
      {0, 200, false, false, "source program event/cursor admission failed"},
  };
  for (const auto& c : cases) {
    Start s;
    auto [tx, rx] = base::channel::unbounded<audio::EngineTelemetry>();
    auto worker = audio::output_worker::spawn(
        s.backend, {}, audio::WorkerInput{std::make_unique<ScriptedSetup>(s.script), std::move(tx), false});
    ASSERT_TRUE(worker);
    audio::EngineTelemetry telemetry;
    auto controller = std::make_shared<Controller>();
    controller->value = c.controller;
    telemetry.source_controller = controller;
    telemetry.render_ahead = std::make_shared<pcm::RenderAheadShared>(8);
    telemetry.render_ahead->state.store(c.ahead_failed ? 3 : 1);
    auto status = std::make_shared<audio::RenderStatus>();
    status->status.store(c.render_failed ? 1 : 0);
    telemetry.render_status = status;
    // Stored before the worker is moved into the output on the next line.
    worker->failure()->code.store(c.cell);
    DesktopOutput output(std::move(*worker), std::move(telemetry));
    EXPECT_EQ(output.poll_failure(), c.expected);
    // Asking must not use up the failure: the second answer equals the first.
    EXPECT_EQ(output.poll_failure(), c.expected);
    EXPECT_EQ(output.source_controller(), controller.get());
  }
}

TEST(OutputStart, ClosesTheWorkerThenRenderAheadThenTheController) {
  Start s;
  std::vector<std::string> order;
  std::weak_ptr<FakeBackend> backend = s.backend;
  std::weak_ptr<ScriptedSetup::Script> script = s.script;
  // The script stores this function, so a strong pointer to the script inside it would form a
  // cycle and never be freed. The weak pointers can be locked unchecked because `s` outlives the
  // output.
  s.script->fill_telemetry = [&order, backend, script](audio::EngineTelemetry& telemetry) {
    telemetry.stop_render_ahead = [&order, backend, script] {
      // By now the worker has dropped the stream and the callback's state.
      const bool after = backend.lock()->log->live_streams.load() == 0 && script.lock()->source->released.load();
      order.push_back(after ? "render-ahead after worker" : "render-ahead too early");
    };
    auto controller = std::make_shared<Controller>();
    controller->order = &order;
    // Moved, not copied, so that no local reference keeps the controller alive past the
    // telemetry's release of it.
    telemetry.source_controller = std::move(controller);
  };
  auto output = s.launch();
  ASSERT_TRUE(output);
  EXPECT_TRUE(order.empty());
  std::move(*output).close();
  EXPECT_EQ(order, (std::vector<std::string>{"render-ahead after worker", "controller"}));
}

TEST(AudioCoreError, DisplaysEveryVariant) {
  using K = AudioCoreError::Kind;
  EXPECT_EQ(display_text(AudioCoreError::of(K::Io, "No such file")), "io error: No such file");
  EXPECT_EQ(display_text(AudioCoreError::of(K::DecodeFailed, "x")), "decode failed: x");
  EXPECT_EQ(display_text(AudioCoreError::of(K::EncodeFailed, "y")), "encode failed: y");
  // The third argument is a plain number whose meaning depends on the kind: a rate here, a byte
  // count for AllocationFailed.
  EXPECT_EQ(display_text(AudioCoreError::of(K::UnsupportedSampleRate, "", 7000)), "unsupported sample rate: 7000");
  EXPECT_EQ(display_text(AudioCoreError::of(K::AllocationFailed, "render buffers", 4096)),
            "audio allocation failed for render buffers (4096 bytes requested)");
  EXPECT_EQ(display_text(AudioCoreError::of(K::BackendUnavailable, "z")), "backend unavailable: z");
  EXPECT_EQ(display_text(AudioCoreError::from(audio::AudioDeviceError::device("d"))), "audio device error: d");
  // Pins the numeric value, so reordering the kinds in a way that moves Device fails here.
  EXPECT_EQ(static_cast<int>(K::Device), 7);
}

} // namespace
