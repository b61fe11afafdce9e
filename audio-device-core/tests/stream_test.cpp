/*
 * Drives the opening of an output stream from the request to a playing stream, against a fake
 * backend and a scripted engine setup. A worker looks up the device, reports PreparingEngine,
 * prepares the engine, reports again, and then builds and plays the stream, while a starter waits
 * for those reports on a rendezvous channel. A starter found gone at either report ends the
 * opening before a stream is built. The tests keep shared pointers to the backend and the script,
 * so they can still read what was built, rendered or released once the worker has taken its input.
 * Later tests call the failure and startup functions directly, without a worker.
 */
#include "audio/stream/stream.hpp"

#include <thread>

#include <gtest/gtest.h>

#include "fakes.hpp"

namespace {

using audio::AudioCoreError;
using audio::BufferSizeRange;
using audio::OutputStreamRequest;
using audio::StartupEvent;
using audio::testing::FakeBackend;
using audio::testing::ScriptedSetup;

TEST(StreamOpening, NegotiatesTheBufferSize) {
  struct Case {
    std::uint32_t requested;
    std::optional<BufferSizeRange> range;
    std::uint32_t expected;
  };
  // Without a range, 0 means the default of 512 and other requests are held within 16 to 16384. A
  // device range narrows that, its bounds are taken in either order, and {0, 0} counts as no
  // range. With {0, 256}, a request of 8 still rises to 16, and a request of 0 starts from 512 and
  // ends at 256.
  const Case cases[] = {
      {0, std::nullopt, 512},        {1, std::nullopt, 16},         {15, std::nullopt, 16},
      {300, std::nullopt, 300},      {20000, std::nullopt, 16384},  {16, BufferSizeRange{64, 1024}, 64},
      {4096, BufferSizeRange{64, 1024}, 1024}, {16, BufferSizeRange{1024, 64}, 64},
      {4096, BufferSizeRange{1024, 64}, 1024}, {20000, BufferSizeRange{0, 0}, 16384},
      {8, BufferSizeRange{0, 256}, 16},        {0, BufferSizeRange{0, 256}, 256},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(audio::stream::negotiate_buffer_frames(c.requested, c.range), c.expected) << c.requested;
  }
}

// Runs the worker body on a thread of its own with a starter on this one.
struct Harness {
  std::shared_ptr<FakeBackend> backend = std::make_shared<FakeBackend>();
  std::shared_ptr<ScriptedSetup::Script> script = std::make_shared<ScriptedSetup::Script>();
  // Holds the receiver of the latest input() call only. Its disconnection tells a test that the
  // worker has let go of its sender.
  base::channel::Receiver<audio::EngineTelemetry> telemetry;

  Harness() { backend->default_device = audio::testing::named("Fake Out"); }

