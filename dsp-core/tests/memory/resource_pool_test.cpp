/*
 * Exercises the account that limits how many bytes and allocations may be held at once. A
 * ResourcePool handle grants reservations, each of which gives its amount back when destroyed;
 * transfer and split move credit between reservations without changing the pool's total. The tests
 * follow that total through retained() after each step, including refusals, moves, handle
 * destruction and competing threads. Two kinds of refusal are kept apart: sums that do not fit the
 * counter, and sums that fit but pass the limit.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <limits>
#include <optional>
#include <thread>
#include <vector>

#include "dsp/memory/resources.hpp"
#include "memory/storage_limits.hpp"
#include "test_support/alloc_counter.hpp"

namespace {

using dsp::AdmissionError;
using dsp::ResourceLimits;
using dsp::ResourcePool;
using dsp::ResourceReservation;
using dsp::StorageLayoutError;
using dsp::StorageSize;

using dsp_test::kMax;

TEST(ResourcePoolTest, GrantsUpToTheLimitsAndRefusesPastThem) {
  const ResourcePool pool(ResourceLimits{1000, 2});
  auto first = pool.try_reserve({600, 1});
  ASSERT_TRUE(first.has_value());
  // Moving the reservation into an optional lets the test release it at a chosen point; the
  // moved-from object left in first no longer holds any credit.
  std::optional<ResourceReservation> held(std::move(*first));
  // 600 + 400 reaches the byte limit exactly, which is allowed; only going past a limit is
  // refused.
  auto second = pool.try_reserve({400, 1});
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(pool.retained(), (StorageSize{1000, 2}));

  const auto third = pool.try_reserve({0, 1});
  ASSERT_FALSE(third.has_value());
  // The error carries the requested amount, what was retained at that time and the limits, in that
  // order. One field over its limit is enough: this request adds no bytes at all.
  EXPECT_EQ(third.error(), (AdmissionError{AdmissionError::LimitExceeded{{0, 1}, {1000, 2}, {1000, 2}}}));
  EXPECT_EQ(pool.try_reserve({1, 0}).error(),
            (AdmissionError{AdmissionError::LimitExceeded{{1, 0}, {1000, 2}, {1000, 2}}}));
  // A refused request must leave the account as it was.
  EXPECT_EQ(pool.retained(), (StorageSize{1000, 2}));

  held.reset();
  EXPECT_EQ(pool.retained(), (StorageSize{400, 1}));
  auto again = pool.try_reserve({600, 1});
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->size(), (StorageSize{600, 1}));
  EXPECT_EQ(pool.retained(), (StorageSize{1000, 2}));
}

// With kMax - 10 bytes held, asking for 11 wraps the byte counter, so the overflow is reported
// even when the allocation limit is passed too. Asking for {10, 1} makes the bytes exactly kMax,
// so only the limit on allocations refuses it.
TEST(ResourcePoolTest, OverflowIsALayoutErrorEvenWhenAlsoOverTheLimit) {
  const ResourcePool pool(ResourceLimits{kMax, 1});
  auto big = pool.try_reserve({kMax - 10, 1});
  ASSERT_TRUE(big.has_value());
  struct Case {
    StorageSize request;
    AdmissionError expected;
  };
  const Case cases[] = {
      {{11, 5}, StorageLayoutError::CapacityOverflow},  // allocations over too
      {{11, 0}, StorageLayoutError::CapacityOverflow},
      {{10, 1}, AdmissionError::LimitExceeded{{10, 1}, {kMax - 10, 1}, {kMax, 1}}},
      {{0, kMax}, StorageLayoutError::CapacityOverflow},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(debug_text(c.request));
    const auto result = pool.try_reserve(c.request);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), c.expected) << debug_text(result.error());
    EXPECT_EQ(pool.retained(), (StorageSize{kMax - 10, 1}));
  }
  auto exact = pool.try_reserve({10, 0});
  ASSERT_TRUE(exact.has_value());
  EXPECT_EQ(pool.retained(), (StorageSize{kMax, 1}));
}

// A pool with both limits at zero still grants an empty request, since 0 does not exceed 0.
TEST(ResourcePoolTest, ZeroRequestsAlwaysSucceed) {
  const ResourcePool pool(ResourceLimits{0, 0});
  auto zero = pool.try_reserve({});
  ASSERT_TRUE(zero.has_value());
  EXPECT_EQ(pool.retained(), StorageSize{});
}

TEST(ResourcePoolTest, TransferMovesCreditWithinOnePoolOnly) {
  const ResourcePool pool(ResourceLimits{1000, 10});
  const ResourcePool other(ResourceLimits{1000, 10});
  auto a = *pool.try_reserve({300, 3});
  auto b = *pool.try_reserve({100, 1});
  auto foreign = *other.try_reserve({300, 3});

  // The first two rows cross from one pool to another; the last two ask for one byte or one
  // allocation more than a holds.
  struct Case {
    ResourceReservation* from;
    ResourceReservation* to;
    StorageSize amount;
  };
  const Case refused[] = {
      {&a, &foreign, {1, 0}},
      {&foreign, &b, {1, 0}},
      {&a, &b, {301, 0}},
      {&a, &b, {0, 4}},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(debug_text(c.amount));
    // Each refusal reports InvalidShape and leaves all three reservations unchanged, so no part of
    // the amount is moved before the check fails.
    EXPECT_EQ(ResourcePool::transfer(*c.from, *c.to, c.amount),
              std::unexpected(AdmissionError{StorageLayoutError::InvalidShape}));
    EXPECT_EQ(a.size(), (StorageSize{300, 3}));
    EXPECT_EQ(b.size(), (StorageSize{100, 1}));
    EXPECT_EQ(foreign.size(), (StorageSize{300, 3}));
  }

  ASSERT_TRUE(ResourcePool::transfer(a, b, {300, 3}).has_value());
  EXPECT_EQ(a.size(), StorageSize{});
  EXPECT_EQ(b.size(), (StorageSize{400, 4}));
  // Source and destination are the same object here, so the amount must be neither doubled nor
  // lost.
  ASSERT_TRUE(ResourcePool::transfer(b, b, {400, 4}).has_value());
  EXPECT_EQ(b.size(), (StorageSize{400, 4}));
  EXPECT_EQ(pool.retained(), (StorageSize{400, 4}));

  // Each reservation gives back what it holds after the transfer.
  { ResourceReservation gone = std::move(b); }
  EXPECT_EQ(pool.retained(), StorageSize{});
}

// The helper has two layers: the outer result tells whether the request was refused, the inner
// optional whether a reservation exists. Without a pool, even {kMax, kMax} succeeds with an empty
// optional, and a zero request does the same with a pool.
TEST(ResourcePoolTest, BuilderHelperReservesNothingWithoutAPoolOrForZero) {
  const ResourcePool pool(ResourceLimits{100, 1});
  auto unpooled = dsp::reserve_if_pooled(nullptr, {kMax, kMax});
  ASSERT_TRUE(unpooled.has_value());
  EXPECT_FALSE(unpooled->has_value());

  auto zero = dsp::reserve_if_pooled(&pool, {});
  ASSERT_TRUE(zero.has_value());
  EXPECT_FALSE(zero->has_value());

  auto granted = dsp::reserve_if_pooled(&pool, {100, 1});
  ASSERT_TRUE(granted.has_value() && granted->has_value());
  EXPECT_EQ(pool.retained(), (StorageSize{100, 1}));
  EXPECT_TRUE(dsp::reserve_if_pooled(&pool, {1, 0}).error().is<AdmissionError::LimitExceeded>());
}

// The reservation must still credit the shared account after the handle that granted it is gone;
// the copy is kept to observe that.
TEST(ResourcePoolTest, AccountOutlivesItsHandleWhileReservationsRemain) {
  std::optional<ResourcePool> pool(std::in_place, ResourceLimits{10, 1});
  auto reservation = *pool->try_reserve({10, 1});
  const ResourcePool copy = *pool;
  pool.reset();
  EXPECT_EQ(copy.retained(), (StorageSize{10, 1}));
  { ResourceReservation gone = std::move(reservation); }
  EXPECT_EQ(copy.retained(), StorageSize{});
}

TEST(ResourcePoolTest, CopiesShareTheAccountIdentityAndCountAsReferences) {
  const ResourcePool first(ResourceLimits{10, 1});
  const ResourcePool second(ResourceLimits{10, 1});
  EXPECT_NE(first.identity(), 0u);
  EXPECT_NE(first.identity(), second.identity());
  EXPECT_EQ(first.references(), 1u);
  {
    const ResourcePool copy = first;
    EXPECT_EQ(copy.identity(), first.identity());
    auto reservation = first.try_reserve({1, 1});
    ASSERT_TRUE(reservation.has_value());
    // The count covers first, copy and the live reservation, since a reservation also keeps the
    // account alive.
    EXPECT_EQ(first.references(), 3u);
  }
  EXPECT_EQ(first.references(), 1u);
  ResourcePool moved = ResourcePool(ResourceLimits{1, 1});
  const ResourcePool taken = std::move(moved);
  // A moved-from handle refers to no account and reports 0 for both values, which is why a live
  // pool's identity must be nonzero.
  EXPECT_EQ(moved.identity(), 0u);
  EXPECT_EQ(moved.references(), 0u);
}

TEST(ResourcePoolTest, ReserveReleaseAndTransferAllocateNothing) {
  const ResourcePool pool(ResourceLimits{1000, 10});
  // The counter starts after the pool is built, so the pool's own setup is left out.
  const test_support::AllocationCounter allocations;
  {
    auto a = pool.try_reserve({10, 1});
    auto b = pool.try_reserve({20, 1});
    // 30 bytes are already held, so 1000 more passes the limit; the refusal path must not allocate
    // either.
    auto refused = pool.try_reserve({1000, 1});
    ASSERT_TRUE(a && b && !refused);
    ASSERT_TRUE(ResourcePool::transfer(*a, *b, {5, 1}).has_value());
    auto helper = dsp::reserve_if_pooled(&pool, {1, 1});
    // The transfer leaves the total at {30, 2}, and the helper's {1, 1} raises it to {31, 3}.
    EXPECT_EQ(pool.retained(), (StorageSize{31, 3}));
  }
  // The inner scope has closed by now, so the releases are covered by the count as well.
  EXPECT_EQ(allocations.count(), 0u);
  EXPECT_EQ(pool.retained(), StorageSize{});
}

// Eight threads with three slots each could want 24 reservations, but only six fit. Request sizes
// run from 100 to 359 bytes, so either limit can be the one that refuses.
TEST(ResourcePoolTest, ConcurrentReservesNeverPassTheLimits) {
  static constexpr ResourceLimits kLimits{1000, 6};
  const ResourcePool pool(kLimits);
  std::atomic<bool> over{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&pool, &over, t] {
      std::optional<ResourceReservation> held[3];
      for (int i = 0; i < 2000; ++i) {
        auto r = pool.try_reserve({static_cast<std::uint64_t>(100 + 37 * t), 1});
        const StorageSize now = pool.retained();
        if (now.bytes > kLimits.maximum_bytes || now.allocations > kLimits.maximum_allocations) over = true;
        // A granted request replaces the slot's older reservation; a refused one empties the slot,
        // which frees credit so that the threads keep making progress.
        if (r) held[i % 3].emplace(std::move(*r));
        else held[i % 3].reset();
      }
    });
  }
  // Joining first ensures that every thread's slots have been destroyed before the total is read.
  for (auto& thread : threads) thread.join();
  EXPECT_FALSE(over.load());
  EXPECT_EQ(pool.retained(), StorageSize{});
}

} // namespace

TEST(ResourcePoolTest, SplitTakesExactPartsOffAReservationAndKeepsTheAccount) {
  const ResourcePool pool(ResourceLimits{1000, 10});
  std::optional<ResourceReservation> whole(*pool.try_reserve({600, 4}));
  test_support::AllocationCounter counter;
  // Splitting only divides credit already granted: 600 bytes become 200 and 400 while the pool
  // still shows 600.
  std::optional<ResourceReservation> part = ResourcePool::split(whole, {200, 1});
  EXPECT_EQ(counter.count(), 0u);
  ASSERT_TRUE(part.has_value());
  EXPECT_EQ(part->size(), (StorageSize{200, 1}));
  EXPECT_EQ(whole->size(), (StorageSize{400, 3}));
  EXPECT_EQ(pool.retained(), (StorageSize{600, 4}));

  // The rest taken exactly leaves an empty reservation that releases nothing.
  std::optional<ResourceReservation> rest = ResourcePool::split(whole, {400, 3});
  EXPECT_EQ(whole->size(), (StorageSize{}));
  whole.reset();
  EXPECT_EQ(pool.retained(), (StorageSize{600, 4}));
  part.reset();
  EXPECT_EQ(pool.retained(), (StorageSize{400, 3}));
  rest.reset();
  EXPECT_EQ(pool.retained(), (StorageSize{}));
  EXPECT_EQ(pool.references(), 1u);

  // Without a pool nothing is checked.
  std::optional<ResourceReservation> none;
  // With no reservation to divide, the result is empty whatever amount is asked for.
  EXPECT_FALSE(ResourcePool::split(none, {kMax, kMax}).has_value());
}

TEST(ResourcePoolDeathTest, SplitPastWhatIsLeftStops) {
  const ResourcePool pool(ResourceLimits{1000, 10});
  // The reservation holds {100, 2}, so the first request is one byte too large and the second one
  // allocation too large.
  for (const StorageSize ask : {StorageSize{101, 1}, StorageSize{100, 3}}) {
    std::optional<ResourceReservation> whole(*pool.try_reserve({100, 2}));
    // The statement runs in a child process, so the parent's reservation is untouched and is
    // released at the end of each pass.
    EXPECT_DEATH(ResourcePool::split(whole, ask), "consumed resource layout split");
  }
}
