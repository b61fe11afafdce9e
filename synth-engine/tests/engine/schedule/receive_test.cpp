/*
 * Tests the path of an input from the shared ring into the receiver's heap of pending inputs. A
 * sender counts the input in the shared pending counter and pushes it; receive_commands then
 * accepts it, holds it in peeked, or drops it. The decision rests on the input's generation and,
 * for a track-scoped input, on the track's revision. An accepted input stays in the pending
 * counter, while a dropped one leaves it and has its receipt resolved as dropped.
 */
#include "synth/engine/schedule/render/receive.hpp"

#include <gtest/gtest.h>

#include "schedule_fixture.hpp"

namespace synth {
namespace {

using test::note_input;
using test::scoped;
using test::send;
using test::send_with_receipt;

// Asking for 0 gives the default of 1024. Other requests round up to a power of two between 2 and
// 16384, so 1 becomes 2, 3 becomes 4 and 20000 is held to 16384. Ring and heap get the same
// capacity.
TEST(CommandSchedule, OpensChannelsOfPowerOfTwoCapacity) {
  const std::pair<std::uint64_t, std::uint64_t> cases[] = {
      {0, 1024}, {1, 2}, {3, 4}, {1000, 1024}, {1024, 1024}, {16384, 16384}, {20000, 16384}, {UINT64_MAX, 16384}};
  for (const auto& [asked, capacity] : cases) {
    const CommandSchedule schedule = CommandSchedule::open(asked);
    EXPECT_EQ(schedule.shared->inputs->capacity(), capacity) << asked;
    EXPECT_EQ(schedule.receiver.pending.capacity(), capacity) << asked;
  }
  const CommandSchedule schedule = schedule::build_command_channel(0);
  const ScheduleState& state = schedule.receiver;
  EXPECT_EQ(state.commands.size(), 256u);
  EXPECT_EQ(state.commands[255].body.kind, engine_command::kNoOp);
  EXPECT_EQ(state.inputs[0].body.kind, engine_command::kNoOp);
  EXPECT_EQ(state.revisions.size(), 256u);
  EXPECT_FALSE(state.last_received || state.peeked);
  EXPECT_EQ(state.shared, schedule.shared);
}

TEST(Receive, EmptyRingChangesOnlyTheRevisions) {
  CommandSchedule s = CommandSchedule::open(16);
  s.shared->revisions[1] = 5;
  s.shared->revisions[2] = 6;
  // A count of 2 publishes entries 0 and 1 only. The receiver's own entry 2 therefore keeps its 3
  // although the shared side shows 6.
  s.shared->revision_count = 2;
  s.receiver.revisions[2] = 3;
  receive::receive_commands(s.receiver, 0);
  EXPECT_EQ(s.receiver.revisions[1], 5u);
  EXPECT_EQ(s.receiver.revisions[2], 3u);  // beyond the count
  EXPECT_EQ(s.receiver.pending.count(), 0u);
  EXPECT_FALSE(s.receiver.last_received.has_value());
  EXPECT_EQ(s.receiver.dropped, 0u);
}

// The ten inputs are due at frame 1000 and still wait in the heap when the generation changes.
// Emptying the heap must also lower the shared pending counter, and last_received starts over for
// the new generation. The receipts were issued with generation 0, which makes them stale under
// generation 1.
TEST(Receive, GenerationChangeEmptiesTheHeapAndTheReceiptSweepDropsTheirReceipts) {
  CommandSchedule s = CommandSchedule::open(16);
  std::vector<std::uint64_t> tickets;
  for (std::uint16_t i = 0; i < 10; ++i) tickets.push_back(*send_with_receipt(*s.shared, note_input(1000, i), i));
  receive::receive_commands(s.receiver, 0);
  ASSERT_EQ(s.receiver.pending.count(), 10u);
  EXPECT_EQ(s.receiver.last_received, 9u);

  s.shared->generation = 1;
  receive::receive_commands(s.receiver, 1);
  EXPECT_EQ(s.receiver.pending.count(), 0u);
  EXPECT_EQ(s.receiver.dropped, 10u);
  EXPECT_EQ(s.shared->pending.load(), 0u);
  EXPECT_FALSE(s.receiver.last_received.has_value());
  EXPECT_EQ(s.receiver.generation, 1u);
  for (std::uint16_t i = 0; i < 10; ++i) {
    const auto outcome = s.shared->receipts.outcome(i, tickets[i]);
    ASSERT_TRUE(outcome.has_value()) << i;
    EXPECT_EQ(outcome->status, ReceiptOutcome::kDropped);
  }
}

// An input from generation 1 cannot be judged while the receiver is still at 0, so it is taken off
// the ring and held. Ring order is kept: the input behind it is not looked at until the held one
// is settled.
TEST(Receive, NewerGenerationWaitsInPeekedUntilAdopted) {
  CommandSchedule s = CommandSchedule::open(16);
  ScheduledInput ahead = note_input(10, 1);
  ahead.generation = 1;
  send(*s.shared, ahead);
  send(*s.shared, note_input(10, 2));  // behind it in the ring: nothing overtakes
  receive::receive_commands(s.receiver, 0);
  ASSERT_TRUE(s.receiver.peeked.has_value());
  EXPECT_EQ(s.receiver.peeked->sequence, 1u);
  EXPECT_EQ(s.receiver.pending.count(), 0u);
  // Adopting generation 1 accepts the held input first. The next one still carries generation 0
  // and is dropped, which leaves last_received at sequence 1.
  receive::receive_commands(s.receiver, 1);
  EXPECT_FALSE(s.receiver.peeked.has_value());
  EXPECT_EQ(s.receiver.pending.count(), 1u);  // the old-generation input behind it is dropped
  EXPECT_EQ(s.receiver.dropped, 1u);
  EXPECT_EQ(s.receiver.last_received, 1u);
}

// The input names revision 5 of track 3 while the receiver sees 4, so it waits. If the track then
// shows 5 the input matches and enters the heap; if it shows 6 the named revision has passed and
// the input is dropped.
TEST(Receive, TrackRevisionAheadWaitsThenIsAcceptedOrDropped) {
  for (const std::uint64_t shown : {5u, 6u}) {
    CommandSchedule s = CommandSchedule::open(16);
    s.shared->revisions[3] = 4;
    s.shared->revision_count = 4;
    const std::uint64_t ticket = *send_with_receipt(*s.shared, scoped(note_input(10, 1), 3, 5), 0);
    receive::receive_commands(s.receiver, 0);
    ASSERT_TRUE(s.receiver.peeked.has_value());
    EXPECT_EQ(s.receiver.pending.count(), 0u);
    s.shared->revisions[3] = shown;
    receive::receive_commands(s.receiver, 0);
    EXPECT_FALSE(s.receiver.peeked.has_value());
    if (shown == 5) {
      EXPECT_EQ(s.receiver.pending.count(), 1u);
      EXPECT_EQ(s.shared->pending.load(), 1u);
      EXPECT_FALSE(s.shared->receipts.outcome(0, ticket).has_value());
    } else {
      EXPECT_EQ(s.receiver.pending.count(), 0u);
      EXPECT_EQ(s.receiver.dropped, 1u);
      EXPECT_EQ(s.shared->pending.load(), 0u);
      EXPECT_EQ(s.shared->receipts.outcome(0, ticket)->status, ReceiptOutcome::kDropped);
    }
  }
}

// One call takes 256 of the 300 inputs and leaves 300 - 256 = 44 in the ring for the next call,
// which bounds the work of a single call.
TEST(Receive, HandlesAtMost256InputsPerCall) {
  CommandSchedule s = CommandSchedule::open(512);
  for (std::uint64_t i = 0; i < 300; ++i) ASSERT_TRUE(send(*s.shared, note_input(10 + i, i)));
  receive::receive_commands(s.receiver, 0);
  EXPECT_EQ(s.receiver.pending.count(), 256u);
  EXPECT_EQ(s.shared->inputs->len(), 44u);
  receive::receive_commands(s.receiver, 0);
  EXPECT_EQ(s.receiver.pending.count(), 300u);
  EXPECT_EQ(s.receiver.last_received, 299u);
}

// The first receive empties the ring but fills the heap of 4, so the fifth push succeeds and the
// overflow shows up only on the receiving side. The extra input is dropped although it is due at
// frame 5, before the others at 10. It does not advance last_received, and among equal times the
// lowest sequence stays on top.
TEST(Receive, InputBeyondAFullHeapIsDroppedNotWritten) {
  CommandSchedule s = CommandSchedule::open(4);
  for (std::uint64_t i = 0; i < 4; ++i) send(*s.shared, note_input(10, i));
  receive::receive_commands(s.receiver, 0);
  ASSERT_EQ(s.receiver.pending.count(), 4u);
  const std::uint64_t ticket = *send_with_receipt(*s.shared, note_input(5, 4), 0);
  receive::receive_commands(s.receiver, 0);
  EXPECT_EQ(s.receiver.pending.count(), 4u);
  EXPECT_EQ(s.receiver.dropped, 1u);
  EXPECT_EQ(s.shared->pending.load(), 4u);
  EXPECT_EQ(s.receiver.last_received, 3u);
  EXPECT_EQ(s.shared->receipts.outcome(0, ticket)->status, ReceiptOutcome::kDropped);
  EXPECT_EQ(s.receiver.pending.top().sequence, 0u);
}

}  // namespace
}  // namespace synth
