/*
 * Exercises rendering of audio blocks from a command schedule, where a budget limits how many
 * commands one block may take. Inputs are sent through the schedule's shared side, received into a
 * pending heap, selected in whole groups once due, and applied to the engine at their frame. The
 * receiver's position carries over from call to call, so the sequence of block calls in a test
 * decides which inputs are early, due or late. Results are checked from several sides: the
 * returned outcome, the receiver state, the shared counters and receipts, and the notes the
 * instruments logged. Plain, observed and source-program variants of the renderer are covered,
 * including blocks that stop or are refused partway.
 */
#include "synth/engine/schedule/render/budget.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "engine/loop_fixture.hpp"
#include "schedule_fixture.hpp"
#include "synth/engine/schedule/render/receive.hpp"
#include "test_support/alloc_counter.hpp"

namespace synth {
namespace {

using test::LoopInstrument;
using test::note_input;
using test::send;
using test::send_with_receipt;

// Member order matters: loop_engine receives the instruments vector while the engine member is
// being initialised, so the vector must be declared, and therefore constructed, before the engine.
struct BudgetRig {
  explicit BudgetRig(std::size_t tracks = 2) : engine(test::loop_engine(instruments, tracks)) {
    for (LoopInstrument* i : instruments) i->always_sounding = true;
  }
  std::vector<LoopInstrument*> instruments;
  SynthEngine engine;
  CommandSchedule schedule = CommandSchedule::open(64);
  std::vector<float> left = std::vector<float>(256);
  std::vector<float> right = std::vector<float>(256);

