#pragma once
// By when a test's waits give up, so that a hang is told by the wait that
// hung rather than by CTest ending the test without a word. CTest runs each
// test as a process of its own, so the test's clock starts with the
// process; run directly, each later test of the program starts its own
// clock at its first wait.
#include <chrono>
#include <cstdlib>
#include <mutex>

#include <gtest/gtest.h>

namespace test_support {

// The tests' CTest TIMEOUT (cmake/Tavrino.cmake and the libraries' own
// CMake files give the paced and window suites 300 s).
inline constexpr std::chrono::seconds kCtestTimeout{300};

// When this process started, near enough: set with the program's statics.
inline const std::chrono::steady_clock::time_point process_started = std::chrono::steady_clock::now();

// The CTest timeout from the test's start, less half a minute to report and
// to end what the test started. A copy of a test started by another test is
// given its starter's deadline (TAVRINO_TEST_DEADLINE, in steady-clock
// nanoseconds: one clock for every process of the machine).
inline std::chrono::steady_clock::time_point test_deadline() {
  using Clock = std::chrono::steady_clock;
  if (const char* given = std::getenv("TAVRINO_TEST_DEADLINE"))
    return Clock::time_point(std::chrono::nanoseconds(std::strtoll(given, nullptr, 10)));
  static std::mutex lock;
  static const ::testing::TestInfo* test = nullptr;
  static Clock::time_point started = process_started;
  const ::testing::TestInfo* now = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::lock_guard hold(lock);
  if (now != test) {
    if (test != nullptr) started = Clock::now();
    test = now;
  }
  return started + kCtestTimeout - std::chrono::seconds(30);
}

// The end of a wait whose own bound is `limit` (for a hang) and which leaves
// `after` of the test's time to the steps that follow it.
inline std::chrono::steady_clock::time_point wait_end(std::chrono::steady_clock::duration limit,
                                                      std::chrono::steady_clock::duration after = {}) {
  return std::min(std::chrono::steady_clock::now() + limit, test_deadline() - after);
}

} // namespace test_support
