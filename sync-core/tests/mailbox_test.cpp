/*
 * Plays the owner and the real-time side in turn, mostly on one thread, so that each busy slot and
 * each full ring is set up exactly. The mailbox tests publish a payload, lease it, sometimes map
 * the lease into one lease per entry, and reclaim it to free its slots. The hand-back tests fill a
 * ring of two boxes and follow what becomes of a third.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "sync/channel/owned/hand_back.hpp"
#include "sync/channel/owned/mailbox.hpp"
#include "test_support/alloc_counter.hpp"

namespace sync_core {
namespace {

// The least a MailboxPayload needs. Mapped leases hold pointers into entries, so the vector must
// not grow or shrink while any are out.
struct Payload {
  std::vector<int> entries;
  std::uint32_t status = 0;
  std::size_t entry_count() const { return entries.size(); }
  std::uint32_t status_word() const { return status; }
  int& entry(std::size_t i) { return entries[i]; }
};

using Mailbox = OwnedMailbox<Payload>;

// Entries count up from 1, so entry i holds i + 1 and a mapped lease can be told by its value.
std::unique_ptr<Payload> payload(std::size_t entries, std::uint32_t status = 0) {
  auto p = std::make_unique<Payload>();
  for (std::size_t i = 0; i < entries; ++i) p->entries.push_back(static_cast<int>(i + 1));
  p->status = status;
  return p;
}

// Holds slots busy by leasing throw-away payloads and never reclaiming them.
void occupy(const std::shared_ptr<Mailbox>& box, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    box->publish(payload(1));
    // The temporary lease ends with this statement and puts its payload into the slot, which stays
    // busy because nothing reclaims it. A failed assertion here leaves occupy, not the calling
    // test.
    ASSERT_TRUE(Mailbox::try_acquire(box).has_value());
  }
}

TEST(OwnedMailbox, ClosedOrFullMailboxGrantsNothingAndLeavesThePayload) {
  auto closed = Mailbox::create(2);
  closed->publish(payload(1));
  closed->close();
  EXPECT_FALSE(Mailbox::try_acquire(closed));
  // The closed check comes before the exchange that would empty current_, so the payload stays up.
  EXPECT_TRUE(closed->has_current());

  auto full = Mailbox::create(2);
  occupy(full, 2);
  full->publish(payload(1));
  EXPECT_FALSE(Mailbox::try_acquire(full));
  EXPECT_EQ(Mailbox::try_acquire_for(full).kind, Mailbox::Acquired::Nothing);
  EXPECT_TRUE(full->has_current());
}

TEST(OwnedMailbox, NothingToTakeFreesTheClaimedSlot) {
  auto box = Mailbox::create(1);
  EXPECT_FALSE(Mailbox::try_acquire(box));
  EXPECT_FALSE(box->slot_busy(0));
}

TEST(OwnedMailbox, LeaseReturnsThePayloadIntoItsSlotForTheOwner) {
  auto box = Mailbox::create(4);
  // The raw pointer is kept for comparing identity; the mailbox owns the payload from the next
  // line on.
  Payload* sent = payload(1).release();
  EXPECT_EQ(box->publish(std::unique_ptr<Payload>(sent)), nullptr);
  {
    auto lease = Mailbox::try_acquire(box);
    ASSERT_TRUE(lease);
    EXPECT_EQ(lease->payload(), sent);
    EXPECT_EQ(lease->mask(), 1u);
    // A slot's payload pointer stays null while its lease is out, so reclaim has nothing to find.
    EXPECT_FALSE(box->reclaim());
  }
  EXPECT_TRUE(box->slot_busy(0)); // until the owner reclaims it
  auto back = box->reclaim();
  ASSERT_TRUE(back);
  EXPECT_EQ(back->payload.get(), sent);
  EXPECT_EQ(back->mask, 1u);
  EXPECT_FALSE(box->slot_busy(0));
}

TEST(OwnedMailbox, AcquireForClaimsOneSlotPerEntry) {
  struct Case {
    std::size_t busy;
    std::size_t entries;
    std::uint32_t status;
    Mailbox::Acquired kind;
    int bits;
  };
  // With 4 of 6 slots busy, the lease claims 4 and then 5, holds 2 of the 3 it needs, frees 5 and
  // keeps 4. With 2 busy it gets slots 2, 3 and 4, a mask of 28. An empty payload needs one slot
  // unless its status says otherwise.
  const Case cases[] = {
      {4, 3, 0, Mailbox::Acquired::Insufficient, 1}, // 2 free of 6
      {2, 3, 0, Mailbox::Acquired::Granted, 3},      // 4 free of 6
      {0, 0, kPayloadStatusNeedsNoSlot, Mailbox::Acquired::Insufficient, 1},
      {0, 0, 0, Mailbox::Acquired::Granted, 1},
      {0, 7, 0, Mailbox::Acquired::Insufficient, 1}, // more than the mailbox has
  };
  for (const Case& c : cases) {
    auto box = Mailbox::create(6);
    occupy(box, c.busy);
    box->publish(payload(c.entries, c.status));
    auto got = Mailbox::try_acquire_for(box);
    EXPECT_EQ(got.kind, c.kind) << c.busy << " " << c.entries;
    // Even a refusal carries a lease: the payload has already left current_ and goes back through
    // the lease's first slot.
    ASSERT_TRUE(got.lease);
    EXPECT_EQ(std::popcount(got.lease->mask()), c.bits);
    std::size_t busy_slots = 0;
    for (std::size_t i = 0; i < 6; ++i) busy_slots += box->slot_busy(i);
    EXPECT_EQ(busy_slots, c.busy + static_cast<std::size_t>(c.bits)) << "claimed slots beyond the mask stay busy";
  }
}

TEST(OwnedMailbox, MappedLeasesReturnThePayloadAfterTheLastRelease) {
  auto box = Mailbox::create(2);
  box->publish(payload(2));
  // map() needs an rvalue and empties the lease, so the dying temporary gives nothing back. One
  // slot serves both entries, since releases are counted in mapped_count.
  auto places = std::move(*Mailbox::try_acquire(box)).map();
  ASSERT_TRUE(places[0] && places[1]);
  EXPECT_EQ(places[0]->entry(), 1);
  EXPECT_EQ(places[1]->entry(), 2);
  for (std::size_t i = 2; i < places.size(); ++i) EXPECT_FALSE(places[i]);
  // The count falls from 2 to 1, so the slot's payload pointer is still null.
  places[1].reset();
  EXPECT_FALSE(box->reclaim());
  places[0].reset();
  auto back = box->reclaim();
  ASSERT_TRUE(back);
  EXPECT_EQ(back->payload->entries.size(), 2u);
}

TEST(OwnedMailbox, MappingAnEmptyPayloadReturnsItAtOnce) {
  auto box = Mailbox::create(1);
  box->publish(payload(0));
  auto places = std::move(*Mailbox::try_acquire(box)).map();
  for (const auto& p : places) EXPECT_FALSE(p);
  EXPECT_TRUE(box->reclaim());
}

TEST(OwnedMailbox, RealTimeSideAllocatesNothing) {
  auto box = Mailbox::create(8);
  box->publish(payload(3));
  // Read after create and publish, which do allocate; the inner block closes before the second
  // reading, so the destructors are measured too.
  const std::uint64_t before = test_support::thread_allocation_count();
  {
    auto got = Mailbox::try_acquire_for(box);
    auto places = std::move(*got.lease).map();
    for (auto& p : places) p.reset();
  }
  const std::uint64_t made = test_support::thread_allocation_count() - before;
  EXPECT_EQ(made, 0u);
  EXPECT_TRUE(box->reclaim());
}

// Mapped leases released on two threads at once give the payload back once.
TEST(OwnedMailbox, LeasesReleasedOnTwoThreadsReturnThePayloadOnce) {
  auto box = Mailbox::create(4);
  for (int round = 0; round < 2000; ++round) {
    box->publish(payload(2));
    auto got = Mailbox::try_acquire_for(box);
    ASSERT_EQ(got.kind, Mailbox::Acquired::Granted);
    auto places = std::move(*got.lease).map();
    // The threads reset different places and meet at the slot's count: one fetch_sub sees 2, the
    // other sees 1 and stores the payload.
    std::thread other([&] { places[1].reset(); });
    places[0].reset();
    // Without the join, reclaim could run before the last release and find nothing.
    other.join();
    // Each round uses two of the four slots, so without this the third round would get no slot.
    auto back = box->reclaim();
    ASSERT_TRUE(back);
    ASSERT_EQ(std::popcount(back->mask), 2);
    ASSERT_FALSE(box->reclaim());
  }
}

TEST(BoxHandBack, RealTimeKeepsARefusedBoxUntilTheRingTakesIt) {
  auto home = std::make_shared<BoxReturn<int>>(2);
  BoxHandBack<int> holder(home);
  home->mark_outstanding(3);
  ASSERT_TRUE(holder.hand_back(std::make_unique<int>(1), HandBackThread::RealTime));
  ASSERT_TRUE(holder.hand_back(std::make_unique<int>(2), HandBackThread::RealTime));
  EXPECT_EQ(home->outstanding(), 0u);

  home->mark_outstanding(3);
  // Built before the counter is read, so its own allocation stays out of the comparison.
  auto third = std::make_unique<int>(3);
  const std::uint64_t before = test_support::thread_allocation_count();
  EXPECT_FALSE(holder.hand_back(std::move(third), HandBackThread::RealTime));
  EXPECT_FALSE(holder.retry_kept());
  EXPECT_EQ(test_support::thread_allocation_count(), before);
  EXPECT_TRUE(holder.keeps_box());
  // A kept box has not gone home, so the word stays set until a retry succeeds.
  EXPECT_EQ(home->outstanding(), 3u);

  // Taking box 1 leaves room for one more, and the kept box joins behind box 2, which keeps the
  // order 1, 2, 3.
  EXPECT_EQ(*home->take(), 1);
  EXPECT_TRUE(holder.retry_kept()); // the next block
  EXPECT_EQ(home->outstanding(), 0u);
  EXPECT_EQ(*home->take(), 2);
  EXPECT_EQ(*home->take(), 3);
  EXPECT_EQ(home->take(), nullptr);
}

struct Tracked {
  static inline int alive = 0;
  Tracked() { ++alive; }
  ~Tracked() { --alive; }
};

TEST(BoxHandBack, ElsewhereAndAtDisposalARefusedBoxIsFreed) {
  auto home = std::make_shared<BoxReturn<Tracked>>(2);
  {
    BoxHandBack<Tracked> holder(home);
    holder.hand_back(std::make_unique<Tracked>(), HandBackThread::Other);
    holder.hand_back(std::make_unique<Tracked>(), HandBackThread::Other);
    // The ring already holds two, so this box is freed inside the call and the count returns to 2.
    EXPECT_FALSE(holder.hand_back(std::make_unique<Tracked>(), HandBackThread::Other));
    EXPECT_EQ(Tracked::alive, 2);
    EXPECT_FALSE(holder.hand_back(std::make_unique<Tracked>(), HandBackThread::RealTime));
    EXPECT_EQ(Tracked::alive, 3);
  }
  EXPECT_EQ(Tracked::alive, 2); // the kept box went with its holder
  EXPECT_EQ(home->drain(), 2u);
  EXPECT_EQ(Tracked::alive, 0);
}

} // namespace
} // namespace sync_core
