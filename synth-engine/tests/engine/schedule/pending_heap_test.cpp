/*
 * Checks the fixed-capacity heap that keeps pending inputs ordered by due frame and then sequence,
 * along with the sweep that removes stale entries a few probes at a time. The heap tests compare
 * removals with a known order or with a plain vector as a model. The sweep tests use a fixture
 * that holds the cursor, track revisions and counters between calls, because a sweep continues
 * where the previous one ended.
 */
#include "synth/engine/schedule/pending/pending_heap.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <utility>
#include <vector>

#include "schedule_fixture.hpp"
#include "synth/engine/schedule/shared.hpp"

namespace synth {
namespace {

using Key = std::pair<std::uint64_t, std::uint64_t>;  // (due frame, sequence)
using test::note_input;
using test::scoped;

Key key_of(const ScheduledInput& input) { return {input.time, input.sequence}; }

// Empties the heap by repeatedly removing the root, so the result is in heap order and the
// caller's heap is left with no entries.
std::vector<Key> drain(PendingHeap& heap) {
  std::vector<Key> out;
  while (auto e = heap.remove_at(0)) out.push_back(key_of(*e));
  return out;
}

bool holds_invariant(const PendingHeap& heap) {
  const auto live = heap.live();
  // Starts at 1 because the root has no parent. The parent of index 4, for example, is (4 - 1) / 2
  // = 1.
  for (std::size_t i = 1; i < live.size(); ++i)
    if (comes_before(live[i], live[(i - 1) / 2])) return false;
  return true;
}

TEST(PendingHeap, OrdersByDueFrameThenSequence) {
  PendingHeap heap = PendingHeap::with_capacity(8);
  EXPECT_EQ(heap.count(), 0u);
  EXPECT_TRUE(heap.probe_root_next());
  for (const Key& k : {Key{6, 1}, Key{5, 9}, Key{3, 3}, Key{3, 1}, Key{3, 2}, Key{7, 0}})
    ASSERT_TRUE(heap.push(note_input(k.first, k.second)));
  EXPECT_EQ(drain(heap), (std::vector<Key>{{3, 1}, {3, 2}, {3, 3}, {5, 9}, {6, 1}, {7, 0}}));
}

TEST(PendingHeap, RemoveAtEdgesAndRootReplacement) {
  PendingHeap heap = PendingHeap::with_capacity(4);
  heap.push(note_input(5, 1));
  // An index equal to the count is out of range: the call returns nothing and leaves the entry in
  // place.
  EXPECT_FALSE(heap.remove_at(1).has_value());
  EXPECT_EQ(heap.count(), 1u);
  ASSERT_TRUE(heap.remove_at(0).has_value());
  EXPECT_EQ(heap.count(), 0u);
  EXPECT_FALSE(heap.remove_at(0).has_value());

  for (const Key& k : {Key{5, 1}, Key{7, 2}, Key{6, 3}}) heap.push(note_input(k.first, k.second));
  ASSERT_EQ(key_of(heap.live()[2]), (Key{6, 3}));  // the array is [(5,1), (7,2), (6,3)]
  // Taking the root leaves (7,2) and (6,3). The last entry fills the gap and must end up on top,
  // since frame 6 is due before 7.
  EXPECT_EQ(key_of(*heap.remove_at(0)), (Key{5, 1}));
  EXPECT_EQ(key_of(heap.top()), (Key{6, 3}));
}

TEST(PendingHeap, FullHeapRefusesWithoutWriting) {
  PendingHeap heap = PendingHeap::with_capacity(2);
  EXPECT_TRUE(heap.push(note_input(2, 1)));
  EXPECT_TRUE(heap.push(note_input(3, 2)));
  // Refused even though frame 1 would come before both stored entries: a full heap does not evict
  // anything to make room.
  EXPECT_FALSE(heap.push(note_input(1, 3)));
  EXPECT_EQ(drain(heap), (std::vector<Key>{{2, 1}, {3, 2}}));
}

// Removals at arbitrary indices exercise both the sift-up and sift-down
// paths; the survivors must still leave in order.
TEST(PendingHeap, RandomPushesAndRemovalsKeepTheOrder) {
  std::mt19937_64 rng(88);
  PendingHeap heap = PendingHeap::with_capacity(64);
  std::vector<Key> model;
  std::uint64_t sequence = 0;
  for (int step = 0; step < 4000; ++step) {
    // Pushes about two times in three, but a full heap must remove and an empty one must push. The
    // removal branch therefore never takes a remainder by zero.
    if (heap.count() < 64 && (rng() % 3 != 0 || heap.empty())) {
      // Forty possible frames among up to 64 entries give many ties, while the rising sequence
      // keeps every key unique for the lookup in the model.
      const Key k{rng() % 40, ++sequence};
      ASSERT_TRUE(heap.push(note_input(k.first, k.second)));
      model.push_back(k);
    } else {
      const std::uint64_t index = rng() % heap.count();
      const Key removed = key_of(*heap.remove_at(index));
      const auto it = std::find(model.begin(), model.end(), removed);
      ASSERT_NE(it, model.end());
      model.erase(it);
    }
    ASSERT_TRUE(holds_invariant(heap)) << "step " << step;
  }
  std::sort(model.begin(), model.end());
  EXPECT_EQ(drain(heap), model);
}

struct SweepFixture {
  ScheduleShared shared{16};
  PendingHeap heap = PendingHeap::with_capacity(16);
  std::array<std::uint64_t, 256> revisions{};
  std::uint64_t cursor = 0;
  std::uint64_t dropped = 0;