  // Makes a new telemetry channel on each call and replaces the receiver kept here. The setup is
  // handed over for good, but it shares `script`, through which a test steers and observes it
  // afterwards.
  audio::WorkerInput input(bool waveform = false) {
    auto [tx, rx] = base::channel::unbounded<audio::EngineTelemetry>();
    telemetry = std::move(rx);
    return {std::make_unique<ScriptedSetup>(script), std::move(tx), waveform};
  }
  std::expected<audio::OutputWorker, AudioCoreError> spawn(OutputStreamRequest request = {},
                                                           std::chrono::milliseconds timeout = audio::kStartTimeout) {
    return audio::output_worker::spawn(backend, std::move(request), input(), timeout);
  }
};

TEST(StreamOpening, OpensWithTheNegotiatedFormatAndHandsTheStateToTheCallback) {
  Harness h;
  auto spec = audio::testing::with_default({BufferSizeRange{64, 1024}, 44100, 0, audio::SampleFormat::I16},
                                           {{1, 8000, 48000, BufferSizeRange{64, 1024}, audio::SampleFormat::I16}});
  spec.name.reset(); // reported under the requested name
  h.backend->devices = std::vector{spec};
  OutputStreamRequest request{std::string("Requested"), std::nullopt, 16, false};
  // A lookup by name needs a readable name, so use the default device for the unnamed case.
  h.backend->default_device = spec;
  request.device.reset();
  auto worker = h.spawn(request);
  ASSERT_TRUE(worker) << display_text(worker.error());
  // The 16 frames requested rise to 64, the least the device's range allows. The device has no
  // name and none was requested, so "default" is reported, and its channel count of 0 is reported
  // as 1.
  EXPECT_EQ(worker->info(), (audio::OutputStreamInfo{"default", 44100, 64, 1}));
  auto stream = h.backend->log->last_stream();
  ASSERT_TRUE(stream);
  EXPECT_EQ(stream->config.channels, 0); // the device's own count
  EXPECT_EQ(stream->config.buffer_frames, 64u);
  EXPECT_TRUE(stream->playing);
  EXPECT_EQ(h.script->built_rate.load(), 44100u);
  // With one channel, 4 samples are 4 frames, which is the rendered count expected below.
  std::vector<std::int16_t> buffer(4);
  EXPECT_TRUE(stream->drive(std::span<std::int16_t>(buffer)));
  EXPECT_EQ(buffer, std::vector<std::int16_t>(4, 0)); // mono of 0.25 and -0.25
  EXPECT_EQ(h.script->source->rendered_frames.load(), 4u);
  // close() consumes the worker, and the checks follow with no wait, so it must not return before
  // the worker has dropped its stream and released the source.
  std::move(*worker).close();
  EXPECT_EQ(h.backend->log->live_streams.load(), 0);
  EXPECT_TRUE(h.script->source->released.load());
}

TEST(StreamOpening, FallsBackToTheDefaultBufferThenReportsBothFailures) {
  {
    Harness h;
    // One scripted failure answers the fixed-size build, and the default build after it succeeds.
    // The negotiated 300 frames are still what info() reports.
    h.backend->default_device->build_results = {std::string("fixed refused")};
    auto worker = h.spawn({std::nullopt, std::nullopt, 300, false});
    ASSERT_TRUE(worker);
    EXPECT_EQ(worker->info().buffer_frames, 300u);
    EXPECT_EQ(h.backend->log->events, (std::vector<std::string>{"build fixed 300", "build default"}));
  }
  Harness h;
  h.backend->default_device->build_results = {std::string("no 512"), std::string("no default")};
  auto worker = h.spawn();
  ASSERT_FALSE(worker);
  EXPECT_EQ(display_text(worker.error()),
            "audio stream error: output stream failed with fixed buffer (audio stream error: no 512); default buffer "
            "also failed: audio stream error: no default");
  EXPECT_EQ(h.backend->log->live_streams.load(), 0);
}

TEST(StreamOpening, FailuresBeforeAndAfterThePreparationLeaveNoStream) {
  struct Case {
    std::function<void(Harness&)> arrange;
    std::string expected;
  };
  // The first two cases fail before the preparation and the last two inside it. The play failure
  // comes after the stream was built, so there the live count of 0 shows that a built stream was
  // dropped again.
  const Case cases[] = {
      {[](Harness& h) { h.backend->default_device.reset(); },
       "audio device error: no default output device available"},
      {[](Harness& h) { h.backend->default_device->default_config = std::unexpected(std::string("busy")); },
       "audio device error: could not read the default output format: busy"},
      {[](Harness& h) { h.backend->default_device->play_failure = std::string("device busy"); },
       "audio stream error: could not start the output stream: device busy"},
      {[](Harness& h) { h.script->refuse = AudioCoreError::invalid_input("too many tracks"); },
       "invalid input: too many tracks"},
      {[](Harness& h) { h.script->refuse = pcm::ScopeError::UnsupportedRate; },
       "invalid input: output scope requires an 8..=384 kHz sample rate"},
  };
  for (const auto& c : cases) {
    Harness h;
    // Runs after the constructor, which sets the default device that some cases remove or alter.
    c.arrange(h);
    auto worker = h.spawn();
    ASSERT_FALSE(worker);
    EXPECT_EQ(display_text(worker.error()), c.expected);
    EXPECT_EQ(h.backend->log->live_streams.load(), 0);
  }
}

TEST(StreamOpening, PreparationTimeDoesNotCountAgainstTheDeadline) {
  Harness h;
  h.script->hold = true;
  std::optional<std::expected<audio::OutputWorker, AudioCoreError>> result;
  std::thread starter([&] { result.emplace(h.spawn({}, std::chrono::milliseconds(250))); });
  // The sleep has to begin inside the preparation. Begun earlier, it could use up the 250 ms that
  // do count, and the start would time out.
  h.script->wait_entered();
  // Well past the starter's 250 ms: only the time before and after counts.
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  h.script->release();
  starter.join();
  ASSERT_TRUE(*result) << display_text(result->error());
  EXPECT_EQ((*result)->info().sample_rate, 48000u);
}

TEST(StreamOpening, AStarterThatGaveUpStopsTheWorkerAtItsNextReport) {
  Harness h;
  std::mutex m;
  std::condition_variable cv;
  bool go = false;
  // Holds the worker in the device lookup, so the 10 ms pass before it reports anything. The hook
  // refers to locals of this test, so the test must not end while the worker may still be in it;
  // the wait on the telemetry below covers that.
  h.backend->on_lookup = [&] {
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return go; });
  };
  auto worker = h.spawn({}, std::chrono::milliseconds(10));
  ASSERT_FALSE(worker);
  EXPECT_EQ(display_text(worker.error()), "audio stream start timed out after 10 ms");
  {
    // Set under the mutex, so the change cannot fall between the worker's check of `go` and its
    // sleep, where the notification would be lost.
    std::lock_guard lock(m);
    go = true;
  }
  cv.notify_all();
  // The detached worker finds nobody at PreparingEngine and ends: the
  // telemetry sender it carried goes with it, and nothing was built.
  EXPECT_FALSE(h.telemetry.recv_timeout(std::chrono::seconds(10)));
  // The preparation was never entered, so the worker ended at the report before it.
  EXPECT_FALSE(h.script->entered);
  EXPECT_EQ(h.backend->log->live_streams.load(), 0);
}

