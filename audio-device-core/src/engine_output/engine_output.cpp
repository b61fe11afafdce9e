#include "audio/engine_output/engine_output.hpp"

#include <string>
#include <utility>

#include "base/overloaded.hpp"

namespace audio {

EngineTelemetry::EngineTelemetry(EngineTelemetry&& other) noexcept
    : render_ahead(std::move(other.render_ahead)),
      stop_render_ahead(std::exchange(other.stop_render_ahead, nullptr)),
      source_controller(std::move(other.source_controller)),
      render_status(std::move(other.render_status)),
      frame_clock(std::exchange(other.frame_clock, std::nullopt)),
      handles(std::move(other.handles)) {}

EngineTelemetry& EngineTelemetry::operator=(EngineTelemetry&& other) noexcept {
  if (this != &other) {
    release();
    render_ahead = std::move(other.render_ahead);
    stop_render_ahead = std::exchange(other.stop_render_ahead, nullptr);
    source_controller = std::move(other.source_controller);
    render_status = std::move(other.render_status);
    frame_clock = std::exchange(other.frame_clock, std::nullopt);
    handles = std::move(other.handles);
  }
  return *this;
}

void EngineTelemetry::release() noexcept {
  if (auto stop = std::exchange(stop_render_ahead, nullptr)) stop();
  render_ahead.reset();
  source_controller.reset();
  render_status.reset();
  frame_clock.reset();
  handles.reset();
}

namespace output {
namespace {

// A render-ahead worker's producer moves from the device side into the
// telemetry: the running output polls the shared block, which the producer
// keeps alive, and stops and joins the worker once the stream has closed.
// Handles a set-up filled itself are left as they are.
void adopt_render_ahead_handles(EngineOutputState& state, EngineTelemetry& telemetry) {
  pcm::RenderAheadOutput* ahead = state.source.render_ahead();
  if (ahead == nullptr || telemetry.render_ahead || telemetry.stop_render_ahead) return;
  auto producer = std::make_shared<pcm::RenderAheadProducer>(std::move(ahead->producer()));
  telemetry.render_ahead = std::shared_ptr<pcm::RenderAheadShared>(producer, &ahead->shared());
  telemetry.stop_render_ahead = [producer] { (void)producer->shutdown(); };
}

} // namespace

std::expected<BuiltEngineOutput, EngineBuildError> build_engine_output(std::unique_ptr<EngineSetup> setup,
                                                                       std::uint32_t sample_rate,
                                                                       const OutputStreamInfo& info, bool waveform) {
  if (!setup) {
    return std::unexpected(AudioCoreError::invalid_input("output plan has no engine set-up"));
  }
  auto built = setup->build(sample_rate, info, waveform);
  if (built) adopt_render_ahead_handles(built->state, built->telemetry);
  return built;
}

std::expected<EngineOutputState, AudioCoreError> prepare_engine_output(const OutputStreamInfo& info, bool waveform,
                                                                       std::unique_ptr<EngineSetup> setup,
                                                                       base::channel::Sender<EngineTelemetry> telemetry) {
  auto built = build_engine_output(std::move(setup), info.sample_rate, info, waveform);
  if (!built) {
    return std::unexpected(std::visit(
        base::Overloaded{[](const AudioCoreError& e) { return e; },
                         [](pcm::ScopeError e) { return AudioCoreError::invalid_input(std::string(display_text(e))); }},
        built.error()));
  }
  // A starter that has gone drops the telemetry at once; the stream opening
  // finds it gone at its next announcement.
  (void)telemetry.try_send(std::move(built->telemetry));
  return std::move(built->state);
}

} // namespace output
} // namespace audio
