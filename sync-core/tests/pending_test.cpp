#include "sync/channel/owned/pending.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "test_support/alloc_counter.hpp"

namespace sync_core {
namespace {

struct Item {
  static inline std::atomic<int> alive{0};
  int value = 0;
  explicit Item(int v) : value(v) { ++alive; }
  ~Item() { --alive; }
};

using ItemMailbox = PendingMailbox<Item>;

TEST(PendingMailbox, PublishReplacesAnUntakenItemAndTakeEmptiesIt) {
  auto box = ItemMailbox::create(2);
  EXPECT_EQ(box->take(), nullptr);
  EXPECT_EQ(box->publish(std::make_unique<Item>(1)), nullptr);
  auto replaced = box->publish(std::make_unique<Item>(2));
  ASSERT_NE(replaced, nullptr);
  EXPECT_EQ(replaced->value, 1);
  auto taken = box->take();
  ASSERT_NE(taken, nullptr);
  EXPECT_EQ(taken->value, 2);
  EXPECT_FALSE(box->has_pending());
  EXPECT_EQ(box->take(), nullptr);
}

// The free ring holds two items. A third return is kept, not freed; the next
// take retries it and takes nothing new until the owner has made room.
TEST(PendingMailbox, AReturnIntoAFullRingIsKeptAndRetriedBeforeTheNextTake) {
  const int before = Item::alive.load();
  auto box = ItemMailbox::create(2);
  Item* addresses[3] = {};
  for (int i = 0; i < 3; ++i) {
    box->publish(std::make_unique<Item>(i));
    const std::uint64_t allocations = test_support::thread_allocation_count();
    auto item = box->take();
    ASSERT_NE(item, nullptr);
    addresses[i] = item.get();
    EXPECT_EQ(box->give_back(std::move(item)), i < 2) << i;
    EXPECT_EQ(test_support::thread_allocation_count(), allocations);
  }
  EXPECT_TRUE(box->keeps_item());
  EXPECT_EQ(Item::alive.load(), before + 3);  // nothing was freed

  box->publish(std::make_unique<Item>(3));
  EXPECT_EQ(box->take(), nullptr);  // the ring is still full
  EXPECT_TRUE(box->has_pending());

  auto first = box->reuse();
  EXPECT_EQ(first.get(), addresses[0]);
  auto item = box->take();  // the kept item goes home first
  ASSERT_NE(item, nullptr);
  EXPECT_EQ(item->value, 3);
  EXPECT_FALSE(box->keeps_item());
  EXPECT_EQ(box->reuse().get(), addresses[1]);
  EXPECT_EQ(box->reuse().get(), addresses[2]);
  EXPECT_EQ(box->reuse(), nullptr);
}

TEST(PendingMailbox, DisposalDropsAKeptItemAndEveryReturnedOne) {
  const int before = Item::alive.load();
  {
    auto box = ItemMailbox::create(2);
    for (int i = 0; i < 3; ++i) {
      box->publish(std::make_unique<Item>(i));
      box->give_back(box->take());
    }
    box->publish(std::make_unique<Item>(9));
    ASSERT_TRUE(box->keeps_item());
    EXPECT_EQ(Item::alive.load(), before + 4);
  }
  EXPECT_EQ(Item::alive.load(), before);
}

// The owner publishes, reusing returned memory where it can; the real-time
// side takes and gives back. Every published item is either taken or
// replaced, exactly once.
TEST(PendingMailbox, TwoThreadsHandItemsToAndFro) {
  constexpr int kItems = 2000;
  auto box = ItemMailbox::create(4);
  std::atomic<bool> done{false};
  std::atomic<long> taken_sum{0};
  std::thread render([&] {
    long sum = 0;
    for (;;) {
      const bool finished = done.load(std::memory_order_acquire);
      if (auto item = box->take()) {
        sum += item->value;
        box->give_back(std::move(item));
      } else if (finished) {
        break;
      }
    }
    taken_sum.store(sum);
  });
  long replaced_sum = 0;
  long published_sum = 0;
  for (int i = 1; i <= kItems; ++i) {
    std::unique_ptr<Item> item = box->reuse();
    if (item) {
      item->value = i;
    } else {
      item = std::make_unique<Item>(i);
    }
    published_sum += i;
    if (auto old = box->publish(std::move(item))) replaced_sum += old->value;
  }
  done.store(true, std::memory_order_release);
  render.join();
  EXPECT_EQ(taken_sum.load() + replaced_sum, published_sum);
}

}  // namespace
}  // namespace sync_core