TEST(StreamOpening, AStarterGoneDuringThePreparationDiscardsWhatItBuilt) {
  Harness h;
  h.script->hold = true;
  auto [tx, rx] = base::channel::rendezvous<StartupEvent>();
  // The starter takes PreparingEngine, then goes while the engine is built.
  std::thread starter([&h, rx = std::move(rx)]() mutable {
    auto first = rx.recv();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->kind, StartupEvent::Kind::PreparingEngine);
    h.script->wait_entered();
    // Closing has to come before the release. Otherwise the preparation could end and its next
    // report still find a receiver.
    rx.close();
    h.script->release();
  });
  auto failure = std::make_shared<audio::FailureCell>();
  // Called directly, so this thread plays the worker's part and gets the error that a starter
  // already gone could not receive.
  auto opened = audio::stream::open_output_stream(*h.backend, {}, h.input(), failure, tx);
  starter.join();
  ASSERT_FALSE(opened);
  EXPECT_EQ(display_text(opened.error()), "audio stream error: output startup is no longer being awaited");
  EXPECT_TRUE(h.script->source->released.load());
  EXPECT_EQ(h.backend->log->live_streams.load(), 0);
  EXPECT_TRUE(h.backend->log->events.empty()); // no stream was built
}

TEST(StreamOpening, StoppingThenReleasingJoinsOnce) {
  Harness h;
  auto worker = h.spawn();
  ASSERT_TRUE(worker);
  worker->stop();
  // Read straight after stop(), so stop() has to wait until the worker has dropped the stream.
  EXPECT_EQ(h.backend->log->live_streams.load(), 0);
  worker->stop(); // finds no receiver; does not block
}

