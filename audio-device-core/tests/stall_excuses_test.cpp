// What the paced tests excuse by the stalls they measured: a gap is excused
// by the stalls over it, together, and by no more than the time they stood
// still and one buffer.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "test_support/stall_watch.hpp"

namespace {

using test_support::Span;
using test_support::Stall;
using test_support::StallExcuses;

constexpr std::int64_t kMs = 1'000'000;
constexpr std::int64_t kAt = 1'000 * kMs; // where the gap begins
// At 48 kHz, 1280 frames: 26.67 ms.
constexpr Span kGap{kAt, kAt + 26'667'000};

// A core's stall: it stood still from `from` (ms from the gap's start) for
// `ms`.
Stall core_stall(int cpu, double from, double ms) {
  const auto start = kAt + static_cast<std::int64_t>(from * kMs);
  const auto length = static_cast<std::int64_t>(ms * kMs);
  return Stall{cpu, 0, start, start + length, length, length};
}

// A thread's run-queue wait of `waited` ms, told in the stretch from `from`
// to `to` (ms from the gap's start): the wait is told once the thread runs.
Stall thread_wait(pid_t thread, double from, double to, double waited) {
  return Stall{-1, thread, kAt + static_cast<std::int64_t>(from * kMs), kAt + static_cast<std::int64_t>(to * kMs),
               static_cast<std::int64_t>(waited * kMs), 0};
}

struct ExcuseCase {
  std::string name;
  std::vector<Stall> stalls;
  std::uint64_t frames; // the gap heard, claimed none
  bool excused;
};

TEST(StallExcuses, AGapIsExcusedByTheTimeTheStallsOverItStoodStillTogetherAndOneBuffer) {
  const std::vector<ExcuseCase> cases{
      {"no stall", {}, 1280, false},
      {"one stall long enough: 16 ms and a buffer", {core_stall(3, 2, 16)}, 1280, true},
      {"one stall too short: 8 ms and a buffer", {core_stall(3, 2, 8)}, 1280, false},
      {"two stalls one after the other, 8 ms each", {core_stall(3, 2, 8), core_stall(4, 12, 8)}, 1280, true},
      {"two cores stopped at once count once", {core_stall(3, 2, 8), core_stall(4, 2, 8)}, 1280, false},
      {"stalls partly shared: 4 to 20 ms", {core_stall(3, 4, 10), core_stall(4, 8, 12)}, 1280, true},
      {"a stall long after the gap excuses nothing", {core_stall(3, 80, 40)}, 1280, false},
      // Told from 40 to 42 ms, past the gap and the buffer after it, the
      // wait of 30 ms began at 12 ms, inside the gap.
      {"a thread's wait told after it began", {thread_wait(7, 40, 42, 30)}, 1280, true},
      {"a thread's wait too short", {thread_wait(7, 40, 42, 6)}, 1280, false},
      {"two threads' waits in a row", {thread_wait(7, 0, 2, 8), thread_wait(8, 10, 12, 9)}, 1280, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StallExcuses excuses(c.stalls, 48000, 512);
    EXPECT_EQ(excuses.excuse("a gap", c.frames, 0, kGap), c.excused);
    EXPECT_EQ(excuses.summary() != "none", c.excused) << excuses.summary();
  }
}

TEST(StallExcuses, WhatWasExcusedNamesEachStallAndTheTimeInAll) {
  StallExcuses excuses({core_stall(3, 2, 8), core_stall(4, 12, 8)}, 48000, 512);
  ASSERT_TRUE(excuses.excuse("a gap", 1280, 0, kGap));
  EXPECT_EQ(excuses.summary(), "a gap: 1280 frames (claim 0, allowed 1280) by 2 stalls, 16 ms in all: 8 ms on core 3, "
                               "8 ms on core 4");
  // Too little: each stall near the gap is named, where it lay against it.
  StallExcuses short_ones({core_stall(3, -5, 6)}, 48000, 512);
  EXPECT_FALSE(short_ones.excuse("a gap", 1280, 0, kGap));
  EXPECT_EQ(short_ones.unexcused(kGap), "with too little stall of the audio's cores over it to explain it (a stall of "
                                        "6 ms on core 3 from -5 to 1 ms of a stretch of 26.667 ms)");
}

} // namespace