  ScheduleState& state() { return schedule.receiver; }
  ScheduleShared& shared() { return *schedule.shared; }
  // The budget counts commands, not frames. The default of 256 equals the buffer length by
  // coincidence of size and is far above what these tests send at once.
  BlockOutcome block(std::uint64_t budget = 256) {
    return budget::render_scheduled_block(state(), engine, left, right, budget);
  }
  // The note-on keys track 0 received, in order.
  std::vector<std::uint64_t> keys(std::size_t track = 0) const {
    std::vector<std::uint64_t> out;
    const LoopInstrument& ins = *instruments[track];
    // The log is read up to the logged count, and entries other than note-ons are skipped.
    for (std::size_t i = 0; i < ins.logged; ++i)
      if (ins.log[i].kind == test::LogEntry::NoteOn) out.push_back(ins.log[i].value);
    return out;
  }
};

// With no budget the block still renders all its frames and moves the position on. The inputs are
// received into the heap but remain there, although the one due at frame 0 lies inside the block.
TEST(BudgetedRender, BudgetZeroSelectsNothing) {
  BudgetRig rig;
  for (std::uint64_t i = 0; i < 3; ++i) send(rig.shared(), note_input(i, i));
  const BlockOutcome outcome = rig.block(0);
  EXPECT_EQ(outcome.status(), BlockOutcome::Status::Completed);
  EXPECT_EQ(outcome.completed_host_frames(), 256u);
  EXPECT_EQ(rig.instruments[0]->note_ons, 0u);
  EXPECT_EQ(rig.state().pending.count(), 3u);
  // The shared count covers inputs that are sent but not yet settled, so moving them into the
  // receiver's heap does not lower it.
  EXPECT_EQ(rig.shared().pending.load(), 3u);
  EXPECT_EQ(rig.state().position, 256u);
}

TEST(BudgetedRender, GroupsGoWholeAndNothingOvertakesAWaitingGroup) {
  BudgetRig rig;
  // The last argument is the group size. Five inputs with sequences 0 to 4 form one group at frame
  // 300, followed by a single input at frame 310.
  for (std::uint64_t i = 0; i < 5; ++i) send(rig.shared(), note_input(300, i, static_cast<std::uint8_t>(60 + i), 0, 5));
  send(rig.shared(), note_input(310, 5, 70));
  rig.block();  // nothing due yet
  // This block covers frames 256 to 512, so both the group and the single input are due. The group
  // needs five slots and has four, and the single input behind it must not slip past even though
  // it would fit.
  rig.block(4);
  EXPECT_EQ(rig.instruments[0]->note_ons, 0u);
  // Six slots hold the group of five plus the single input, so both go out in this block, in
  // sequence order.
  rig.block(6);
  EXPECT_EQ(rig.keys(), (std::vector<std::uint64_t>{60, 61, 62, 63, 64, 70}));
}

TEST(BudgetedRender, SelectTakesWholeGroupsOnly) {
  BudgetRig rig;
  for (std::uint64_t i = 0; i < 5; ++i) send(rig.shared(), note_input(10, i, 60, 0, 5));
  send(rig.shared(), note_input(10, 5, 70));
  // Receiving by hand fills the heap without rendering, so the selection step can be called on its
  // own.
  receive::receive_commands(rig.state(), 0);
  // The arguments after the state are the block's end frame, its length and the budget. Selected
  // inputs leave the heap, so successive calls go on from what is left: four slots take nothing,
  // five take the group, the next call takes the single input, and the last finds nothing.
  EXPECT_EQ(budget::select_due_groups(rig.state(), 256, 256, 4), 0u);
  EXPECT_EQ(budget::select_due_groups(rig.state(), 256, 256, 5), 5u);
  EXPECT_EQ(budget::select_due_groups(rig.state(), 256, 256, 5), 1u);
  EXPECT_EQ(budget::select_due_groups(rig.state(), 256, 256, 5), 0u);
}

TEST(BudgetedRender, GroupWaitsUntilItsLastMemberArrived) {
  BudgetRig rig;
  // The first member announces a size of 3. The later members do not repeat it, so the renderer
  // has to hold the group back until sequences 1 and 2 are present as well.
  send(rig.shared(), note_input(10, 0, 60, 0, 3));
  send(rig.shared(), note_input(10, 1, 61));
  rig.block();
  EXPECT_EQ(rig.instruments[0]->note_ons, 0u);
  EXPECT_EQ(rig.state().pending.count(), 2u);
  // The missing member arrives after the position has reached 256, so the now complete group plays
  // in the second block.
  send(rig.shared(), note_input(10, 2, 62));
  rig.block();
  EXPECT_EQ(rig.keys(), (std::vector<std::uint64_t>{60, 61, 62}));
  EXPECT_EQ(rig.state().late, 3u);  // due at 10, applied in the block from 256
}

TEST(BudgetedRender, LateInputsApplyAtTheBlocksFirstFrame) {
  BudgetRig rig;
  rig.block();
  // The last argument is the receipt slot. Looking up an outcome later takes that slot together
  // with the ticket returned here.
  const std::uint64_t late = *send_with_receipt(rig.shared(), note_input(100, 0), 0);
  const std::uint64_t due = *send_with_receipt(rig.shared(), note_input(300, 1), 1);
  // The block runs from 256 to 512. Frame 100 has already passed, so that input is moved to 256
  // and counted late, while the one at 300 keeps its own frame.
  const BlockOutcome outcome = rig.block();
  EXPECT_EQ(outcome.committed(), 2u);
  EXPECT_EQ(rig.state().late, 1u);
  EXPECT_EQ(rig.state().committed, 2u);
  EXPECT_EQ(rig.shared().receipts.outcome(0, late)->frame, 256u);
  EXPECT_EQ(rig.shared().receipts.outcome(0, late)->status, ReceiptOutcome::kApplied);
  EXPECT_EQ(rig.shared().receipts.outcome(1, due)->frame, 300u);
  EXPECT_EQ(rig.shared().pending.load(), 0u);
  // These shared counters must match the receiver's own after the block.
  const ScheduleStats& stats = *rig.shared().stats;
  EXPECT_EQ(stats.position.load(), 512u);
  EXPECT_EQ(stats.committed.load(), 2u);
  EXPECT_EQ(stats.late.load(), 1u);
}

// The end frame counts as due: for the block from 256 to 512, an input at 512 is selected with
// offset 512 - 256 = 256, one past the last rendered frame. The input at 513 stays behind.
TEST(BudgetedRender, InputDueAtTheBlockEndGetsOffsetFrames) {
  BudgetRig rig;
  rig.block();
  send(rig.shared(), note_input(512, 0));
  send(rig.shared(), note_input(513, 1));
  receive::receive_commands(rig.state(), 0);
  ASSERT_EQ(budget::select_due_groups(rig.state(), 512, 256, 256), 1u);
  EXPECT_EQ(rig.state().commands[0].offset, 256u);
}

TEST(BudgetedRender, UnequalBuffersRenderTheShorterLength) {
  BudgetRig rig;
  // With 256 frames on the left and 100 on the right, the block covers frames 0 to 100. An input
  // at 150 would be due in a full block but must now wait.
  rig.right.resize(100);
  send(rig.shared(), note_input(150, 0));
  const BlockOutcome outcome = rig.block();
  EXPECT_EQ(outcome.completed_host_frames(), 100u);
  EXPECT_EQ(rig.state().position, 100u);
  EXPECT_EQ(rig.instruments[0]->note_ons, 0u);
  EXPECT_EQ(rig.state().pending.count(), 1u);
}

// An engine whose only track stops the block at a chosen staged attempt.
struct BudgetStagedRig {
  BudgetStagedRig() {
    test::PreparedBuilder builder;
    auto instrument = std::make_unique<test::StagedInstrument>();
    // The raw pointer is taken before ownership moves to the builder. Moving a unique_ptr does not
    // relocate the object, so the pointer still reaches the instrument afterwards.
    staged = instrument.get();
    builder.instruments.push_back(std::move(instrument));
    EngineSettings settings;
    settings.tracks.resize(1);
    engine.emplace(std::move(*SynthEngine::construct(48000.0f, std::move(settings), std::nullopt, builder)));
  }
  test::StagedInstrument* staged = nullptr;
  // Optional because the engine can be built only in the constructor body, after the builder has
  // been filled.
  std::optional<SynthEngine> engine;
  CommandSchedule schedule = CommandSchedule::open(64);
  std::vector<float> left = std::vector<float>(100);
  std::vector<float> right = std::vector<float>(100);
};

TEST(BudgetedRender, StoppedBlockRequeuesTheRestInOrder) {
  BudgetStagedRig rig;
  ScheduleShared& shared = *rig.schedule.shared;
  const std::uint64_t times[] = {10, 20, 60, 60, 80};
  std::vector<std::uint64_t> tickets;
  for (std::uint16_t i = 0; i < 5; ++i)
    tickets.push_back(*send_with_receipt(shared, note_input(times[i], i, static_cast<std::uint8_t>(60 + i)), i));
  rig.staged->stop_at = 25;  // staged attempts count per step: the step from 20 stops at 45
  const BlockOutcome outcome =
      budget::render_scheduled_block(rig.schedule.receiver, *rig.engine, rig.left, rig.right, 256);
  ASSERT_EQ(outcome.status(), BlockOutcome::Status::Stopped);
  // Commands at 10 and 20 were reached before the stop at 45. Those at 60, 60 and 80 were selected
  // for this block but not applied, so they must go back to the heap.
  const std::uint64_t c = outcome.committed();
  const std::uint64_t h = outcome.completed_host_frames();
  EXPECT_EQ(c, 2u);
  EXPECT_EQ(h, 45u);
  ScheduleState& state = rig.schedule.receiver;
  EXPECT_EQ(state.position, h);
  EXPECT_EQ(state.committed, 2u);
  EXPECT_EQ(shared.pending.load(), 3u);
  EXPECT_EQ(shared.receipts.outcome(1, tickets[1])->frame, 20u);
  // A requeued command has no outcome yet. Settling its receipt here would conflict with its real
  // application in the next block.
  EXPECT_FALSE(shared.receipts.outcome(2, tickets[2]).has_value());
  std::vector<std::uint64_t> left;
  // Drains a copy so that the receiver's heap stays intact for the next render. The two inputs at
  // frame 60 must still leave by sequence, 2 before 3.
  for (PendingHeap copy = state.pending; auto e = copy.remove_at(0);) left.push_back(e->sequence);
  EXPECT_EQ(left, (std::vector<std::uint64_t>{2, 3, 4}));

  // Lifts the stop, so the next block can run its full 100 frames from 45 to 145 and reach all
  // three requeued commands.
  rig.staged->stop_at = UINT64_MAX;
  const BlockOutcome next = budget::render_scheduled_block(state, *rig.engine, rig.left, rig.right, 256);
  EXPECT_EQ(next.status(), BlockOutcome::Status::Completed);
  EXPECT_EQ(next.committed(), 3u);
  EXPECT_EQ(state.late, 0u);  // 60 and 80 lie in the block from 45
  EXPECT_EQ(shared.receipts.outcome(2, tickets[2])->frame, 60u);
  EXPECT_EQ(shared.pending.load(), 0u);
}

// Two blocks share one recorder. Recorded frames are absolute, so the second command is logged at
// 300 and not at its block offset of 44, and the observed range ends at 512.
TEST(BudgetedRender, ObservedVariantRecordsAppliedCommandsAndTheFrameRange) {
  BudgetRig rig;
  auto created = EngineObservationRecorder::create(48000, 0, 64);
  ASSERT_TRUE(created.has_value());
  auto& [recorder, observed] = *created;
  send(rig.shared(), note_input(5, 0));
  send(rig.shared(), note_input(300, 1));
  budget::render_scheduled_block_observed(rig.state(), rig.engine, rig.left, rig.right, 256, recorder);
  budget::render_scheduled_block_observed(rig.state(), rig.engine, rig.left, rig.right, 256, recorder);
  EXPECT_EQ(observed->state.status.load(), 0u);
  EXPECT_EQ(observed->state.observed_until.load(), 512u);
  // Room for three records although two are expected, so a surplus record would show up in the
  // count.
  pcm::ObservationRecord<EngineCommand> records[3];
  ASSERT_EQ(observed->ring.pop_slice(records), 2u);
  EXPECT_EQ(records[0].frame, 5u);
  EXPECT_EQ(records[1].frame, 300u);
}

// A program source under the test's control. Its command list is not consumed by advance, so a rig
// that renders several blocks is offered the same commands each time.
struct FakePrograms final : ScheduleSourcePrograms {
  std::vector<ProgramCommand> commands;
  std::uint8_t reserved = 255;  // the track the program reserves
  bool cursor_ok = true;
  bool refused = false;
  std::uint64_t advanced_frames = 0;
  std::uint64_t advanced_commands = 0;
  std::uint64_t advances = 0;

