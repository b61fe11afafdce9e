/*
 * Connects the session to the synthesizer: it opens outputs with the session's settings and wraps
 * the synthesizer's program controller in the interface the session uses. build_program makes a
 * program, exchange_pending submits it through the controller's mailbox, and take_acknowledgements
 * collects what the render side returns. Between the last two, the session's record waits in a
 * table under its identity, and restore joins it again with the returned group and its outcome.
 * One mutex guards that table and the stored error texts.
 */
#include "engine/infra/audio/session/engine_stage.hpp"

#include <map>
#include <mutex>
#include <utility>

#include "engine/infra/audio/runtime/performance.hpp"

namespace engine::audio::session_output {
namespace {

using synth::SourcePublication;

// A built program: the synthesizer's publication, held here between the
// build and the hand-over, and again whenever the render side gives it back
// unapplied.
class SynthProgram final : public SourceProgram {
public:
  explicit SynthProgram(std::unique_ptr<SourcePublication> group) : group(std::move(group)) {}
  // Null while the group is with the mailbox or the render side; restore puts it back.
  std::unique_ptr<SourcePublication> group;
};

// Larger words are replaced rather than cut to a byte, since 256 would otherwise read as 0.
std::uint8_t status_byte(std::uint32_t word) { return word > 255 ? publication_status::kNoAcknowledgement : static_cast<std::uint8_t>(word); }

// state, stopped and shared_state read the controller without taking the mutex, so they do not
// wait for a submission or a collection in progress.
class SynthSourceController final : public SourceProgramController {
public:
  explicit SynthSourceController(synth::SourceProgramController controller) : controller_(std::move(controller)) {}

  std::uint8_t state() const noexcept override {
    return controller_.status()->state.load(std::memory_order_acquire);
  }
  bool stopped() const noexcept override { return controller_.stopped(); }

  // The values are loaded one by one and may belong to different moments of rendering. Generation
  // is read first with acquire, so the later reads cannot move ahead of it; the worker compares it
  // with its own playback's generation before it trusts the rest.
  ProgramState shared_state() const noexcept override {
    const synth::SourceProgramStatus& s = *controller_.status();
    ProgramState out;
    out.generation = s.generation.load(std::memory_order_acquire);
    out.position = s.position.load(std::memory_order_relaxed);
    out.rendered_frames = s.clock.load(std::memory_order_relaxed);
    out.active = s.active.load(std::memory_order_relaxed);
    out.faulted = s.state.load(std::memory_order_relaxed) != synth::SourceProgramStatus::kRunning;
    return out;
  }

  // Returns the publication this one displaced before it was taken, or null. Null means either
  // that nothing was displaced or that the submission failed, and only stopped() tells the two
  // apart. Identities must differ among publications in flight, because the table holds one record
  // for each.
  std::unique_ptr<Publication> exchange_pending(std::unique_ptr<Publication> publication) override {
    std::lock_guard lock(mutex_);
    std::unique_ptr<SourcePublication> group;
    // A missing program, or one whose group is already out, is sent as an empty publication under
    // the same identity.
    if (auto* program = dynamic_cast<SynthProgram*>(publication->program.get()); program && program->group) {
      group = std::move(program->group);
    } else {
      group = synth::source_program::empty_publication(controller_, publication->identity);
    }
    const std::uint64_t identity = publication->identity;
    // Recorded before the submission, so that restore finds the record whether the group is
    // refused, displaced or acknowledged later.
    in_flight_[identity] = std::move(publication);
    auto submitted = synth::source_program::submit(*controller_.handle().mailbox, std::move(group));
    if (!submitted) {
      // The engine side is gone; the caller sees the controller stopped.
      restore(identity, std::move(submitted.error().group));
      return nullptr;
    }
    if (!*submitted) return nullptr;
    // The displaced group carries its own identity, which differs from the one just submitted.
    const std::uint64_t displaced = publication_identity(**submitted);
    return restore(displaced, std::move(*submitted));
  }

  // Empties the mailbox's return side in one call. Returned items without a group, or whose
  // identity has no record, are skipped.
  std::vector<std::unique_ptr<Publication>> take_acknowledgements() override {
    std::lock_guard lock(mutex_);
    std::vector<std::unique_ptr<Publication>> out;
    while (auto returned = controller_.handle().mailbox->reclaim()) {
      std::unique_ptr<SourcePublication> group = std::move(returned->payload);
      if (!group) continue;
      const std::uint64_t identity = publication_identity(*group);
      if (auto record = restore(identity, std::move(group))) out.push_back(std::move(record));
    }
    return out;
  }