TEST(StreamOpening, FailureCodesAndTheirMessages) {
  EXPECT_FALSE(audio::output_failure::message(0));
  EXPECT_EQ(audio::output_failure::message(1), "audio output device is no longer available");
  EXPECT_EQ(audio::output_failure::message(2), "audio output backend reported a stream error");
  auto cell = std::make_shared<audio::FailureCell>();
  auto handler = audio::callback::stream_error(cell);
  handler->on_error(audio::StreamErrorKind::Other, "x");
  EXPECT_EQ(cell->code.load(), 2);
  // The later error replaces the code stored before it: 2 becomes 1.
  handler->on_error(audio::StreamErrorKind::DeviceNotAvailable, "y");
  EXPECT_EQ(cell->code.load(), 1);
  handler->on_underflow();
  EXPECT_EQ(cell->underflows.load(), 1u);
}

TEST(StartupWait, ReportsTimeOutAndDisconnectionApart) {
  {
    // `tx` stays alive here, so the wait can only end by running out of time, and neither field is
    // set.
    auto [tx, rx] = base::channel::rendezvous<StartupEvent>();
    auto waited = audio::startup::wait_for_event(rx, std::chrono::milliseconds(1));
    EXPECT_FALSE(waited.event);
    EXPECT_FALSE(waited.disconnected);
  }
  auto [tx, rx] = base::channel::rendezvous<StartupEvent>();
  // The thread owns the only sender, which goes when the thread ends. The wait takes the preparing
  // event without returning it, goes on waiting, and then reports the disconnection.
  std::thread worker([tx = std::move(tx)]() mutable {
    EXPECT_TRUE(audio::startup::send_event(tx, StartupEvent::preparing()));
  });
  auto waited = audio::startup::wait_for_event(rx, std::chrono::seconds(10));
  worker.join();
  EXPECT_FALSE(waited.event);
  EXPECT_TRUE(waited.disconnected);
  // This `tx` was moved into the thread above. Sending through what is left of it gives the same
  // error as a starter that has gone.
  EXPECT_EQ(display_text(audio::startup::send_event(tx, StartupEvent::prepared()).error()),
            "audio stream error: output startup is no longer being awaited");
}

TEST(StartupWait, AnOfferNobodyTakesIsDroppedAndOneAwaitedIsDelivered) {
  using audio::startup::try_send_event;
  {
    // The starter holds its receiver but does not wait: the offer comes
    // back undelivered instead of waiting for it.
    auto [tx, rx] = base::channel::rendezvous<StartupEvent>();
    EXPECT_FALSE(try_send_event(tx, StartupEvent::ready({"Out", 48000, 512, 2}), std::chrono::nanoseconds::zero()));
    // The refused offer was not left in the channel for a later receive to find.
    EXPECT_FALSE(rx.try_recv().value);
    rx.close();
    // Gone altogether: dropped at once, whatever the grace.
    EXPECT_FALSE(try_send_event(tx, StartupEvent::prepared(), std::chrono::hours(1)));
  }
  // A starter that is waiting, before or after the offer begins, takes it.
  auto [tx, rx] = base::channel::rendezvous<StartupEvent>();
  // Either side may arrive first: the offer waits up to 10 s for a receiver. The sender goes right
  // after the delivery, and the wait must still return the event, with its rate of 44100 intact.
  std::thread worker([tx = std::move(tx)]() mutable {
    EXPECT_TRUE(try_send_event(tx, StartupEvent::ready({"Out", 44100, 256, 2}), std::chrono::seconds(10)));
  });
  auto waited = audio::startup::wait_for_event(rx, std::chrono::seconds(10));
  worker.join();
  ASSERT_TRUE(waited.event);
  EXPECT_EQ(waited.event->kind, StartupEvent::Kind::Ready);
  EXPECT_EQ(waited.event->info.sample_rate, 44100u);
}

} // namespace
