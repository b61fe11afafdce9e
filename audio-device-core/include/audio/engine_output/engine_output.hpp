#pragma once
// The engine output preparation: on the output worker thread, once the
// stream's format is known, builds the engine and its prepared output for
// the negotiated rate, sends the running output's engine handles to the
// starter and returns what the data callback takes over.
#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <variant>

#include "audio/device/error.hpp"
#include "audio/engine_output/output_state.hpp"
#include "base/channel.hpp"
#include "pcm/frame_clock.hpp"
#include "pcm/render_ahead.hpp"
#include "pcm/waveform/capture.hpp"
#include "synth/engine/source/publication.hpp"
#include "synth/output/renderer.hpp"
#include "synth/output/source.hpp"

namespace audio {

struct OutputStreamInfo {
  std::string device_name;
  std::uint32_t sample_rate = 0;
  std::uint32_t buffer_frames = 0;
  std::uint16_t channels = 1;
  friend bool operator==(const OutputStreamInfo&, const OutputStreamInfo&) = default;
};

// The running output's view of the source-program controller: its state
// byte (0 healthy; 1 to 3 the source-program errors; 4 and above an
// admission failure).
class SourceProgramControl {
public:
  virtual ~SourceProgramControl() = default;
  virtual std::uint8_t state() const noexcept = 0;
};

// The live renderer's shared record: bit 0 of its status word is set once a
// render failed.
using RenderStatus = synth::output::RendererShared;

// The engine-side handles of a running output.
struct EngineTelemetry {
  // Render-ahead, when the output renders ahead: its shared block and the
  // stop-and-join of its worker.
  std::shared_ptr<pcm::RenderAheadShared> render_ahead;
  std::function<void()> stop_render_ahead;
  std::shared_ptr<SourceProgramControl> source_controller;
  std::shared_ptr<const RenderStatus> render_status;
  std::optional<pcm::FrameClockReader> frame_clock;
  // Every further handle (setup, rings, recordings), released last.
  std::shared_ptr<void> handles;

  EngineTelemetry() = default;
  EngineTelemetry(EngineTelemetry&& other) noexcept;
  EngineTelemetry& operator=(EngineTelemetry&& other) noexcept;
  EngineTelemetry(const EngineTelemetry&) = delete;
  EngineTelemetry& operator=(const EngineTelemetry&) = delete;
  ~EngineTelemetry() { release(); }

  // Stops render-ahead first, then lets go of the controller, the status
  // and clock records and the remaining handles, in that order.
  void release() noexcept;
};

struct BuiltEngineOutput {
  EngineOutputState state;
  EngineTelemetry telemetry;
};

// An engine build refusal: the output path's own error, or the output
// scope capture's refusal.
using EngineBuildError = std::variant<AudioCoreError, pcm::ScopeError>;

// The staged engine set-up: opaque to the stream opening, which hands it
// to the preparation unchanged.
class EngineSetup {
public:
  virtual ~EngineSetup() = default;
  // Builds the engine at `sample_rate` and the prepared output around it.
  virtual std::expected<BuiltEngineOutput, EngineBuildError> build(std::uint32_t sample_rate,
                                                                   const OutputStreamInfo& info, bool waveform) = 0;
};

// What the output worker carries to the stream opening.
struct WorkerInput {
  std::unique_ptr<EngineSetup> setup;
  base::channel::Sender<EngineTelemetry> telemetry;
  bool waveform = false;
};

// Turns the prepared output's source-program controller into the view that
// the running output's owner polls and publishes through. Without one the
// running output keeps the controller behind a view of its state byte.
using ControllerView = std::function<std::shared_ptr<SourceProgramControl>(synth::SourceProgramController)>;

// How the engine is built from a staged set-up.
enum class EngineBuild : std::uint8_t {
  Unlimited, // the ordinary construction, without resource limits
  Budgeted,  // the budgeted construction from the options
  Resolved,  // the budgeted construction against the resolver's pool
  Scene,     // through a prepared scene, with the resolver when there is one
};

namespace output {

// The scene flag chooses the scene; otherwise a resolver chooses the
// resolved build; otherwise options that carry nothing of the budget subset
// (no live replacement, no work budget, no effect bus, no MPE route) are
// built without limits, and any other options with the budgeted build.
EngineBuild engine_build(const synth::output::EngineSetup& setup) noexcept;

// The staged-source builder: the output preflight over the instrument set
// and a copy of the options (with the admission check when a resolver is
// given), and on success the set-up that builds the engine on the output
// worker thread. A refusal is "invalid input: " with the check's text.
std::expected<std::unique_ptr<EngineSetup>, AudioCoreError> stage_engine(
    synth::EngineSettings config, synth::output::EngineOutputSettings settings, std::uint64_t command_capacity,
    std::optional<dsp::ResourcePool> resolver, bool scene, ControllerView view = {});

// Builds through the set-up; a render-ahead source that runs hands its
// producer and shared block to the telemetry, so that the running output
// sees its failure and stops it after the stream has closed.
std::expected<BuiltEngineOutput, EngineBuildError> build_engine_output(std::unique_ptr<EngineSetup> setup,
                                                                       std::uint32_t sample_rate,
                                                                       const OutputStreamInfo& info, bool waveform);

std::expected<EngineOutputState, AudioCoreError> prepare_engine_output(const OutputStreamInfo& info, bool waveform,
                                                                       std::unique_ptr<EngineSetup> setup,
                                                                       base::channel::Sender<EngineTelemetry> telemetry);

} // namespace output
} // namespace audio
