/*
 * Runs the output stream on a thread of its own and gives the starter a handle to stop, suspend or
 * resume it. The starter spawns the thread, waits for its startup report, and either receives the
 * handle or an error. The thread opens the stream, reports it, then sleeps until told to stop and
 * destroys the stream itself. The handle holds just a plain pointer to that stream, which is why
 * the pointer must be dropped before the stop message is sent.
 */
#include <string>
#include <system_error>
#include <utility>

#include "audio/stream/stream.hpp"

namespace audio {

OutputWorker::OutputWorker(base::channel::Sender<StopMessage> stop, OutputStreamInfo info,
                           std::shared_ptr<FailureCell> failure, base::NamedThread thread, Stream* stream)
    : stop_(std::move(stop)), info_(std::move(info)), failure_(std::move(failure)), thread_(std::move(thread)),
      stream_(stream) {}

void OutputWorker::stop() {
  // Cleared first because the thread destroys the stream once it gets the message; suspend() and
  // resume() then succeed without doing anything.
  stream_ = nullptr;
  (void)stop_.try_send(StopMessage{});
  // The exchange leaves thread_ empty, so a second stop() does not join again.
  if (auto thread = std::exchange(thread_, std::nullopt)) thread->join();
}

std::expected<void, std::string> OutputWorker::suspend() {
  if (!stream_) return {};
  return stream_->suspend();
}

std::expected<void, std::string> OutputWorker::resume() {
  if (!stream_) return {};
  return stream_->resume();
}

namespace output_worker {

void run(std::shared_ptr<Backend> backend, OutputStreamRequest request, WorkerInput input,
         base::channel::Sender<StartupEvent> events, base::channel::Receiver<StopMessage> stop,
         std::shared_ptr<FailureCell> failure) {
  auto opened = stream::open_output_stream(*backend, request, std::move(input), failure, events);
  if (!opened) {
    (void)startup::try_send_event(events, StartupEvent::failed(std::move(opened.error())));
    return;
  }
  // If the starter has given up, returning here destroys the opened stream on this thread.
  if (!startup::try_send_event(events, StartupEvent::ready(opened->info, opened->stream.get()))) return;
  events.close();
  (void)stop.recv();
  opened->stream.reset();
}

std::expected<OutputWorker, AudioCoreError> spawn(std::shared_ptr<Backend> backend, OutputStreamRequest request,
                                                  WorkerInput input, std::chrono::milliseconds timeout) {
  // An event passes when both sides meet, so a successful offer of Ready proves that the starter
  // received the stream pointer.
  auto [event_tx, event_rx] = base::channel::rendezvous<StartupEvent>();
  auto [stop_tx, stop_rx] = base::channel::unbounded<StopMessage>();
  auto failure = std::make_shared<FailureCell>();

  // Everything the worker touches is its own or shared-owned, so a worker
  // left behind after a time-out may outlive its starter.
  struct Job {
    std::shared_ptr<Backend> backend;
    OutputStreamRequest request;
    WorkerInput input;
    base::channel::Sender<StartupEvent> events;
    base::channel::Receiver<StopMessage> stop;
    std::shared_ptr<FailureCell> failure;
  };
  auto job = std::make_shared<Job>(Job{std::move(backend), std::move(request), std::move(input), std::move(event_tx),
                                       std::move(stop_rx), failure});
  std::optional<base::NamedThread> thread;
  try {
    thread.emplace(kOutputWorkerName, [job](std::stop_token) {
      try {
        run(std::move(job->backend), std::move(job->request), std::move(job->input), std::move(job->events),
            std::move(job->stop), std::move(job->failure));
      } catch (...) {
        // An invariant failure ends the worker; its starter sees it gone.
      }
    });
    // Drops the starter's share, so that the job's contents do not outlive the worker because of
    // it.
    job.reset();
  } catch (const std::system_error& e) {
    return std::unexpected(
        AudioCoreError::from(AudioDeviceError::stream(std::string("could not spawn output worker: ") + e.what())));
  }

  auto waited = startup::wait_for_event(event_rx, timeout);
  // Closed before any join or detach: a worker still offering an event is turned away and can
  // finish instead of waiting for a receiver.
  event_rx.close();
  if (waited.event && waited.event->kind == StartupEvent::Kind::Ready) {
    return OutputWorker(std::move(stop_tx), std::move(waited.event->info), std::move(failure), std::move(*thread),
                        waited.event->stream);
  }
  if (waited.event) {
    // After Failed the worker has nothing left but to return, so this join is short.
    thread->join();
    return std::unexpected(std::move(waited.event->error));
  }
  if (waited.disconnected) {
    thread->join();
    return std::unexpected(
        AudioCoreError::from(AudioDeviceError::stream("output worker exited before the stream became ready")));
  }
  // The worker may still be stuck inside a device call, and a join would stretch the wait past the
  // timeout.
  thread->detach();
  return std::unexpected(AudioCoreError::from(AudioDeviceError::start_timed_out(
      static_cast<std::uint64_t>(timeout.count()))));
}

} // namespace output_worker
} // namespace audio
