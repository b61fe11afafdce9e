#pragma once
// Opening the output stream on the output worker thread, the start-up
// hand-shake with the starter, and the worker handle.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "audio/device/backend.hpp"
#include "audio/device/error.hpp"
#include "audio/engine_output/engine_output.hpp"
#include "base/channel.hpp"
#include "base/thread.hpp"

namespace audio {

struct OutputStreamRequest {
  std::optional<std::string> device;          // none: the system default
  std::optional<std::uint32_t> sample_rate;   // none: the device's default
  std::uint32_t buffer_frames = 0;            // 0: automatic
  bool promote_callback_thread = false;
  std::chrono::milliseconds queue_step_back_after = kQueueStepBackAfter;
};

// The stream's failure code (0 none, 1 device gone, 2 other error), written
// by the error callback; beside it the dropouts the library or the server
// reported, counted on their threads with one atomic addition each, the
// audio the stream keeps queued (frames; 0 while unknown), whether the
// server's graph is watched for lost cycles, and the frames the data
// callback has rendered since its last audible sample.
struct FailureCell {
  std::atomic<std::uint8_t> code{0};
  std::atomic<std::uint64_t> underflows{0};
  std::atomic<std::uint32_t> queued_frames{0};
  std::atomic<bool> graph_watched{false};
  std::atomic<std::uint64_t> silent_frames{0};
};

struct OpenedOutputStream {
  std::unique_ptr<Stream> stream;
  OutputStreamInfo info;
};

struct StartupEvent {
  enum class Kind : std::uint8_t { Failed, Ready, PreparingEngine, EnginePrepared };
  Kind kind = Kind::PreparingEngine;
  AudioCoreError error{};  // Failed
  OutputStreamInfo info{}; // Ready
  // Ready: the worker's stream, which lives until the worker is stopped.
  Stream* stream = nullptr;

  static StartupEvent failed(AudioCoreError e) { return {Kind::Failed, std::move(e), {}, nullptr}; }
  static StartupEvent ready(OutputStreamInfo i, Stream* s = nullptr) { return {Kind::Ready, {}, std::move(i), s}; }
  static StartupEvent preparing() { return {Kind::PreparingEngine, {}, {}, nullptr}; }
  static StartupEvent prepared() { return {Kind::EnginePrepared, {}, {}, nullptr}; }
};

struct StopMessage {};

inline constexpr std::chrono::milliseconds kStartTimeout{5000};
inline constexpr const char* kOutputWorkerName = "audio-core output worker";

namespace stream {

// The device buffer in frames for a request and a capability.
std::uint32_t negotiate_buffer_frames(std::uint32_t requested, const std::optional<BufferSizeRange>& capability) noexcept;

std::expected<OpenedOutputStream, AudioCoreError> open_output_stream(Backend& backend, const OutputStreamRequest& request,
                                                                     WorkerInput input,
                                                                     const std::shared_ptr<FailureCell>& failure,
                                                                     base::channel::Sender<StartupEvent>& events);

std::expected<EngineOutputState, AudioCoreError> prepare_engine(base::channel::Sender<StartupEvent>& events,
                                                                WorkerInput input, const OutputStreamInfo& info);

} // namespace stream

namespace startup {

std::expected<void, AudioDeviceError> send_event(base::channel::Sender<StartupEvent>& events, StartupEvent event);
// How long an offer waits for a starter between two of its receives.
inline constexpr std::chrono::milliseconds kOfferGrace{500};
// True when the starter took the event; an event nobody takes is dropped.
bool try_send_event(base::channel::Sender<StartupEvent>& events, StartupEvent event,
                    std::chrono::nanoseconds grace = kOfferGrace);

struct Waited {
  std::optional<StartupEvent> event;
  bool disconnected = false;
};
// Waits for `Ready` or `Failed`; the time between `PreparingEngine` and
// `EnginePrepared` does not count against the time-out.
Waited wait_for_event(base::channel::Receiver<StartupEvent>& events, std::chrono::nanoseconds timeout);

} // namespace startup

namespace output_failure {
std::optional<std::string> message(std::uint8_t code);
}

namespace callback {
// The error handler installed on a stream: stores 1 for a device that went
// away, 2 for any other error, and counts underflowed buffers.
std::shared_ptr<StreamErrorHandler> stream_error(std::shared_ptr<FailureCell> failure);
} // namespace callback

// The starter's handle on the output worker thread.
class OutputWorker {
public:
  OutputWorker(base::channel::Sender<StopMessage> stop, OutputStreamInfo info, std::shared_ptr<FailureCell> failure,
               base::NamedThread thread, Stream* stream = nullptr);
  OutputWorker(OutputWorker&&) noexcept = default;
  OutputWorker& operator=(OutputWorker&&) = delete;
  ~OutputWorker() { stop(); }

  // Tells the worker to drop its stream and joins it (once).
  void stop();
  void close() && { stop(); }

  // The worker's stream while nothing is to be played (Stream::suspend) and
  // again once something is; nothing to do once the worker has stopped.
  std::expected<void, std::string> suspend();
  std::expected<void, std::string> resume();

  const OutputStreamInfo& info() const noexcept { return info_; }
  const std::shared_ptr<FailureCell>& failure() const noexcept { return failure_; }

private:
  base::channel::Sender<StopMessage> stop_;
  OutputStreamInfo info_;
  std::shared_ptr<FailureCell> failure_;
  std::optional<base::NamedThread> thread_;
  Stream* stream_ = nullptr; // owned by the worker thread, which waits for the stop
};

namespace output_worker {

void run(std::shared_ptr<Backend> backend, OutputStreamRequest request, WorkerInput input,
         base::channel::Sender<StartupEvent> events, base::channel::Receiver<StopMessage> stop,
         std::shared_ptr<FailureCell> failure);

// Starts the worker and waits for its verdict (preparation time excluded).
std::expected<OutputWorker, AudioCoreError> spawn(std::shared_ptr<Backend> backend, OutputStreamRequest request,
                                                  WorkerInput input,
                                                  std::chrono::milliseconds timeout = kStartTimeout);

} // namespace output_worker
} // namespace audio
