/*
 * Brings up an audio output and gives the caller one handle that owns both its worker and the
 * engine's telemetry. The engine is staged first, then the worker is spawned, and once the stream
 * is ready the telemetry it sends back is collected from a channel. After that the handle answers
 * polls for failures and counters by loading atomics shared with the stream's callbacks. Teardown
 * runs in the opposite direction of the data: the worker goes first, the telemetry after it.
 */
#include "audio/output/start.hpp"

#include <utility>

namespace audio {

DesktopOutput::DesktopOutput(OutputWorker worker, EngineTelemetry telemetry) noexcept
    : worker_(std::move(worker)), telemetry_(std::move(telemetry)) {}

DesktopOutput::~DesktopOutput() { release(); }

// Serves both close() and the destructor, so it can run twice on one object; the second pass finds
// worker_ empty and skips it.
void DesktopOutput::release() noexcept {
  // The worker first: once it has dropped the stream nothing renders into
  // the device, and the engine side can stop.
  if (worker_) {
    std::move(*worker_).close();
    worker_.reset();
  }
  telemetry_.release();
}

// Needs a live worker: worker_ is dereferenced without a test, so this must not be called after
// close().
const OutputStreamInfo& DesktopOutput::telemetry() const noexcept { return worker_->info(); }

SourceProgramControl* DesktopOutput::source_controller() const noexcept { return telemetry_.source_controller.get(); }

// The first match wins, in this order: stream error, controller states 1 to 3, render-ahead,
// render status, then controller states from 4 up. With controller state 5 and a failed
// render-ahead source, the caller gets "render-ahead source failed".
std::optional<std::string> DesktopOutput::poll_failure() const {
  if (worker_) {
    if (auto m = output_failure::message(worker_->failure()->code.load(std::memory_order_relaxed))) return m;
  }
  // A missing controller reads as state 0, which matches no failure below.
  const std::uint8_t controller = telemetry_.source_controller ? telemetry_.source_controller->state() : 0;
  switch (controller) {
  case 1: return "source program event block exceeds the shared callback budget";
  case 2: return "source program cursor rejected its applied prefix";
  case 3: return "legacy input attempted to mutate a track reserved by source programs";
  default: break;
  }
  if (telemetry_.render_ahead && telemetry_.render_ahead->current_state() == pcm::RenderAheadState::Failed) {
    return "render-ahead source failed";
  }
  if (telemetry_.render_status &&
      (telemetry_.render_status->status.load(std::memory_order_relaxed) & synth::output::kRenderFailed) != 0) {
    return "source rendering failed";
  }
  if (controller >= 4) return "source program event/cursor admission failed";
  return std::nullopt;
}

std::uint64_t DesktopOutput::underruns() const noexcept {
  return worker_ ? worker_->failure()->underflows.load(std::memory_order_relaxed) : 0;
}

std::uint32_t DesktopOutput::queued_frames() const noexcept {
  return worker_ ? worker_->failure()->queued_frames.load(std::memory_order_relaxed) : 0;
}

std::uint64_t DesktopOutput::silent_frames() const noexcept {
  return worker_ ? worker_->failure()->silent_frames.load(std::memory_order_relaxed) : 0;
}

// With no worker there is nothing to pause, and that counts as success; resume() follows the same
// rule.
std::expected<void, std::string> DesktopOutput::suspend() {
  if (!worker_) return {};
  return worker_->suspend();
}

std::expected<void, std::string> DesktopOutput::resume() {
  if (!worker_) return {};
  return worker_->resume();
}

void DesktopOutput::close() && { release(); }

namespace output {

std::expected<DesktopOutput, AudioCoreError> start_output(std::shared_ptr<Backend> backend, OutputPlan plan,
                                                          const synth::output::EngineOutputSettings& settings,
                                                          std::optional<dsp::ResourcePool> resolver, bool scene,
                                                          ControllerView view) {
  auto setup = stage_engine(std::move(plan.engine), settings, plan.command_capacity, std::move(resolver), scene,
                            std::move(view));
  // A staging error returns here, before a worker thread exists, so there is nothing to stop.
  if (!setup) return std::unexpected(std::move(setup.error()));
  return launch_output(std::move(backend), std::move(plan.stream), settings.waveform, std::move(*setup));
}

std::expected<DesktopOutput, AudioCoreError> launch_output(std::shared_ptr<Backend> backend,
                                                           OutputStreamRequest request, bool waveform,
                                                           std::unique_ptr<EngineSetup> setup,
                                                           LaunchTimeouts timeouts) {
  // The sending half travels to the worker inside WorkerInput, while the receiving half stays here
  // for collect_output().
  auto [telemetry_tx, telemetry_rx] = base::channel::unbounded<EngineTelemetry>();
  WorkerInput input{std::move(setup), std::move(telemetry_tx), waveform};
  auto worker = output_worker::spawn(std::move(backend), std::move(request), std::move(input), timeouts.start);
  if (!worker) return std::unexpected(std::move(worker.error()));
  auto output = collect_output(std::move(*worker), telemetry_rx, timeouts.telemetry);
  telemetry_rx.close();
  return output;
}

std::expected<DesktopOutput, AudioCoreError> collect_output(OutputWorker worker,
                                                            base::channel::Receiver<EngineTelemetry>& telemetry,
                                                            std::chrono::milliseconds timeout) {
  auto received = telemetry.recv_timeout(timeout);
  if (!received) {
    // stop() joins the thread, so the stream is already gone when the caller sees the error.
    worker.stop();
    return std::unexpected(AudioCoreError::from(
        AudioDeviceError::stream("output stream started but the engine telemetry handoff never arrived")));
  }
  return DesktopOutput(std::move(worker), std::move(*received));
}

} // namespace output
} // namespace audio
