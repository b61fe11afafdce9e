/*
 * Checks a bounded single-producer, single-consumer ring of 64-bit values through its public
 * calls. The tests on one thread fix the results of full, empty, partial and refused operations,
 * and read the length and running counts to confirm that a refused call changed nothing. The last
 * test runs a real producer thread against the main thread as consumer. The allocation checks
 * compare a counter before and after the transfers, so setup that allocates has to come before the
 * first reading.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <thread>
#include <vector>

#include "sync/channel/spsc/ring.hpp"
#include "test_support/alloc_counter.hpp"

namespace sync_core {
namespace {

using Ring = SpscRing<std::uint64_t>;

std::vector<std::uint64_t> iota(std::uint64_t first, std::size_t n) {
  std::vector<std::uint64_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = first + i;
  return v;
}

TEST(SpscRing, CapacityIsTheNextPowerOfTwoAndAtLeastTwo) {
  const std::array<std::pair<std::uint64_t, std::uint64_t>, 8> cases{
      {{0, 2}, {1, 2}, {2, 2}, {3, 4}, {4, 4}, {5, 8}, {8, 8}, {4097, 8192}}};
  for (auto [requested, slots] : cases) EXPECT_EQ(Ring(requested).capacity(), slots) << requested;
}

TEST(SpscRing, PushSliceStoresWhatFitsAndPopsInOrder) {
  Ring ring(4);
  const auto items = iota(1, 5);
  // Five values meet four slots: 1 to 4 are stored and 5 is left out, which the caller learns only
  // from the returned count.
  EXPECT_EQ(ring.push_slice(items), 4u);
  EXPECT_EQ(ring.push_slice(items), 0u);
  std::array<std::uint64_t, 2> two{};
  ASSERT_EQ(ring.pop_slice(two), 2u);
  EXPECT_EQ(two, (std::array<std::uint64_t, 2>{1, 2}));
  // The pop freed two slots, so 10 and 11 fit and 12 does not. They wrap round behind 3 and 4, so
  // the next pop must read across the end of the storage.
  EXPECT_EQ(ring.push_slice(iota(10, 3)), 2u);
  std::array<std::uint64_t, 8> out{};
  ASSERT_EQ(ring.pop_slice(out), 4u);
  EXPECT_EQ(std::vector<std::uint64_t>(out.begin(), out.begin() + 4), (std::vector<std::uint64_t>{3, 4, 10, 11}));
}

TEST(SpscRing, PushAllIsAllOrNothing) {
  Ring ring(4);
  ASSERT_TRUE(ring.push_all(iota(1, 2)));
  // Two slots are free but three values are offered; the unchanged length and write count show
  // that no part of the batch was stored.
  EXPECT_FALSE(ring.push_all(iota(3, 3)));
  EXPECT_EQ(ring.len(), 2u);
  EXPECT_EQ(ring.write_count(), 2u);
  EXPECT_TRUE(ring.push_all(iota(3, 2)));
  EXPECT_EQ(ring.len(), 4u);
}

TEST(SpscRing, EmptyPushAllSucceedsWhileTheProducerFlagIsHeld) {
  Ring ring(4);
  // Holding the flag imitates a push in progress, so refusal can be tested without a second
  // thread.
  ASSERT_TRUE(ring.hold_producer_for_testing());
  EXPECT_TRUE(ring.push_all({}));
  const std::uint64_t one = 1;
  EXPECT_FALSE(ring.push_all(std::span<const std::uint64_t>(&one, 1)));
  EXPECT_FALSE(ring.try_push(one));
  EXPECT_EQ(ring.push_slice(std::span<const std::uint64_t>(&one, 1)), 0u);
  EXPECT_EQ(ring.write_count(), 0u);
  ring.release_producer_for_testing();
  EXPECT_TRUE(ring.try_push(one));
}

TEST(SpscRing, HeldFlagsFailOnlyTheirOwnSide) {
  Ring ring(4);
  ASSERT_TRUE(ring.push_all(iota(1, 2)));
  ASSERT_TRUE(ring.hold_consumer_for_testing());
  std::array<std::uint64_t, 4> out{};
  EXPECT_EQ(ring.pop_slice(out), 0u);
  EXPECT_EQ(ring.read_count(), 0u);
  EXPECT_TRUE(ring.try_push(3)); // the producer is not held up by a pop
  ring.release_consumer_for_testing();
  // The two values the refused pop left in place plus the 3 pushed meanwhile.
  EXPECT_EQ(ring.pop_slice(out), 3u);
}

TEST(SpscRing, EmptyRingAndEmptyOutputPopNothing) {
  Ring ring(2);
  std::array<std::uint64_t, 2> out{};
  EXPECT_EQ(ring.pop_slice(out), 0u);
  ASSERT_TRUE(ring.try_push(7));
  EXPECT_EQ(ring.pop_slice(std::span<std::uint64_t>()), 0u);
  EXPECT_EQ(ring.len(), 1u);
}

TEST(SpscRing, CountersKeepGrowingAcrossTheWrap) {
  Ring ring(4);
  std::uint64_t out = 0;
  for (std::uint64_t i = 0; i < 5; ++i) {
    ASSERT_TRUE(ring.try_push(i));
    ASSERT_EQ(ring.pop_slice(std::span<std::uint64_t>(&out, 1)), 1u);
    EXPECT_EQ(out, i);
  }
  ASSERT_TRUE(ring.try_push(99)); // ordinal 5 lands in slot 1
  ASSERT_EQ(ring.pop_slice(std::span<std::uint64_t>(&out, 1)), 1u);
  EXPECT_EQ(out, 99u);
  EXPECT_EQ(ring.write_count(), 6u);
  EXPECT_EQ(ring.read_count(), 6u);
}

TEST(SpscRing, PushAndPopAllocateNothing) {
  Ring ring(64);
  const auto items = iota(0, 32);
  std::array<std::uint64_t, 32> out{};
  const std::uint64_t before = test_support::thread_allocation_count();
  for (int round = 0; round < 100; ++round) {
    ASSERT_TRUE(ring.push_all(items));
    // Tops the ring up from 32 to 64 values, so the single push after it meets a full ring; the
    // drain then makes room for the next round.
    ring.push_slice(items);
    ring.try_push(1);
    while (ring.pop_slice(out) > 0) {
    }
  }
  EXPECT_EQ(test_support::thread_allocation_count(), before);
}

// A million values between two threads arrive complete and in order, and
// neither side allocates while they move.
TEST(SpscRing, TwoThreadsMoveAMillionValuesInOrder) {
  constexpr std::uint64_t kTotal = 1'000'000;
  Ring ring(1024);
  // Starts at 1 so the final zero check passes only if the producer has stored its own result.
  std::uint64_t producer_allocations = 1;
  std::thread producer([&] {
    const std::uint64_t before = test_support::thread_allocation_count();
    std::array<std::uint64_t, 256> batch{};
    std::uint64_t next = 0;
    while (next < kTotal) {
      const std::uint64_t n = std::min<std::uint64_t>(batch.size(), kTotal - next);
      for (std::uint64_t i = 0; i < n; ++i) batch[i] = next + i;
      // Advances only by the count stored, so values refused by a full ring are offered again in
      // the next batch.
      next += ring.push_slice(std::span<const std::uint64_t>(batch.data(), n));
    }
    producer_allocations = test_support::thread_allocation_count() - before;
  });
  const std::uint64_t before = test_support::thread_allocation_count();
  std::array<std::uint64_t, 256> out{};
  std::uint64_t expected = 0;
  bool ordered = true;
  while (expected < kTotal) {
    const std::uint64_t n = ring.pop_slice(out);
    for (std::uint64_t i = 0; i < n; ++i) ordered = ordered && out[i] == expected++;
  }
  const std::uint64_t consumer_allocations = test_support::thread_allocation_count() - before;
  // The join must come before producer_allocations is read, since the other thread writes it
  // without other synchronisation.
  producer.join();
  EXPECT_TRUE(ordered);
  EXPECT_EQ(expected, kTotal);
  EXPECT_EQ(ring.len(), 0u);
  EXPECT_EQ(producer_allocations, 0u);
  EXPECT_EQ(consumer_allocations, 0u);
}

} // namespace
} // namespace sync_core
