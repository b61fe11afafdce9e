#pragma once
// The output start: stages the engine set-up, starts the output worker,
// collects the engine hand-off and assembles the running output.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "audio/engine_output/engine_output.hpp"
#include "audio/stream/stream.hpp"

namespace audio {

// The interface through which the session uses an open output.
class RunningOutput {
public:
  virtual ~RunningOutput() = default;
  virtual const OutputStreamInfo& telemetry() const noexcept = 0;
  virtual SourceProgramControl* source_controller() const noexcept = 0;
  // Why the output no longer plays, if it does not; changes nothing.
  virtual std::optional<std::string> poll_failure() const = 0;
  // The buffers the device ran out of since the output opened: each one a
  // gap of silence in what played.
  virtual std::uint64_t underruns() const noexcept = 0;
  // The audio the stream keeps queued ahead of the device, in frames; 0
  // when the backend does not tell.
  virtual std::uint32_t queued_frames() const noexcept = 0;
  // The frames rendered since the last audible sample: once they exceed
  // what the stream queues, the device plays silence.
  virtual std::uint64_t silent_frames() const noexcept { return 0; }
  // With nothing to play: the device stops asking for audio, so that an
  // idle output costs nothing, and drops what it holds; the output stays
  // open. The render side does not run meanwhile, so nothing is published
  // to a suspended output before resume().
  virtual std::expected<void, std::string> suspend() { return {}; }
  virtual std::expected<void, std::string> resume() { return {}; }
  // Stops the worker (and with it the stream), then the engine side.
  virtual void close() && = 0;
};

class DesktopOutput final : public RunningOutput {
public:
  DesktopOutput(OutputWorker worker, EngineTelemetry telemetry) noexcept;
  DesktopOutput(DesktopOutput&&) noexcept = default;
  DesktopOutput& operator=(DesktopOutput&&) = delete;
  ~DesktopOutput() override;

  const OutputStreamInfo& telemetry() const noexcept override;
  SourceProgramControl* source_controller() const noexcept override;
  std::optional<std::string> poll_failure() const override;
  std::uint64_t underruns() const noexcept override;
  std::uint32_t queued_frames() const noexcept override;
  std::uint64_t silent_frames() const noexcept override;
  std::expected<void, std::string> suspend() override;
  std::expected<void, std::string> resume() override;
  void close() && override;

  const EngineTelemetry& engine() const noexcept { return telemetry_; }
  const FailureCell& failure() const noexcept { return *worker_->failure(); }

private:
  void release() noexcept;
  std::optional<OutputWorker> worker_;
  EngineTelemetry telemetry_;
};

struct OutputPlan {
  synth::EngineSettings engine; // the instrument set to play
  OutputStreamRequest stream;
  std::uint64_t command_capacity = 1024; // 0 gives 1024; above 16384 is capped
};

namespace output {

inline constexpr std::chrono::milliseconds kTelemetryTimeout{5000};

// Stages the plan's instrument set with a copy of `settings`, the resolver
// and the scene flag, then launches the output; its waveform capture is the
// options' waveform flag. A staging refusal comes back unchanged.
std::expected<DesktopOutput, AudioCoreError> start_output(std::shared_ptr<Backend> backend, OutputPlan plan,
                                                          const synth::output::EngineOutputSettings& settings,
                                                          std::optional<dsp::ResourcePool> resolver, bool scene,
                                                          ControllerView view = {});

struct LaunchTimeouts {
  std::chrono::milliseconds start = kStartTimeout;
  std::chrono::milliseconds telemetry = kTelemetryTimeout;
};
// Waits for the engine hand-off of a started worker and assembles the
// running output; without it, stops and joins the worker.
std::expected<DesktopOutput, AudioCoreError> collect_output(OutputWorker worker,
                                                            base::channel::Receiver<EngineTelemetry>& telemetry,
                                                            std::chrono::milliseconds timeout);

std::expected<DesktopOutput, AudioCoreError> launch_output(std::shared_ptr<Backend> backend,
                                                           OutputStreamRequest request, bool waveform,
                                                           std::unique_ptr<EngineSetup> setup,
                                                           LaunchTimeouts timeouts = {});

} // namespace output
} // namespace audio
