/*
 * Assembles a prepared output from an engine, its settings and a scene. The engine is first
 * changed by value (replacement, then hand-off control), then moved into a renderer together with
 * the receiving end of the command channel, and the optional observers are attached to that
 * renderer. Shared handles are collected before the renderer itself is moved into the render
 * source. The result pairs that source with a telemetry record holding the control-side ends. A
 * step that fails returns its error as text, and what was built so far is dropped.
 */
#include "synth/output/prepared_output.hpp"

#include <utility>

#include "base/invariant.hpp"
#include "synth/output/replacement_recording_error.hpp"
#include "synth/engine/schedule/render/state.hpp"

namespace synth::output::prepared_output {

std::expected<PreparedOutput, std::string> prepare(SynthEngine engine, EngineSetup setup, std::uint32_t sample_rate,
                                                   std::uint32_t stream_sample_rate, bool waveform,
                                                   std::shared_ptr<const scene::PreparedScene> scene) {
  // This is a reference into setup, so it may be read only until setup is moved into the telemetry
  // in step 15.
  const EngineOutputSettings& options = setup.settings;

  // 1. The command channel and the return ring of probe requests.
  const std::uint64_t capacity = schedule::command_channel_capacity(setup.command_capacity);
  // The same capacity is handed to the renderer below, which sizes its command queue from it.
  CommandSchedule channel = schedule::build_command_channel(capacity);
  auto probe_requests = std::make_shared<pcm::ProbeRequestSlot>(kProbeReturnSlots);

  // 2. Live replacement, when the options ask the prepared output for it.
  if (options.prepare_replacement) {
    // Without a replacement policy the reserved latency is zero, but replacement is enabled all
    // the same.
    const float reservation = options.replacement ? options.replacement->latency_reservation : 0.0f;
    // The engine is consumed here and comes back inside the result, so after a failure there is no
    // engine left to continue with.
    auto prepared = SynthEngine::enable_track_replacement(std::move(engine), kReplacementTailCapacity, reservation);
    if (!prepared) return std::unexpected(display_text(prepared.error()));
    engine = std::move(*prepared);
  }

  // 3. The render-ahead mode.
  if (auto ok = output_engine::check_render_ahead(options.render_ahead); !ok) return std::unexpected(ok.error());

  // 4 and 5. The replacement handle and, over it, the source-program
  // controller and the replacement control, which switches the engine's
  // effect hand-off on while the engine is still cold.
  std::optional<ReplacementPublisher> replacement = engine.replacement_publisher();
  std::optional<SourceProgramController> controller;
  std::optional<ReplacementControl> control;
  std::unique_ptr<SourceProgramRuntime> runtime;
  if (options.source_programs) {
    // The controller is built over this handle, so a setup that asks for programs without one
    // breaks a precondition and is not reported as an ordinary error text.
    if (!replacement) base::invariant_failure("source programs validated with replacement policy");
    auto controlled = ReplacementControl::enable(std::move(engine));
    if (!controlled) return std::unexpected(display_text(controlled.error()));
    engine = std::move(controlled->engine);
    control.emplace(std::move(controlled->control));
    controller.emplace(source_program::controller(*replacement, *options.source_programs));
    // The controller stays on the control side in the telemetry, while the runtime half goes to
    // the renderer.
    runtime = controller->take_runtime();
  }

  // 6. The renderer around the engine, the channel and the runtime.
  std::shared_ptr<synth::EngineTelemetry> engine_record = engine.telemetry();
  // The engine is moved from after this call, which is why its telemetry is read first and later
  // steps go through the renderer.
  std::unique_ptr<OutputRenderer> renderer =
      OutputRenderer::create(std::move(engine), std::move(channel.receiver), capacity, std::move(runtime));

  // 7 and 8. Their failures are reported once everything else has passed.
  std::optional<pcm::FrameClockReader> frame_clock;
  std::optional<pcm::FrameClockError> clock_failure;
  if (options.frame_clock) {
    auto reader = renderer->attach_frame_clock(*options.frame_clock);
    if (reader) {
      frame_clock.emplace(std::move(*reader));
    } else {
      // Kept rather than returned, so an error from steps 9 to 13 takes precedence over this one.
      clock_failure = reader.error();
    }
  }
  std::shared_ptr<EngineObservationRecorder::Shared> command_recording;
  std::optional<dsp::RecordingError> recording_failure;
  // Step 9 builds on the observer attached here: without one, attach_recording answers
  // InvalidTake.
  if (options.command_recording) {
    auto observer = renderer->attach_observer(options.command_recording->capacity);
    if (observer) {
      command_recording = std::move(*observer);
    } else {
      recording_failure = observer.error();
    }
  }

  // 9. The structural recording and its snapshot recorder.
  std::shared_ptr<CommandRecordingShared> replacement_recording;
  if (const auto& structural = options.structural_recording) {
    auto attached = renderer->attach_recording(sample_rate, structural->snapshot_capacity, structural->byte_budget,
                                               structural->command_capacity);
    if (!attached) return std::unexpected(display_text(ReplacementRecordingError::from_recording(attached.error())));
    replacement_recording = std::move(*attached);
  }

  // 10. The track observation with its per-block probe reports.
  std::optional<TrackObservation> observation;
  if (const auto& observed = options.observation) {
    auto packets = renderer->attach_diagnostics(observed->packets, observed->interval_us);
    if (!packets) return std::unexpected(display_text(packets.error()));
    // The request ring is passed as a copy of the shared pointer, because the telemetry keeps the
    // same ring.
    auto probes = renderer->attach_probe_reports(observed->interval_us, observed->packets, probe_requests);
    observation = TrackObservation{std::move(*packets), std::move(probes)};
  }

  // 11. The render diagnostics' outcome feed.
  std::shared_ptr<OutcomeFeed> outcomes = renderer->open_outcome_feed();

  // 12. The render source; a render-ahead worker starts here.
  std::shared_ptr<CommandQueue> commands = renderer->command_queue();
  // These handles must be taken now, since the next step moves the renderer away and leaves the
  // pointer null.
  std::shared_ptr<SequenceMailbox> sequences = renderer->sequence_mailbox();
  std::shared_ptr<RendererShared> renderer_shared = renderer->shared();
  // The attach calls above replace renderer members that render_block reads without a lock, so
  // they must be finished before a worker can run.
  auto source = pcm::render_ahead::start(std::unique_ptr<pcm::LiveSource>(std::move(renderer)), options.render_ahead);
  if (!source) return std::unexpected(std::move(source.error()));

  // 13. The waveform capture.
  std::optional<pcm::WaveformCaptureWriter> capture;
  if (waveform) {
    // The capture uses the stream's rate, while the structural recording and the output state get
    // sample_rate.
    auto writer = pcm::WaveformCaptureWriter::create(stream_sample_rate);
    if (!writer) return std::unexpected(std::string(pcm::display_text(writer.error())));
    capture.emplace(std::move(*writer));
  }

  // 14. The remembered failures: the frame clock first.
  if (clock_failure) return std::unexpected(std::string(pcm::display_text(*clock_failure)));
  // Returning here destroys the render source that step 12 has already started.
  if (recording_failure) return std::unexpected(std::string(dsp::display_text(*recording_failure)));

  // 15.
  EngineTelemetry telemetry{std::move(setup),
                            std::move(commands),
                            std::move(sequences),
                            std::move(renderer_shared),
                            std::move(channel.shared),
                            std::move(outcomes),
                            std::move(engine_record),
                            std::move(replacement),
                            std::move(controller),
                            std::move(probe_requests),
                            std::move(command_recording),
                            std::move(replacement_recording),
                            std::move(observation),
                            std::move(frame_clock),
                            std::move(scene),
                            std::move(control)};
  // The output state owns the render source, while the telemetry shares that renderer's queue,
  // mailbox and counters, so both halves act on one renderer.
  return PreparedOutput{EngineOutputState{std::move(*source), std::move(capture), sample_rate}, std::move(telemetry)};
}

}  // namespace synth::output::prepared_output