  // Takes no lock, as it touches neither the table nor the texts. Nothing is submitted here; the
  // group stays in the program until exchange_pending takes it.
  std::expected<std::shared_ptr<SourceProgram>, std::string> build_program(
      std::uint64_t identity, std::uint64_t generation, const PreparedPerformance& performance) override {
    const synth::EngineTelemetry* engine = controller_.handle().telemetry.get();
    std::vector<synth::SourceProgramTrack> tracks;
    for (std::size_t t = 0; t < performance.instrument.tracks.size(); ++t) {
      synth::SourceProgramTrack track;
      // A track the running engine does not have, or any track when there is no telemetry, is
      // passed as unbound with generation 0.
      track.bound = engine != nullptr && t < engine->track_generations.size();
      track.generation = track.bound ? engine->track_generations[t].load(std::memory_order_acquire) : 0;
      // Points into the performance, so the performance must stay alive until create returns.
      track.configuration = &performance.instrument.tracks[t].instrument;
      track.index = t;
      tracks.push_back(track);
    }
    // The program owns its own copy of the performance's timeline.
    const synth::SourceTimeline& t = performance.timeline;
    auto timeline = synth::SourceTimeline::create(
        t.duration(), {t.entry().begin(), t.entry().end()}, {t.cycle().begin(), t.cycle().end()},
        {t.finish().begin(), t.finish().end()}, {t.ending().begin(), t.ending().end()},
        {t.stop().begin(), t.stop().end()}, t.looping());
    if (!timeline) return std::unexpected(std::string("the performance's timeline could not be copied"));
    auto group = synth::source_program::create(controller_, identity, generation, performance.sample_rate,
                                               std::move(*timeline), tracks);
    if (!group) return std::unexpected(synth::display_text(group.error()));
    return std::make_shared<SynthProgram>(std::move(*group));
  }

  // Prefers the text stored from a real error, which can name details, then the general text for
  // codes 20 to 35, and last the bare number.
  std::string status_text(std::uint8_t status) const override {
    std::lock_guard lock(mutex_);
    if (const auto found = texts_.find(status); found != texts_.end()) return found->second;
    if (status >= 20 && status <= 35)
      return synth::display_text(synth::SourceProgramError::of(static_cast<synth::SourceProgramError::Kind>(status)));
    return "source program publication failed with status " + std::to_string(status);
  }

private:
  // A group without a source counts as identity 0.
  static std::uint64_t publication_identity(const SourcePublication& group) {
    return group.source ? group.source->identity : 0;
  }

  // Puts the group back under its record and fills the record from what the
  // render side wrote; the record, taken out of the in-flight table.
  std::unique_ptr<Publication> restore(std::uint64_t identity, std::unique_ptr<SourcePublication> group) {
    const auto found = in_flight_.find(identity);
    if (found == in_flight_.end()) return nullptr;
    std::unique_ptr<Publication> record = std::move(found->second);
    in_flight_.erase(found);
    // A group given back without an outcome was never taken: it goes out again as it is.
    const bool untaken = group->status == synth::kReplacementGroupNoOutcome;
    record->status = untaken ? publication_status::kUntaken : status_byte(group->status);
    // The record may have been out before, so old member results are cleared first.
    record->entries.clear();
    for (const synth::ReplacementMember& member : group->members) record->entries.push_back(status_byte(member.status));
    if (group->source) {
      record->generation = group->source->committed_generation;
      if (const auto& error = group->source->error) {
        record->expected_generation = error->expected;
        record->actual_generation = error->actual;
        // Keeps the latest text for each code, for status_text to find after the group itself has
        // gone.
        texts_[static_cast<std::uint8_t>(error->code())] = synth::display_text(*error);
      }
    }
    // Giving the group back to the program lets the same program be published again without a new
    // build.
    if (auto* program = dynamic_cast<SynthProgram*>(record->program.get())) {
      program->group = std::move(group);
    } else if (untaken) {
      // An empty publication keeps its group so that a resubmission sends the same one.
      record->program = std::make_shared<SynthProgram>(std::move(group));
    }
    return record;
  }

  synth::SourceProgramController controller_;
  mutable std::mutex mutex_;
  std::map<std::uint64_t, std::unique_ptr<Publication>> in_flight_;
  std::map<std::uint8_t, std::string> texts_;
};

} // namespace

// The same limits apply to each output that start_output opens; the plan does not alter them.
synth::output::EngineOutputSettings engine_settings() {
  synth::output::EngineOutputSettings settings;
  settings.replacement = synth::ReplacementSettings{.tail_capacity = 8, .latency_reservation = 32.0f};
  settings.source_programs = synth::SourceCallbackLimits{.block_frames = 16384, .event_budget = 256, .loop_transitions = 64};
  return settings;
}

// Copies the plan field by field, so the caller's plan stays usable, while the resolver is moved
// out of build.
std::expected<::audio::DesktopOutput, ::audio::AudioCoreError> start_output(std::shared_ptr<::audio::Backend> backend,
                                                                        const SessionOutputPlan& plan,
                                                                        OutputBuild build) {
  ::audio::OutputPlan output_plan;
  output_plan.engine = plan.instrument;
  output_plan.stream.device = plan.device;
  output_plan.stream.sample_rate = plan.sample_rate;
  output_plan.stream.buffer_frames = plan.buffer_frames;
  output_plan.stream.promote_callback_thread = plan.promote_callback_thread;
  output_plan.stream.queue_step_back_after = plan.queue_step_back_after;
  output_plan.command_capacity = plan.command_capacity;
  // The output layer calls the function below with the synthesizer's controller and receives the
  // wrapped one, through which the session then publishes its programs.
  return ::audio::output::start_output(
      std::move(backend), std::move(output_plan), engine_settings(), std::move(build.resolver), build.scene,
      [](synth::SourceProgramController controller) -> std::shared_ptr<::audio::SourceProgramControl> {
        return source_controller(std::move(controller));
      });
}

std::shared_ptr<SourceProgramController> source_controller(synth::SourceProgramController controller) {
  return std::make_shared<SynthSourceController>(std::move(controller));
}

} // namespace engine::audio::session_output
