#include "base/channel.hpp"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "test_support/deadline.hpp"
#include "test_support/threads.hpp"

namespace {

using base::channel::RecvError;
using base::channel::SendError;

// Once the thread that stores its id in `thread` sleeps in its send; a minute
// is a bound for a hang.
bool waits_in_send(const std::atomic<pid_t>& thread) {
  const auto until = test_support::wait_end(std::chrono::minutes(1));
  while (thread.load() == 0) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::yield();
  }
  return test_support::wait_until_blocked_on_futex(thread.load(), until);
}

// Joins `sender` once its send has returned. One still waiting after a
// minute was never released, and its join would hang: the test ends there,
// with the failure told.
void join_released(std::thread& sender, const std::atomic<bool>& returned) {
  const auto until = test_support::wait_end(std::chrono::minutes(1));
  while (!returned.load() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  if (!returned.load()) {
    ADD_FAILURE() << "closing the receiver did not release the waiting sender";
    std::fflush(stdout);
    std::_Exit(1);
  }
  sender.join();
}

TEST(Channel, OffersRespectTheCapacity) {
  auto [tx, rx] = base::channel::bounded<std::string>(1);
  EXPECT_FALSE(tx.try_send("a"));
  const auto refused = tx.try_send("b");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->first, SendError::Full);
  EXPECT_EQ(refused->second, "b"); // the value comes back
  auto got = rx.try_recv();
  EXPECT_EQ(got.value, "a");
  got = rx.try_recv();
  EXPECT_FALSE(got.value);
  EXPECT_EQ(got.error, RecvError::Empty);
}

TEST(Channel, DroppingAnEndDisconnects) {
  {
    auto [tx, rx] = base::channel::bounded<int>(2);
    EXPECT_FALSE(tx.try_send(7));
    tx.close();
    // What was sent is still delivered, then the end is seen.
    EXPECT_EQ(rx.try_recv().value, 7);
    EXPECT_EQ(rx.try_recv().error, RecvError::Disconnected);
    EXPECT_FALSE(rx.recv());
  }
  {
    auto [tx, rx] = base::channel::bounded<std::unique_ptr<int>>(1);
    rx.close();
    const auto refused = tx.try_send(std::make_unique<int>(3));
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->first, SendError::Disconnected);
    EXPECT_FALSE(tx.send(std::make_unique<int>(4)));
  }
}

TEST(Channel, BlockingEndsWakeEachOther) {
  auto [tx, rx] = base::channel::bounded<int>(1);
  std::thread producer([tx = std::move(tx)]() mutable {
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(tx.send(i)); // waits for room each time
  });
  int expected = 0;
  while (auto v = rx.recv()) EXPECT_EQ(*v, expected++);
  producer.join();
  EXPECT_EQ(expected, 100);
}

TEST(Channel, ClosingTheReceiverReleasesAWaitingSender) {
  auto [tx, rx] = base::channel::bounded<int>(1);
  ASSERT_FALSE(tx.try_send(1));
  std::atomic<pid_t> sender{0};
  std::atomic<bool> returned{false};
  std::thread producer([&tx, &sender, &returned] {
    sender = ::gettid();
    EXPECT_FALSE(tx.send(2));
    returned = true;
  });
  // Closed only once the sender waits for room, or the close would be seen
  // before the send began.
  EXPECT_TRUE(waits_in_send(sender)) << "the sender never waited for room";
  rx.close();
  join_released(producer, returned);
}

} // namespace

TEST(Channel, RendezvousSendWaitsForTheReceiver) {
  auto [tx, rx] = base::channel::rendezvous<int>();
  // No receiver is waiting, so there is nowhere to leave the message.
  const auto refused = tx.try_send(1);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->first, SendError::Full);

  std::thread sender([&tx] { EXPECT_TRUE(tx.send(2)); });
  EXPECT_EQ(rx.recv(), 2);
  sender.join();

  // The receiver goes away without taking the message: the send can only
  // report failure, because it returns only once the message was taken.
  bool delivered = true;
  std::atomic<pid_t> waiting{0};
  std::atomic<bool> returned{false};
  std::thread lost([&tx, &delivered, &waiting, &returned] {
    waiting = ::gettid();
    delivered = tx.send(3);
    returned = true;
  });
  EXPECT_TRUE(waits_in_send(waiting)) << "the send never waited to be taken";
  rx.close();
  join_released(lost, returned);
  EXPECT_FALSE(delivered);
}

TEST(Channel, TimedReceiveTellsTimeOutFromDisconnection) {
  using base::channel::RecvTimeoutError;
  auto [tx, rx] = base::channel::unbounded<int>();
  auto got = rx.recv_timeout(std::chrono::milliseconds(1));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), RecvTimeoutError::Timeout);
  for (int i = 0; i < 5000; ++i) EXPECT_FALSE(tx.try_send(i)); // no fixed limit
  tx.close();
  got = rx.recv_timeout(std::chrono::milliseconds(1));
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, 0);
  for (int i = 1; i < 5000; ++i) ASSERT_TRUE(rx.recv_timeout(std::chrono::seconds(1)));
  got = rx.recv_timeout(std::chrono::hours(1)); // returns at once: nobody can send
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), RecvTimeoutError::Disconnected);
}
