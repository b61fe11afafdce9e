/*
 * Renders one audio block from timed inputs under a command budget. begin() receives commands,
 * sweeps stale entries and works out the block, select_due_groups() moves due groups from the heap
 * into state.commands and state.inputs, render() runs the engine, and settle() requeues what was
 * not committed and advances the position. The variant with sources also merges in a program's
 * commands. From then on state.inputs still lists just the external ones, so commits are counted
 * separately for each origin.
 */
#include "synth/engine/schedule/render/budget.hpp"

#include <string>

#include "base/invariant.hpp"
#include "synth/engine/schedule/render/receive.hpp"

namespace synth::budget {

namespace {

using schedule::saturating_add;

[[noreturn]] void stop_thread(const char* message) noexcept { base::invariant_failure_abort(message); }

// Clamps to the range 0 to frames. With position 1000 and 256 frames, time 990 gives 0, 1100 gives
// 100 and 1256 gives 256, the block's end.
std::uint64_t offset_for(std::uint64_t time, std::uint64_t position, std::uint64_t frames) noexcept {
  const std::uint64_t ahead = time < position ? 0 : time - position;
  return ahead < frames ? ahead : frames;
}

struct Block {
  std::uint64_t start = 0;
  std::uint64_t frames = 0;
  std::uint64_t limit = 0;
  std::uint64_t end = 0;
};

// Steps shared by every variant: receive, sweep, block geometry.
Block begin(ScheduleState& state, std::span<float> left, std::span<float> right, std::uint64_t budget) noexcept {
  ScheduleShared& shared = *state.shared;
  Block block;
  block.start = state.position;
  receive::receive_commands(state, shared.generation.load(std::memory_order_relaxed));
  // No sweep is needed while the revision count is zero. Otherwise the cursor kept in the state
  // lets the next block continue where this one stopped.
  if (shared.revision_count.load(std::memory_order_relaxed) != 0)
    state.pending.sweep_stale(state.sweep_cursor, kMaxCommands, state.revision_table(), shared, state.dropped);
  // The shorter buffer sets the length, which keeps both first() calls in render() within range.
  block.frames = left.size() < right.size() ? left.size() : right.size();
  block.limit = budget < kMaxCommands ? budget : kMaxCommands;
  block.end = saturating_add(state.position, block.frames);
  return block;
}

BlockOutcome render(ScheduleState& state, SynthEngine& engine, std::span<float> left, std::span<float> right,
                    const Block& block, std::uint64_t count, EngineObservationRecorder* recorder) noexcept {
  const std::span<const TimedEngineCommand> commands(state.commands.data(), count);
  const std::span<float> l = left.first(block.frames);
  const std::span<float> r = right.first(block.frames);
  BlockOutcome outcome = recorder ? render_loop::render_engine_block_observed(engine, l, r, commands,
                                                                              ObservationSink{*recorder, block.start})
                                  : render_loop::render_engine_block(engine, l, r, commands);
  if (const std::optional<CommandOffsetError> error = outcome.offset_error()) {
    const std::string message = "scheduler emits ordered in-range host offsets: " + debug_text(*error);
    stop_thread(message.c_str());
  }
  const std::uint64_t c = outcome.committed();
  const std::uint64_t h = outcome.completed_host_frames();
  if (c > count || h > block.frames)
    stop_thread("assertion failed: committed <= count && outcome.completed_host_frames <= frames");
  if (outcome.status() == BlockOutcome::Status::Completed) {
    if (c != count) stop_thread("assertion `left == right` failed: a completed block commits every command");
    if (h != block.frames) stop_thread("assertion `left == right` failed: a completed block renders every frame");
  }
  // Commands at one offset commit together or not at all. With offsets 10, 10, 40 a commit of 2 is
  // fine, but a commit of 1 stops here.
  if (c > 0 && c < count && state.commands[c - 1].offset == state.commands[c].offset)
    stop_thread("an engine command boundary cannot partially commit");
  return outcome;
}

// Applies the same rule to external inputs by their time. It needs its own count, since after a
// merge the engine's committed count no longer indexes state.inputs.
void check_input_cut(const ScheduleState& state, std::uint64_t applied, std::uint64_t k) noexcept {
  if (applied > 0 && applied < k && state.inputs[applied - 1].time == state.inputs[applied].time)
    stop_thread("an external same-frame input boundary cannot partially commit");
}

// Receipts and late counts of the applied inputs.
void resolve_applied(ScheduleState& state, std::uint64_t applied, std::uint64_t frames) noexcept {
  // This must run before settle(), because state.position still has to be the start of the block.
  ReceiptTable& receipts = state.shared->receipts;
  for (std::uint64_t i = 0; i < applied; ++i) {
    const ScheduledInput& input = state.inputs[i];
    if (input.receipt.present) {
      // The receipt names the frame where the input took effect. At position 1000, an input timed
      // 990 reports 1000 and is counted as late.
      const std::uint64_t frame = saturating_add(state.position, offset_for(input.time, state.position, frames));
      receipts.mark_applied(input.receipt.slot, input.receipt.ticket, frame);
    }
    if (input.time < state.position) state.late = saturating_add(state.late, 1);
  }
}

// These are separate relaxed stores, so a reader may see values from two different blocks side by
// side.
void publish(const ScheduleState& state) noexcept {
  ScheduleStats& stats = *state.shared->stats;
  stats.generation.store(state.generation, std::memory_order_relaxed);
  stats.committed.store(state.committed, std::memory_order_relaxed);
  stats.late.store(state.late, std::memory_order_relaxed);
  stats.dropped.store(state.dropped, std::memory_order_relaxed);
  stats.position.store(state.position, std::memory_order_relaxed);
}

void requeue(ScheduleState& state, std::uint64_t from, std::uint64_t to) noexcept {
  // If the heap has no room the input is dropped through drop_input instead of being lost without
  // a record.
  for (std::uint64_t i = from; i < to; ++i)
    if (!state.pending.push(state.inputs[i])) receive::drop_input(state, state.inputs[i]);
}

// Applied inputs leave the pending count, the rest go back to the heap, and
// the block's frames move the position.
void settle(ScheduleState& state, std::uint64_t applied, std::uint64_t k, std::uint64_t frames_rendered) noexcept {
  // Only applied inputs leave the pending count here; those going back to the heap are still
  // pending.
  if (applied > 0) state.shared->pending.fetch_sub(applied, std::memory_order_acq_rel);
  requeue(state, applied, k);
  state.committed = saturating_add(state.committed, applied);
  state.position = saturating_add(state.position, frames_rendered);
  publish(state);
}

BlockOutcome render_external(ScheduleState& state, SynthEngine& engine, std::span<float> left,
                             std::span<float> right, std::uint64_t budget,
                             EngineObservationRecorder* recorder) noexcept {
  const Block block = begin(state, left, right, budget);
  const std::uint64_t k = select_due_groups(state, block.end, block.frames, block.limit);
  // The observed render loop records the block's frame range itself.
  const BlockOutcome outcome = render(state, engine, left, right, block, k, recorder);
  const std::uint64_t c = outcome.committed();
  check_input_cut(state, c, k);
  resolve_applied(state, c, block.frames);
  settle(state, c, k, outcome.completed_host_frames());
  return outcome;
}

// Nothing was rendered, so the recorder is advanced by 0 frames at the block's start and flagged
// as degraded.
void refuse_observed(EngineObservationRecorder* recorder, std::uint64_t start) noexcept {
  if (!recorder) return;
  recorder->state().raise(pcm::kObservationDegraded);
  recorder->advance(start, 0);
}

bool stopped_by_program(const BlockOutcome& outcome) noexcept {
  if (outcome.status() == BlockOutcome::Status::Completed) return false;
  const std::optional<InstrumentRenderFault> fault = outcome.fault();
  return fault && std::holds_alternative<SourceProgramRefusal>(fault->cause.kind);
}

}  // namespace

// The frames argument sets only the stop position. The completed and committed counts stay 0, so a
// caller that did render must keep its own counts.
BlockOutcome program_refusal(SourceProgramRefusal refusal, std::uint64_t frames,
                             const ScheduleSourcePrograms& runtime) noexcept {
  BlockOutcome outcome;
  outcome.kind = BlockOutcome::kStagedStop;
  outcome.stop.record = InstrumentRenderFault{.voice = std::nullopt,
                                              .node = std::nullopt,
                                              .lane = std::nullopt,
                                              .cause = InstrumentRenderCause{refusal}};
  outcome.stop.frame = frames;
  outcome.stop.track = runtime.first_reserved_track();
  outcome.stop.generation = runtime.publication_count();
  outcome.completed_frames = 0;
  outcome.committed_commands = 0;
  return outcome;
}

// Fills commands and inputs in step from index 0 and returns how many were taken. The first group
// that cannot go ends the selection, so later groups never overtake it.
std::uint64_t select_due_groups(ScheduleState& state, std::uint64_t end, std::uint64_t frames,
                                std::uint64_t limit) noexcept {
  if (limit == 0) return 0;
  if (limit > kMaxCommands) limit = kMaxCommands;
  std::uint64_t n = 0;
  PendingHeap& heap = state.pending;
  while (!heap.empty()) {
    const ScheduledInput& top = heap.top();
    // An input timed exactly at the block's end is still due and gets offset frames.
    if (top.time > end) break;
    if (top.track_scoped() && top.revision < state.revisions[top.track]) break;  // the sweep removes it
    // A group of 0 cannot be sent; read as one input so the loop always moves.
    const std::uint64_t size = top.group_size == 0 ? 1 : top.group_size;
    // n never exceeds limit, so the subtraction cannot wrap. With limit 8 and 6 taken, a group of
    // 3 waits.
    if (limit - n < size) break;  // a group goes whole or waits
    // A group of 3 starting at sequence 10 needs 12 to have been received.
    if (!state.last_received || *state.last_received < top.sequence + (size - 1)) break;  // not fully arrived
    for (std::uint64_t j = 0; j < size; ++j) {
      // Taking the root repeatedly relies on comes_before keeping the members of a group next to
      // each other.
      const std::optional<ScheduledInput> member = heap.remove_at(0);
      if (!member) stop_thread("complete received group");
      state.commands[n] = TimedEngineCommand{member->body, offset_for(member->time, state.position, frames)};
      state.inputs[n] = *member;
      ++n;
    }
    if (n >= limit) break;
  }
  return n;
}

BlockOutcome render_scheduled_block(ScheduleState& state, SynthEngine& engine, std::span<float> left,
                                    std::span<float> right, std::uint64_t budget) noexcept {
  return render_external(state, engine, left, right, budget, nullptr);
}

BlockOutcome render_scheduled_block_observed(ScheduleState& state, SynthEngine& engine, std::span<float> left,
                                             std::span<float> right, std::uint64_t budget,
                                             EngineObservationRecorder& recorder) noexcept {
  return render_external(state, engine, left, right, budget, &recorder);
}

// The program's commands claim the budget first and external groups share what is left. Both
// refusals before rendering leave the position unchanged.
BlockOutcome render_scheduled_block_with_sources(ScheduleState& state, SynthEngine& engine, std::span<float> left,
                                                 std::span<float> right, std::uint64_t budget,
                                                 ScheduleSourcePrograms& runtime,
                                                 EngineObservationRecorder* recorder) noexcept {
  const Block block = begin(state, left, right, budget);
  std::span<const ProgramCommand> program = runtime.pending_commands();
  if (program.size() > kMaxCommands) program = program.first(kMaxCommands);
  const std::uint64_t t = program.size();

  if (block.limit < t) {
    // No external input has been selected yet, so the heap needs no repair. Publishing still
    // matters, as the sweep may have raised the dropped count.
    publish(state);
    refuse_observed(recorder, block.start);
    return program_refusal(SourceProgramRefusal::EventCapacity, 0, runtime);
  }

  const std::uint64_t k = select_due_groups(state, block.end, block.frames, block.limit - t);

  bool refused = false;
  for (std::uint64_t i = 0; i < k && !refused; ++i) refused = !runtime.accepts_command(state.commands[i].body);
  if (refused) {
    // Groups the program accepts wait for the next block; a group with a
    // refused command is dropped whole.
    for (std::uint64_t i = 0; i < k;) {
      const std::uint64_t size = state.inputs[i].group_size == 0 ? 1 : state.inputs[i].group_size;
      if (i + size > k) stop_thread("selected input group is complete");
      bool accepted = true;
      // The whole group is judged before any member is moved. If groups of 2 and 3 were selected
      // and the second holds a refused command, two inputs are requeued and three dropped.
      for (std::uint64_t j = i; j < i + size; ++j) accepted = accepted && runtime.accepts_command(state.commands[j].body);
      for (std::uint64_t j = i; j < i + size; ++j) {
        if (accepted) {
          requeue(state, j, j + 1);
        } else {
          receive::drop_input(state, state.inputs[j]);
        }
      }
      i += size;
    }
    publish(state);
    runtime.set_refused();
    refuse_observed(recorder, block.start);
    return program_refusal(SourceProgramRefusal::ExternalCommand, 0, runtime);
  }

  // Merge from the end; at equal offsets the external command goes first.
  std::uint64_t i = k;
  std::uint64_t j = t;
  // Filling from the back works in place, because out is never below i and unread external
  // commands are not overwritten. External offsets 5, 40 and program offsets 5, 20 become 5
  // external, 5 program, 20 program, 40 external. The total fits, since k was limited to
  // block.limit - t.
  std::uint64_t out = k + t;
  while (j > 0) {
    --out;
    if (i > 0 && state.commands[i - 1].offset > std::uint64_t{program[j - 1].offset}) {
      state.commands[out] = state.commands[i - 1];
      state.from_program[out] = 0;
      --i;
    } else {
      state.commands[out] = TimedEngineCommand{program[j - 1].payload, program[j - 1].offset};
      state.from_program[out] = 1;
      --j;
    }
  }
  // The remaining external commands are already in position, but their flags may be left over from
  // an earlier block.
  for (std::uint64_t e = 0; e < i; ++e) state.from_program[e] = 0;

  BlockOutcome outcome = render(state, engine, left, right, block, k + t, recorder);
  const std::uint64_t c = outcome.committed();
  const std::uint64_t h = outcome.completed_host_frames();
  std::uint64_t p = 0;
  if (t > 0)
    for (std::uint64_t e = 0; e < c; ++e) p += state.from_program[e];
  // The merge keeps external commands in order, so the committed ones are the first ce inputs. If
  // 3 commit with flags 0, 1, 1, then p is 2 and ce is 1.
  const std::uint64_t ce = c - p;
  check_input_cut(state, ce, k);
  resolve_applied(state, ce, block.frames);

  if (!runtime.advance(h, p)) {
    const BlockOutcome refusal = program_refusal(SourceProgramRefusal::CursorCommit, h, runtime);
    // Only the kind and stop are replaced. The outcome keeps the counts of what was rendered, and
    // settle() still moves the position by h.
    outcome.kind = refusal.kind;
    outcome.stop = refusal.stop;
  }
  settle(state, ce, k, h);
  if (recorder && stopped_by_program(outcome)) recorder->state().raise(pcm::kObservationDegraded);
  return outcome;
}

}  // namespace synth::budget
