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

// A watcher's wake on `cpu`, `late` ms late, at `at` ms from the gap's start.
Stall late_wake(int cpu, double at, double late) {
  const auto end = kAt + static_cast<std::int64_t>(at * kMs);
  const auto length = static_cast<std::int64_t>(late * kMs);
  return Stall{cpu, 0, end - length - kMs, end, length + kMs, length};
}

TEST(StallExcuses, AShortWakeCountsItsOwnLatenessAndOnlyOnTheCoreTheGraphRanOn) {
  using test_support::CoreSample;
  // The graph's thread on core 5 until 10 ms into the gap, then on core 6.
  const std::vector<CoreSample> graph{{kAt - 500 * kMs, 5}, {kAt + 10 * kMs, 6}};
  const auto kept = test_support::stalls_on_graph_cores(
      {late_wake(5, 5, 2), late_wake(6, 5, 2), late_wake(6, 12, 1.5), late_wake(7, 12, 3), late_wake(5, 11, 0.5 + 1),
       late_wake(7, 20, 9)},
      graph);
  ASSERT_EQ(kept.size(), 4u);
  // Core 5 as it ran there, counted as its lateness from when it was due.
  EXPECT_EQ(kept[0].cpu, 5);
  EXPECT_EQ(kept[0].length_nanos(), 2 * kMs);
  EXPECT_EQ(kept[0].start_nanos, kAt + 3 * kMs);
  // Core 6 once the graph moved there, core 5 due before it moved; none on
  // core 6 before the move or on core 7, where the graph never ran.
  EXPECT_EQ(kept[1].cpu, 6);
  EXPECT_EQ(kept[1].length_nanos(), 1'500'000);
  EXPECT_EQ(kept[2].cpu, 5);
  // A stall over 5 ms on any core stays as the watch kept it.
  EXPECT_EQ(kept[3].cpu, 7);
  EXPECT_EQ(kept[3].length_nanos(), 10 * kMs);
}

struct CountCase {
  std::string name;
  std::vector<Stall> stalls;
  StallExcuses::Accounts accounts;
  std::uint64_t lost;
  std::uint64_t least, most;
};

// Two gaps heard, the first kGap, the second a second later.
TEST(StallExcuses, PlacedNoticesCountEveryGapOnceAndTimedAccountsMoveOnlyWhereAStallStoodOverTheGap) {
  const Span later{kGap.from + 1'000 * kMs, kGap.to + 1'000 * kMs};
  const std::vector<Span> gaps{kGap, later};
  using A = StallExcuses::Accounts;
  const std::vector<CountCase> cases{
      {"no stall", {}, A::Timed, 0, 2, 2},
      {"a stall over a gap told only by placed notices", {core_stall(3, 2, 30)}, A::Placed, 0, 2, 2},
      {"a stall over a gap with timed accounts", {core_stall(3, 2, 30)}, A::Timed, 0, 1, 3},
      {"a stall over each gap", {core_stall(3, 2, 30), core_stall(3, 1'002, 30)}, A::Timed, 0, 0, 4},
      {"a stall far from both", {core_stall(3, 400, 30)}, A::Timed, 0, 2, 2},
      {"a gap the other recording lost the frames around", {core_stall(3, 2, 30)}, A::Placed, 1, 2, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const StallExcuses excuses(c.stalls, 48000, 512);
    const auto bounds = excuses.count_bounds(gaps, c.accounts, c.lost);
    EXPECT_EQ(bounds.least, c.least);
    EXPECT_EQ(bounds.most, c.most);
  }
  // A single cycle of silence (512 frames) through PipeWire may be the
  // graph's own; through PulseAudio it is counted like any gap.
  const std::vector<Span> one_cycle{{kAt, kAt + 10'667'000}};
  const StallExcuses calm({}, 48000, 512);
  EXPECT_EQ(calm.count_bounds(one_cycle, A::Timed).least, 0u);
  EXPECT_EQ(calm.count_bounds(one_cycle, A::Placed).least, 1u);
}

} // namespace
