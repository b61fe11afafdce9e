/*
 * Tests a reference-counted block whose storage is charged to a ResourcePool. Build reserves the
 * block's size and creates the value, clone_ref adds an owner, and the last owner to go destroys
 * the value and then returns the credit. Probe makes that order visible by noting the pool's total
 * from its destructor. Further cases cover refusal, a reservation of the wrong size and owners
 * dropped from several threads.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "base/invariant.hpp"
#include "dsp/memory/shared.hpp"
#include "test_support/alloc_counter.hpp"

namespace {

using dsp::ResourceLimits;
using dsp::ResourcePool;
using dsp::SharedBacking;
using dsp::StorageSize;

// A marker for a destructor that has not run yet: it differs from the totals the pool can report
// here.
constexpr std::uint64_t kSentinel = 0xdead;

// Records what the pool retained at the moment the value was destroyed.
struct Probe {
  const ResourcePool* pool;
  StorageSize* seen_at_destruction;
  std::array<float, 16> samples{};

  Probe(const ResourcePool* p, StorageSize* seen) : pool(p), seen_at_destruction(seen) {}
  // The moved-from Probe loses its target pointer, so destroying the temporary passed to build
  // does not record anything.
  Probe(Probe&& other) noexcept
      : pool(other.pool), seen_at_destruction(std::exchange(other.seen_at_destruction, nullptr)),
        samples(other.samples) {}
  ~Probe() {
    if (seen_at_destruction != nullptr) *seen_at_destruction = pool->retained();
  }
};

TEST(SharedBackingTest, OnlyTheLastDropGivesBackTheBlockAfterTheValueIsGone) {
  const ResourcePool pool(ResourceLimits{1 << 20, 8});
  const StorageSize block = SharedBacking<Probe>::block_storage();
  EXPECT_EQ(block.allocations, 1u);
  // The block is a single allocation that holds more than the value alone.
  EXPECT_GT(block.bytes, sizeof(Probe));

  StorageSize seen{kSentinel, kSentinel};
  {
    auto first = SharedBacking<Probe>::build(&pool, Probe(&pool, &seen));
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(pool.retained(), block);
    SharedBacking<Probe> second = first->clone_ref();
    EXPECT_TRUE(second.same_block(*first));
    EXPECT_EQ(second.strong_count(), 2u);
    const test_support::AllocationCounter allocations;
    { SharedBacking<Probe> third = second.clone_ref(); }
    // Cloning and dropping only adjust the owner count, so they must not touch the heap.
    EXPECT_EQ(allocations.count(), 0u);
    { SharedBacking<Probe> gone = std::move(*first); }
    EXPECT_EQ(pool.retained(), block);
    // One owner has gone but second remains, so the destructor has not overwritten the marker.
    EXPECT_EQ(seen.bytes, kSentinel);
  }
  // The destructor saw the full block still reserved; the credit went back only afterwards.
  EXPECT_EQ(seen, block);
  EXPECT_EQ(pool.retained(), StorageSize{});
}

TEST(SharedBackingTest, BuildRefusedByThePoolAllocatesNothing) {
  const ResourcePool pool(ResourceLimits{8, 1});
  // Four doubles need 32 bytes, more than the 8 allowed, so the pool refuses and the error is
  // passed on to the caller.
  const auto refused = SharedBacking<std::array<double, 4>>::build(&pool, {});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(display_text(refused.error()), "synthesis memory budget exceeded");

  const auto unpooled = SharedBacking<std::array<double, 4>>::build(nullptr, {1, 2, 3, 4});
  ASSERT_TRUE(unpooled.has_value());
  EXPECT_EQ((**unpooled)[3], 4.0);
}

TEST(SharedBackingTest, AReservationOfAnyOtherSizeIsABrokenInvariant) {
  const ResourcePool pool(ResourceLimits{1 << 20, 8});
  const StorageSize block = SharedBacking<int>::block_storage();
  // One byte too many, one allocation too many and nothing at all: the size must match exactly in
  // both fields, so a larger reservation is rejected too.
  for (const StorageSize wrong : {StorageSize{block.bytes + 1, 1}, StorageSize{block.bytes, 2}, StorageSize{0, 0}}) {
    auto reservation = pool.try_reserve(wrong);
    ASSERT_TRUE(reservation.has_value());
    try {
      (void)SharedBacking<int>::create(std::move(*reservation), 7);
      ADD_FAILURE() << "accepted " << debug_text(wrong);
    } catch (const base::InvariantFailure& failure) {
      EXPECT_TRUE(failure.message().starts_with("shared backing must consume its exact reserved layout"))
          << failure.message();
    }
  }
  // The reservations were consumed by calls that threw, yet their credit must still come back.
  EXPECT_EQ(pool.retained(), StorageSize{});
}

TEST(SharedBackingTest, ConcurrentClonesAndDropsEndWithNothingRetained) {
  const ResourcePool pool(ResourceLimits{1 << 20, 8});
  auto root = SharedBacking<std::vector<int>>::build(&pool, std::vector<int>(64, 3));
  ASSERT_TRUE(root.has_value());
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // Each thread owns a clone through its lambda, so the block stays alive even after root is
    // dropped.
    threads.emplace_back([handle = root->clone_ref()]() mutable {
      for (int i = 0; i < 5000; ++i) {
        SharedBacking<std::vector<int>> copy = handle.clone_ref();
        if (copy->at(i % 64) != 3) std::abort();
      }
    });
  }
  { auto gone = std::move(*root); }
  // Root has already been given up while the workers may still be running, so the final drop can
  // happen on any of them.
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(pool.retained(), StorageSize{});
}

} // namespace
