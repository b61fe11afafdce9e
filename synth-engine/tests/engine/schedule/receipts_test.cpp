/*
 * Checks how a table of numbered tickets per slot tracks whether a sent input was applied or
 * dropped. A ticket is issued into a slot, resolved by a mark call or by a sweep, and read back
 * with the slot and ticket together. A slot takes a new ticket once its previous one is resolved.
 * The sweep resolves stale tickets as dropped, walking the slots from a cursor that the caller
 * keeps between calls.
 */
#include "synth/engine/schedule/pending/receipts.hpp"

#include <gtest/gtest.h>

#include <array>

namespace synth {
namespace {

using Revisions = std::array<std::uint64_t, 256>;

std::span<const std::uint64_t, 256> view(const Revisions& r) { return std::span<const std::uint64_t, 256>(r); }

TEST(ReceiptTable, WrongTicketChangesNothingAndTheFirstResolutionHolds) {
  ReceiptTable table(4);
  const std::uint64_t ticket = *table.issue(2, 0, ReceiptTable::kNoLane, 0);
  // Both neighbours of the issued number are tried, so a mark must match the ticket exactly and
  // not merely hit the right slot.
  table.mark_applied(2, ticket + 1, 100);
  table.mark_dropped(2, ticket - 1);
  EXPECT_FALSE(table.outcome(2, ticket).has_value());
  table.mark_applied(2, ticket, 100);
  table.mark_dropped(2, ticket);
  table.mark_applied(2, ticket, 300);
  const auto outcome = table.outcome(2, ticket);
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(outcome->status, ReceiptOutcome::kApplied);
  EXPECT_EQ(outcome->frame, 100u);
}

// Slot 0 refuses a second issue while its first ticket is open. After the reissue, the first
// ticket can neither read the slot nor resolve it.
TEST(ReceiptTable, IssueWaitsForTheSlotsPreviousTicket) {
  ReceiptTable table(2);
  const std::uint64_t first = *table.issue(0, 0, ReceiptTable::kNoLane, 0);
  EXPECT_FALSE(table.issue(0, 0, ReceiptTable::kNoLane, 0).has_value());
  EXPECT_FALSE(table.issue(2, 0, ReceiptTable::kNoLane, 0).has_value());  // out of range
  table.mark_dropped(0, first);
  const std::uint64_t second = *table.issue(0, 0, ReceiptTable::kNoLane, 0);
  EXPECT_GT(second, first);
  EXPECT_FALSE(table.outcome(0, first).has_value());  // reissued
  table.mark_applied(0, first, 7);                     // an old ticket cannot resolve the new one
  EXPECT_FALSE(table.outcome(0, second).has_value());
}

// A ticket goes stale in two ways: its epoch is below the sweep's, or its lane's current value
// differs from the one it was issued with. The lane is not compared for kNoLane or for a ticket
// from a newer epoch.
TEST(ReceiptTable, SweepDropsOlderEpochsAndMovedLanes) {
  struct Case {
    std::uint64_t epoch;
    std::uint16_t lane;
    std::uint64_t lane_generation;
    std::uint64_t sweep_epoch;
    std::uint64_t lane_now;
    bool dropped;
  };
  const Case cases[] = {
      {4, ReceiptTable::kNoLane, 0, 5, 0, true},  // older epoch, whatever the lane
      {4, 3, 7, 5, 7, true},
      {5, 3, 7, 5, 8, true},                      // lane moved on
      {5, 3, 7, 5, 7, false},
      {5, ReceiptTable::kNoLane, 7, 5, 99, false},  // no lane
      {6, 3, 7, 5, 8, false},                     // a newer epoch is not yet stale
  };
  for (const Case& c : cases) {
    ReceiptTable table(1);
    Revisions revisions{};
    revisions[3] = c.lane_now;
    const std::uint64_t ticket = *table.issue(0, c.epoch, c.lane, c.lane_generation);
    std::uint64_t cursor = 0;
    table.sweep_stale(cursor, c.sweep_epoch, view(revisions), 256);
    const auto outcome = table.outcome(0, ticket);
    EXPECT_EQ(outcome.has_value(), c.dropped) << c.epoch << " " << c.lane << " " << c.lane_now;
    if (outcome) {
      EXPECT_EQ(outcome->status, ReceiptOutcome::kDropped);
    }
  }
}

TEST(ReceiptTable, SweepProbesEachSlotOnceWithinItsBudget) {
  ReceiptTable table(10);
  std::array<std::uint64_t, 10> tickets{};
  for (std::uint16_t s = 0; s < 10; ++s) tickets[s] = *table.issue(s, 0, ReceiptTable::kNoLane, 0);
  const Revisions revisions{};
  // Starting at 7 with a budget of 4 makes the sweep wrap past slot 9, so the cursor ends at (7 +
  // 4) mod 10 = 1.
  std::uint64_t cursor = 7;
  table.sweep_stale(cursor, 1, view(revisions), 4);  // slots 7, 8, 9, 0
  EXPECT_EQ(cursor, 1u);
  for (std::uint16_t s = 0; s < 10; ++s)
    EXPECT_EQ(table.outcome(s, tickets[s]).has_value(), s >= 7 || s == 0) << s;
  // A budget of 256 is capped at the 10 slots, and 1 + 10 wraps back to 1. Advancing by the whole
  // budget would leave the cursor at 257 mod 10 = 7.
  table.sweep_stale(cursor, 1, view(revisions), 256);
  EXPECT_EQ(cursor, 1u);  // advanced by 10
  for (std::uint16_t s = 0; s < 10; ++s) EXPECT_TRUE(table.outcome(s, tickets[s]).has_value()) << s;
}

}  // namespace
}  // namespace synth
