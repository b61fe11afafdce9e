#pragma once
// The prepared output: once per output start, before the first device
// callback, wraps the engine built for the negotiated rate into the output
// renderer with its command channel, switches on every facility the output
// options ask for and splits the result into the device callback's part and
// the running output's handles. Everything that can fail is tried here, so
// that a running output never fails for a reason its options could show.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "pcm/diagnostics.hpp"
#include "pcm/frame_clock.hpp"
#include "pcm/render_ahead.hpp"
#include "pcm/waveform/capture.hpp"
#include "synth/engine/engine.hpp"
#include "synth/engine/replacement/control.hpp"
#include "synth/engine/source/publication.hpp"
#include "synth/output/renderer.hpp"
#include "synth/output/source.hpp"
#include "synth/engine/schedule/shared.hpp"

namespace synth::scene {
class PreparedScene;
}

namespace synth::output {

// What the device callback takes over.
struct EngineOutputState {
  pcm::RenderSource source;
  std::optional<pcm::WaveformCaptureWriter> capture;
  std::uint32_t sample_rate = 0;
};

// The track observation's handles: the packet ring of per-block reports, the
// probe reports and the slot through which probe requests are published
// (its return ring takes back the request boxes the reporter is done with).
struct TrackObservation {
  std::shared_ptr<ObservationPacketRing> packets;
  std::shared_ptr<ProbeReports> probes;
};

// What the running output keeps for the control side. Not the engine's own
// telemetry record, which it carries as `engine`.
struct EngineTelemetry {
  EngineSetup setup;
  std::shared_ptr<CommandQueue> commands;
  std::shared_ptr<SequenceMailbox> sequences;
  std::shared_ptr<RendererShared> renderer;
  std::shared_ptr<ScheduleShared> schedule;  // with the schedule statistics
  std::shared_ptr<OutcomeFeed> outcomes;
  std::shared_ptr<synth::EngineTelemetry> engine;
  std::optional<ReplacementPublisher> replacement;
  std::optional<SourceProgramController> source_programs;
  std::shared_ptr<pcm::ProbeRequestSlot> probe_requests;
  std::shared_ptr<EngineObservationRecorder::Shared> command_recording;
  std::shared_ptr<CommandRecordingShared> replacement_recording;
  std::optional<TrackObservation> observation;
  std::optional<pcm::FrameClockReader> frame_clock;
  // The scene the engine was built from, when it was built from one.
  std::shared_ptr<const scene::PreparedScene> scene;
  // With source programs: the control side of live replacement, through
  // which groups, effect packages and effect-control batches reach the
  // engine (its effect hand-off is on).
  std::optional<ReplacementControl> replacement_control;
};

struct PreparedOutput {
  EngineOutputState state;
  EngineTelemetry telemetry;
};

namespace prepared_output {

inline constexpr std::uint64_t kReplacementTailCapacity = 8;
inline constexpr std::uint64_t kProbeReturnSlots = 8;

// The fifteen steps, on the thread that starts the output. `sample_rate` is
// the negotiated rate the engine was built for; `stream_sample_rate` feeds
// the waveform capture, which is made when `waveform` is set. The options
// and the command capacity are the set-up's, which moves into the telemetry.
// On a failure everything built so far is dropped (a render-ahead worker
// that started is stopped and joined) and the failure's text is returned.
// `scene`, when the engine was built from a prepared scene, is kept beside
// the engine in the telemetry.
std::expected<PreparedOutput, std::string> prepare(SynthEngine engine, EngineSetup setup, std::uint32_t sample_rate,
                                                   std::uint32_t stream_sample_rate, bool waveform,
                                                   std::shared_ptr<const scene::PreparedScene> scene = nullptr);

}  // namespace prepared_output
}  // namespace synth::output