  std::span<const ProgramCommand> pending_commands() const noexcept override { return commands; }
  // Refuses track commands aimed at the reserved track and accepts everything else. The default of
  // 255 matches no track used here, so nothing is refused unless a test changes it.
  bool accepts_command(const EngineCommand& command) const noexcept override {
    return command.kind != engine_command::kTrack || command.track != reserved;
  }
  // Records what the renderer reports even when it then answers false, which lets a test simulate
  // a failed cursor commit after rendering.
  bool advance(std::uint64_t frames, std::uint64_t applied) noexcept override {
    ++advances;
    advanced_frames = frames;
    advanced_commands = applied;
    return cursor_ok;
  }
  void set_refused() noexcept override { refused = true; }
  std::uint8_t first_reserved_track() const noexcept override { return reserved; }
  // A fixed number that expect_refusal looks for in the stop record, showing that the renderer
  // copies it from the source.
  std::uint64_t publication_count() const noexcept override { return 7; }
};

ProgramCommand program_note(std::uint32_t offset, std::uint8_t key) {
  return {engine_command::track(0, TrackCommand::note_on(key, 0.0f, 0.5f)), offset};
}

// Checks what the refusals have in common: a stopped block whose fault carries the given cause,
// names no node, voice or lane, and gives the frame where it stopped. A failed ASSERT leaves this
// helper only, and the calling test continues.
void expect_refusal(const BlockOutcome& outcome, SourceProgramRefusal refusal, std::uint64_t frames) {
  EXPECT_EQ(outcome.status(), BlockOutcome::Status::Stopped);
  const std::optional<InstrumentRenderFault> fault = outcome.fault();
  ASSERT_TRUE(fault.has_value());
  EXPECT_EQ(fault->cause, InstrumentRenderCause{refusal});
  EXPECT_FALSE(fault->node || fault->voice || fault->lane);
  EXPECT_EQ(outcome.stop.frame, frames);
  EXPECT_EQ(outcome.stop.generation, 7u);
}

// At offset 0 the external key 61 precedes the program's 70, and at offset 5 the external 60
// precedes 71. Key 72 follows alone at 9.
TEST(BudgetedRenderWithSources, MergesExternalCommandsBeforeProgramCommandsAtEqualOffsets) {
  BudgetRig rig;
  FakePrograms programs;
  programs.commands = {program_note(0, 70), program_note(5, 71), program_note(9, 72)};
  send(rig.shared(), note_input(0, 0, 61));
  send(rig.shared(), note_input(5, 1, 60));
  const BlockOutcome outcome =
      budget::render_scheduled_block_with_sources(rig.state(), rig.engine, rig.left, rig.right, 256, programs, nullptr);
  EXPECT_EQ(outcome.status(), BlockOutcome::Status::Completed);
  // The outcome counts both kinds, 2 external plus 3 program commands. The source is told about
  // its own 3, and the receiver's total rises by the 2 external ones.
  EXPECT_EQ(outcome.committed(), 5u);
  EXPECT_EQ(rig.keys(), (std::vector<std::uint64_t>{61, 70, 60, 71, 72}));
  EXPECT_EQ(programs.advanced_frames, 256u);
  EXPECT_EQ(programs.advanced_commands, 3u);
  EXPECT_EQ(rig.state().committed, 2u);
  EXPECT_EQ(rig.shared().pending.load(), 0u);
  EXPECT_EQ(rig.state().position, 256u);
}

// Three program commands cannot fit a budget of 2, so the block is refused before any frame is
// rendered. Nothing is consumed on either side: the external input stays pending and the program
// is not advanced. The recorder is marked degraded with its range still at 0.
TEST(BudgetedRenderWithSources, TooFewSlotsForTheProgramRefusesWithoutConsuming) {
  BudgetRig rig;
  FakePrograms programs;
  programs.commands = {program_note(0, 70), program_note(1, 71), program_note(2, 72)};
  send(rig.shared(), note_input(0, 0, 61));
  auto created = EngineObservationRecorder::create(48000, 0, 64);
  auto& [recorder, observed] = *created;
  const BlockOutcome outcome =
      budget::render_scheduled_block_with_sources(rig.state(), rig.engine, rig.left, rig.right, 2, programs, &recorder);
  expect_refusal(outcome, SourceProgramRefusal::EventCapacity, 0);
  EXPECT_EQ(outcome.completed_host_frames(), 0u);
  EXPECT_EQ(outcome.committed(), 0u);
  EXPECT_EQ(rig.instruments[0]->note_ons, 0u);
  EXPECT_EQ(rig.state().pending.count(), 1u);
  EXPECT_EQ(rig.shared().pending.load(), 1u);
  EXPECT_EQ(rig.state().position, 0u);
  EXPECT_EQ(programs.advances, 0u);
  EXPECT_EQ(observed->state.status.load(), pcm::kObservationDegraded);
  EXPECT_EQ(observed->state.observed_until.load(), 0u);
}

TEST(BudgetedRenderWithSources, ReservedTrackDropsItsWholeGroupAndRequeuesTheRest) {
  BudgetRig rig;
  FakePrograms programs;
  programs.reserved = 1;
  ScheduleShared& shared = rig.shared();
  std::vector<std::uint64_t> tickets;
  // Three units: a group of two at frame 10, a group of two at 20 whose second member targets the
  // reserved track 1, and a single input at 30.
  const ScheduledInput inputs[] = {note_input(10, 0, 60, 0, 2), note_input(10, 1, 61, 0),
                                   note_input(20, 2, 62, 0, 2), note_input(20, 3, 63, 1),
                                   note_input(30, 4, 64, 0)};
  for (std::uint16_t i = 0; i < 5; ++i) tickets.push_back(*send_with_receipt(shared, inputs[i], i));
  const BlockOutcome outcome =
      budget::render_scheduled_block_with_sources(rig.state(), rig.engine, rig.left, rig.right, 256, programs, nullptr);
  // The refusal applies to the whole block, so even the valid group at frame 10 is not played and
  // the position stays at 0.
  expect_refusal(outcome, SourceProgramRefusal::ExternalCommand, 0);
  EXPECT_EQ(outcome.stop.track, 1u);
  EXPECT_TRUE(programs.refused);
  EXPECT_EQ(rig.instruments[0]->note_ons, 0u);
  EXPECT_EQ(rig.state().position, 0u);
  EXPECT_EQ(rig.state().dropped, 2u);
  EXPECT_EQ(shared.stats->dropped.load(), 2u);
  EXPECT_EQ(shared.pending.load(), 3u);
  for (std::uint16_t i = 0; i < 5; ++i) {
    const auto receipt = shared.receipts.outcome(i, tickets[i]);
    // Inputs 2 and 3 are settled as dropped, including the member on the allowed track, because a
    // group is never split. The other three stay open.
    EXPECT_EQ(receipt.has_value(), i == 2 || i == 3) << i;
    if (receipt) {
      EXPECT_EQ(receipt->status, ReceiptOutcome::kDropped);
    }
  }
  // With the reservation lifted, the next render starts again from frame 0 and plays the three
  // requeued inputs in order.
  programs.reserved = 255;
  budget::render_scheduled_block_with_sources(rig.state(), rig.engine, rig.left, rig.right, 256, programs, nullptr);
  EXPECT_EQ(rig.keys(), (std::vector<std::uint64_t>{60, 61, 64}));
}

// The cursor is advanced after the audio is rendered, so a refusal at that point cannot undo the
// block. Position, receipt and both applied commands stand, unlike the two refusals above, which
// leave the position unchanged.
TEST(BudgetedRenderWithSources, CursorRefusalKeepsTheRenderedFrames) {
  BudgetRig rig;
  FakePrograms programs;
  programs.cursor_ok = false;
  programs.commands = {program_note(3, 70)};
  const std::uint64_t ticket = *send_with_receipt(rig.shared(), note_input(4, 0, 61), 0);
  const BlockOutcome outcome =
      budget::render_scheduled_block_with_sources(rig.state(), rig.engine, rig.left, rig.right, 256, programs, nullptr);
  expect_refusal(outcome, SourceProgramRefusal::CursorCommit, 256);
  EXPECT_EQ(outcome.completed_host_frames(), 256u);
  EXPECT_EQ(outcome.committed(), 2u);
  EXPECT_EQ(rig.state().position, 256u);
  EXPECT_EQ(rig.shared().receipts.outcome(0, ticket)->frame, 4u);
}

TEST(BudgetedRender, SteadyRenderingAllocatesNothing) {
  BudgetRig rig;
  FakePrograms programs;
  programs.commands = {program_note(3, 70)};
  auto created = EngineObservationRecorder::create(48000, 0, 4096);
  auto& [recorder, observed] = *created;
  std::uint64_t sequence = 0;
  // Created after the rig, programs and recorder, so their setup allocations are not counted.
  test_support::AllocationCounter counter;
  for (int block = 0; block < 2000; ++block) {
    const std::uint64_t base = rig.state().position;
    for (int i = 0; i < 8; ++i) {
      // Inputs lie 70 frames apart, from 0 to 490 past the position. The first four fall inside
      // the 256-frame block and the other four later, so the heap keeps carrying entries from one
      // block to the next.
      ScheduledInput input = note_input(base + static_cast<std::uint64_t>(i * 70), sequence++,
                                        static_cast<std::uint8_t>(40 + i), static_cast<std::uint8_t>(i & 1));
      // A refused input gives its sequence number back, which keeps the numbers of accepted inputs
      // free of gaps.
      if (!send(rig.shared(), input)) --sequence;
    }
    // The three variants take turns on the same state, so switching between them is covered as
    // well.
    if (block % 3 == 0) {
      budget::render_scheduled_block(rig.state(), rig.engine, rig.left, rig.right, 256);
    } else if (block % 3 == 1) {
      budget::render_scheduled_block_observed(rig.state(), rig.engine, rig.left, rig.right, 256, recorder);
    } else {
      budget::render_scheduled_block_with_sources(rig.state(), rig.engine, rig.left, rig.right, 256, programs,
                                                  nullptr);
    }
    pcm::ObservationRecord<EngineCommand> drain[64];
    // Empties the ring on each pass through a fixed array, so records do not pile up over the run
    // and reading them needs no heap memory.
    while (observed->ring.pop_slice(drain) > 0) {
    }
  }
  EXPECT_EQ(counter.count(), 0u);
  // At most 2000 x 8 = 16000 inputs are sent. This bound shows that the loop really applied
  // commands and did not pass by refusing most of them.
  EXPECT_GT(rig.state().committed, 10000u);
}

}  // namespace
}  // namespace synth
