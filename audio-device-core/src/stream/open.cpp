/*
 * Opens and starts the device stream on the worker's thread, and carries the startup protocol and
 * failure reporting around it. Opening picks the device and its configuration, settles a buffer
 * size, prepares the engine, and places the render state in a handoff slot before the stream is
 * built and played. Events sent along the way let the starter wait with a timeout that is
 * suspended while the engine is being prepared. Errors of the running stream go into a shared
 * failure cell, whose code is later turned into a message.
 */
#include <utility>

#include "audio/device/device_list.hpp"
#include "audio/stream/callback.hpp"
#include "audio/stream/stream.hpp"

namespace audio {
namespace stream {
namespace {

constexpr std::uint32_t kAutomaticBufferFrames = 512;
constexpr std::uint32_t kMinBufferFrames = 16;
constexpr std::uint32_t kMaxBufferFrames = 16384;

std::uint32_t clamp_u32(std::uint32_t v, std::uint32_t lo, std::uint32_t hi) noexcept {
  return v < lo ? lo : (v > hi ? hi : v);
}

} // namespace

// Zero asks for the automatic 512 frames; other requests are held to 16 to 16384 first. The
// device's range is applied last and wins: a request of 8 becomes 16, and a device range of 4 to
// 12 then makes it 12.
std::uint32_t negotiate_buffer_frames(std::uint32_t requested, const std::optional<BufferSizeRange>& capability) noexcept {
  std::uint32_t b = requested == 0 ? kAutomaticBufferFrames : clamp_u32(requested, kMinBufferFrames, kMaxBufferFrames);
  if (capability) {
    // A range with min and max swapped is put in order, since the clamp needs lo not to exceed hi.
    const std::uint32_t hi = capability->min > capability->max ? capability->min : capability->max;
    std::uint32_t lo = capability->min > capability->max ? capability->max : capability->min;
    if (lo == 0) lo = 1;
    // An upper bound of 0 is taken as no usable range, and b stays as it was.
    if (hi != 0) b = clamp_u32(b, lo, hi);
  }
  return b;
}

// The two events bracket the slow step: the first stops the starter's clock in wait_for_event(),
// the second starts it again.
std::expected<EngineOutputState, AudioCoreError> prepare_engine(base::channel::Sender<StartupEvent>& events,
                                                                WorkerInput input, const OutputStreamInfo& info) {
  if (auto sent = startup::send_event(events, StartupEvent::preparing()); !sent) {
    return std::unexpected(AudioCoreError::from(sent.error()));
  }
  auto prepared =
      output::prepare_engine_output(info, input.waveform, std::move(input.setup), std::move(input.telemetry));
  // Sent whether or not the preparation succeeded, so an error in prepared is returned with the
  // starter's clock running again.
  if (auto sent = startup::send_event(events, StartupEvent::prepared()); !sent) {
    return std::unexpected(AudioCoreError::from(sent.error()));
  }
  return prepared;
}

std::expected<OpenedOutputStream, AudioCoreError> open_output_stream(Backend& backend, const OutputStreamRequest& request,
                                                                     WorkerInput input,
                                                                     const std::shared_ptr<FailureCell>& failure,
                                                                     base::channel::Sender<StartupEvent>& events) {
  auto device = device_list::find_output_device(backend, request.device);
  if (!device) return std::unexpected(AudioCoreError::from(std::move(device.error())));
  std::string name;
  if (auto own = (*device)->name()) {
    name = std::move(*own);
  } else {
    // A device that cannot give its name does not stop the opening; the requested name stands in
    // for it.
    name = request.device.value_or("default");
  }
  auto config = device_list::default_output_config(**device, request.sample_rate);
  if (!config) return std::unexpected(AudioCoreError::from(std::move(config.error())));

  const std::uint32_t b = negotiate_buffer_frames(request.buffer_frames, config->buffer_size);
  const std::uint16_t channels = config->channels < 1 ? 1 : config->channels;
  OutputStreamInfo info{std::move(name), config->sample_rate, b, channels};

  // The engine needs the settled rate, buffer size and channel count, so this has to follow the
  // negotiation.
  auto prepared = prepare_engine(events, std::move(input), info);
  if (!prepared) return std::unexpected(std::move(prepared.error()));

  std::optional<PendingPromotion> promotion;
  if (request.promote_callback_thread) promotion = PendingPromotion{b, config->sample_rate};
  // The state sits in a shared slot rather than in the callback, so that the second build attempt
  // below can still offer it to a new callback.
  auto handoff = std::make_shared<CallbackHandoff>();
  handoff->state.emplace(std::move(*prepared), b, channels, promotion);
  // This aliasing pointer refers to the counter inside the failure cell but shares ownership of
  // the whole cell, so the counter lives as long as the render state does.
  handoff->state->silent_frames = std::shared_ptr<std::atomic<std::uint64_t>>(failure, &failure->silent_frames);

  auto errors = callback::stream_error(failure);
  StreamConfig stream_config{config->channels, config->sample_rate, b, config->format, request.queue_step_back_after};
  auto built = (*device)->build_output_stream(
      stream_config, callback::data_callback(config->format, handoff, config->sample_rate), errors);
  if (!built) {
    const std::string fixed = display_text(AudioDeviceError::stream(built.error()));
    // The retry leaves the buffer size to the device. Callbacks larger than b frames still work,
    // because the fill splits them into chunks of at most b.
    stream_config.buffer_frames.reset();
    built = (*device)->build_output_stream(
        stream_config, callback::data_callback(config->format, handoff, config->sample_rate), errors);
    if (!built) {
      const std::string fallback = display_text(AudioDeviceError::stream(built.error()));
      return std::unexpected(AudioCoreError::from(AudioDeviceError::stream(
          "output stream failed with fixed buffer (" + fixed + "); default buffer also failed: " + fallback)));
    }
  }
  if (auto played = (*built)->play(); !played) {
    // Destroys the stream that was built but would not start before the error is returned.
    built->reset();
    return std::unexpected(
        AudioCoreError::from(AudioDeviceError::stream("could not start the output stream: " + played.error())));
  }
  return OpenedOutputStream{std::move(*built), std::move(info)};
}

} // namespace stream

namespace startup {

std::expected<void, AudioDeviceError> send_event(base::channel::Sender<StartupEvent>& events, StartupEvent event) {
  if (!events.send(std::move(event))) {
    return std::unexpected(AudioDeviceError::stream("output startup is no longer being awaited"));
  }
  return {};
}

// An offer nobody takes is dropped, never waited on. The starter waits for
// its events in a loop of receives and is between two of them for a moment
// after each announcement, and the worker can report before the starter's
// first receive; within `grace` the offer stays open for the starter's next
// receive, so that a starter still waiting is not taken for one that has
// gone. A starter that has dropped its receiver ends the offer at once.
bool try_send_event(base::channel::Sender<StartupEvent>& events, StartupEvent event, std::chrono::nanoseconds grace) {
  // The channel call tests true when the offer was not taken; the negation makes true mean that
  // the starter has it.
  return !events.try_send_for(std::move(event), grace);
}

// Waits for Ready or Failed and charges the timeout just for time outside engine preparation. With
// a 3 s timeout, 1 s spent before PreparingEngine leaves 2 s for the time after EnginePrepared,
// however long the preparation took.
Waited wait_for_event(base::channel::Receiver<StartupEvent>& events, std::chrono::nanoseconds timeout) {
  using Clock = std::chrono::steady_clock;
  std::chrono::nanoseconds remaining = timeout;
  bool counting = true;
  for (;;) {
    std::expected<StartupEvent, base::channel::RecvTimeoutError> got;
    if (counting) {
      const auto start = Clock::now();
      got = events.recv_timeout(remaining);
      const auto waited = Clock::now() - start;
      // Stops at zero, so that a late wake-up cannot leave a negative timeout for the next
      // receive.
      remaining = waited >= remaining ? std::chrono::nanoseconds::zero() : remaining - waited;
    } else {
      // No time limit applies here; an event or the loss of the worker's sender ends the wait.
      auto value = events.recv();
      if (value) {
        got = std::move(*value);
      } else {
        got = std::unexpected(base::channel::RecvTimeoutError::Disconnected);
      }
    }
    // The flag tells the caller whether the worker is gone or merely late, as the two need
    // different handling of its thread.
    if (!got) return {std::nullopt, got.error() == base::channel::RecvTimeoutError::Disconnected};
    switch (got->kind) {
    case StartupEvent::Kind::PreparingEngine: counting = false; break;
    case StartupEvent::Kind::EnginePrepared: counting = true; break;
    case StartupEvent::Kind::Ready:
    case StartupEvent::Kind::Failed: return {std::move(*got), false};
    }
  }
}

} // namespace startup

namespace output_failure {
// Code 0 means no failure so far. The other codes are those written by
// FailureRecorder::on_error(), and any value besides 1 gets the general message.
std::optional<std::string> message(std::uint8_t code) {
  switch (code) {
  case 0: return std::nullopt;
  case 1: return "audio output device is no longer available";
  default: return "audio output backend reported a stream error";
  }
}
} // namespace output_failure

namespace callback {
namespace {

class FailureRecorder final : public StreamErrorHandler {
public:
  explicit FailureRecorder(std::shared_ptr<FailureCell> failure) : failure_(std::move(failure)) {}
  void on_error(StreamErrorKind kind, const std::string&) noexcept override {
    // A later error overwrites an earlier one, so the cell holds the latest kind.
    failure_->code.store(kind == StreamErrorKind::DeviceNotAvailable ? 1 : 2);
  }
  void on_underflow() noexcept override { failure_->underflows.fetch_add(1, std::memory_order_relaxed); }
  void on_queue(std::uint32_t frames) noexcept override {
    failure_->queued_frames.store(frames, std::memory_order_relaxed);
  }
  void on_graph_watch(bool watching) noexcept override {
    failure_->graph_watched.store(watching, std::memory_order_relaxed);
  }

private:
  std::shared_ptr<FailureCell> failure_;
};

} // namespace

std::shared_ptr<StreamErrorHandler> stream_error(std::shared_ptr<FailureCell> failure) {
  return std::make_shared<FailureRecorder>(std::move(failure));
}

} // namespace callback
} // namespace audio
