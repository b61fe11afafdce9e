/*
 * Puts a recording function in place of the system's thread promotion, then checks the rate passed
 * to it and how often it is asked. Promotion is remembered per thread, so each case runs on a new
 * thread.
 */
#include "audio/device/priority.hpp"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

namespace {

// Global because the facility is a plain function pointer and can carry no state; atomic because
// other threads write them.
std::atomic<int> g_calls{0};
std::atomic<std::uint32_t> g_rate{0};
std::atomic<bool> g_refuse{false};

std::expected<audio::priority::PromotionHandle, int> fake_facility(std::uint32_t, std::uint32_t rate) noexcept {
  ++g_calls;
  g_rate = rate;
  if (g_refuse) return std::unexpected(1);
  return audio::priority::PromotionHandle{1, 1};
}

class Promotion : public ::testing::Test {
protected:
  void SetUp() override {
    previous_ = audio::priority::set_facility_for_testing(&fake_facility);
    g_calls = 0;
    g_refuse = false;
  }
  // Puts the earlier facility back, so the fake does not leak into other tests.
  void TearDown() override { audio::priority::set_facility_for_testing(previous_); }
  template <class F>
  static void on_new_thread(F f) {
    std::thread t(f);
    // Joining first makes the counts final before the test reads them.
    t.join();
  }
  audio::priority::Facility previous_ = nullptr;
};

TEST_F(Promotion, RaisesTheRateToAtLeast8000) {
  for (auto [rate, expected] : {std::pair{0u, 8000u}, {4000u, 8000u}, {8000u, 8000u}, {48000u, 48000u}}) {
    on_new_thread([rate] { audio::priority::promote_current_thread(256, rate); });
    EXPECT_EQ(g_rate.load(), expected) << rate;
  }
}

TEST_F(Promotion, HappensOncePerThreadAndRetriesAfterAFailure) {
  on_new_thread([] {
    audio::priority::promote_current_thread(256, 48000);
    audio::priority::promote_current_thread(512, 44100);
    EXPECT_TRUE(audio::priority::current_thread_promoted());
  });
  EXPECT_EQ(g_calls.load(), 1);
  // Still the first call's rate: the second, at 44100, never reached the facility.
  EXPECT_EQ(g_rate.load(), 48000u);

  g_calls = 0;
  on_new_thread([] {
    g_refuse = true;
    audio::priority::promote_current_thread(256, 48000);
    EXPECT_FALSE(audio::priority::current_thread_promoted());
    g_refuse = false;
    audio::priority::promote_current_thread(256, 48000);
    EXPECT_TRUE(audio::priority::current_thread_promoted());
  });
  // One refused call and one retry.
  EXPECT_EQ(g_calls.load(), 2);
  // Another thread is promoted on its own.
  on_new_thread([] {
    EXPECT_FALSE(audio::priority::current_thread_promoted());
    audio::priority::promote_current_thread(256, 48000);
  });
  // Not reset since the last check: two calls before, one more here.
  EXPECT_EQ(g_calls.load(), 3);
}

} // namespace