  void add(const ScheduledInput& input) {
    // Pushing does not touch the shared count, so the fixture raises it by hand. The sweep lowers
    // it again for each entry it drops.
    shared.pending.fetch_add(1);
    heap.push(input);
  }
  std::uint64_t sweep(std::uint64_t probes) {
    return heap.sweep_stale(cursor, probes, std::span<const std::uint64_t, 256>(revisions), shared, dropped);
  }
};

TEST(PendingHeapSweep, ProbesAtMostTwiceTheCount) {
  SweepFixture f;
  EXPECT_EQ(f.sweep(256), 0u);
  for (std::uint64_t i = 1; i <= 3; ++i) f.add(scoped(note_input(i, i), 0, 0));
  // No entry is stale, so the probe count shows the limit itself: twice the 3 entries gives 6
  // despite the 256 allowed, and a request for 4 stays at 4.
  EXPECT_EQ(f.sweep(256), 6u);
  EXPECT_EQ(f.sweep(4), 4u);
  EXPECT_EQ(f.heap.count(), 3u);
}

TEST(PendingHeapSweep, StaleRootLeavesFirstAndTheNewRootIsProbedNext) {
  SweepFixture f;
  f.revisions[0] = 2;
  f.add(scoped(note_input(1, 1), 0, 1));
  f.add(scoped(note_input(2, 2), 0, 1));
  f.add(scoped(note_input(3, 3), 0, 2));
  // Track 0 is at revision 2, so the first two entries are stale. One probe drops the root, and
  // the entry that replaces it must be looked at next or the second single-probe sweep could miss
  // it.
  EXPECT_EQ(f.sweep(1), 1u);
  EXPECT_EQ(f.heap.count(), 2u);
  EXPECT_TRUE(f.heap.probe_root_next());
  EXPECT_EQ(f.sweep(1), 1u);
  EXPECT_EQ(f.heap.count(), 1u);
  EXPECT_EQ(key_of(f.heap.top()), (Key{3, 3}));
  EXPECT_EQ(f.dropped, 2u);
  EXPECT_EQ(f.shared.pending.load(), 1u);
}

TEST(PendingHeapSweep, UncheckedEntriesStayAndReceiptsOfDroppedEntriesTurnDropped) {
  SweepFixture f;
  f.revisions[4] = 9;
  ScheduledInput plain = note_input(1, 1, 60, 4);
  // This entry was not passed through scoped, so it must survive although its revision 0 differs
  // from the track's 9.
  plain.revision = 0;
  f.add(plain);
  const std::uint64_t kept_ticket = *f.shared.receipts.issue(0, 0, 4, 9);
  const std::uint64_t stale_ticket = *f.shared.receipts.issue(1, 0, 4, 3);
  ScheduledInput kept = scoped(note_input(2, 2), 4, 9);
  // The last value is the receipt slot, the same one given to issue above and to outcome below.
  kept.receipt = {1, kept_ticket, 0};
  ScheduledInput stale = scoped(note_input(3, 3), 4, 3);
  stale.receipt = {1, stale_ticket, 1};
  f.add(kept);
  f.add(stale);
  f.sweep(256);
  EXPECT_EQ(f.heap.count(), 2u);
  EXPECT_EQ(f.dropped, 1u);
  // The kept entry is still pending, so its receipt has no outcome yet.
  EXPECT_FALSE(f.shared.receipts.outcome(0, kept_ticket).has_value());
  const auto outcome = f.shared.receipts.outcome(1, stale_ticket);
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(outcome->status, ReceiptOutcome::kDropped);
}

}  // namespace
}  // namespace synth
