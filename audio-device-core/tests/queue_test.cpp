// The server stream's queue rules, its dropout tally and the gaps its
// timing shows, on scripted times.
#include <chrono>
#include <cmath>
#include <cstdint>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "audio/device/queue.hpp"

namespace audio {
namespace {

using namespace std::chrono_literals;
// Times in these tests are in nanoseconds.
constexpr std::int64_t kSecond = 1'000'000'000;

TEST(AdaptiveQueue, DoublesUpToItsMostAndStepsBackAfterEachQuietStretchNeverBelowItsBase) {
  // Base 1536 frames, at most 4800, and a quiet stretch of 60 seconds before a step back.
  AdaptiveQueue queue({1536, 4800, 60s});
  EXPECT_EQ(queue.frames(), 1536u);
  EXPECT_FALSE(queue.step_back_due());
  EXPECT_FALSE(queue.step_back(100 * kSecond));

  struct Step {
    const char* what;
    bool dropout; // else a step back
    std::int64_t at;
    bool changed;
    std::uint32_t frames;
  };
  // The rows share one queue, so their order matters. Doubling gives 3072, then 6144 cut to 4800.
  // The dropout at 3 s changes nothing but still restarts the quiet stretch: 62 s is only 59 s
  // later, while 63 s is exactly 60 and halves to 2400. At 230 s half of 2400 would be 1200, so
  // the base of 1536 is used.
  const Step steps[] = {
      {"a dropout doubles", true, 1 * kSecond, true, 3072},
      {"the next stops at the most", true, 2 * kSecond, true, 4800},
      {"at the most it stays", true, 3 * kSecond, false, 4800},
      {"not quiet long enough", false, 62 * kSecond, false, 4800},
      {"a quiet minute halves", false, 63 * kSecond, true, 2400},
      {"the next minute is counted anew", false, 100 * kSecond, false, 2400},
      {"a dropout in it starts it again", true, 110 * kSecond, true, 4800},
      {"quiet since that dropout", false, 170 * kSecond, true, 2400},
      {"half of it is below the base: the base", false, 230 * kSecond, true, 1536},
      {"at the base it stays", false, 400 * kSecond, false, 1536},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    const bool changed = step.dropout ? queue.raise(step.at) : queue.step_back(step.at);
    EXPECT_EQ(changed, step.changed);
    EXPECT_EQ(queue.frames(), step.frames);
  }
  EXPECT_FALSE(queue.step_back_due());
}

TEST(AdaptiveQueue, ABaseAboveItsMostNeverGrows) {
  AdaptiveQueue queue({6144, max_queue_frames(48000), 60s});
  EXPECT_EQ(max_queue_frames(48000), 4800u);
  // Doubling stops at 4800, but that limit must not shrink a queue whose base is already 6144.
  EXPECT_FALSE(queue.raise(0));
  EXPECT_EQ(queue.frames(), 6144u);
  EXPECT_FALSE(queue.step_back_due());
}

TEST(DropoutTally, EachPromptAccountCountsAndTheTimingOnlyWhereNoneTold) {
  using Account = DropoutTally::Account;
  constexpr auto kNoPlace = DropoutTally::kNoPlace;
  DropoutTally tally;
  constexpr std::int64_t ms = 1'000'000;
  constexpr std::int64_t us = 1'000;
  // How far apart two timing windows may lie and still count as one gap.
  constexpr std::int64_t slack = 30 * ms;
  struct Case {
    const char* what;
    DropoutTally::Told told;
    bool counted;
  };
  // Each row is judged against all rows before it, so they cannot be reordered. A notice counts
  // once per place in the stream, and always when it has no place. A timing window counts only if
  // nothing told overlaps it, and it then absorbs the first notice inside it: the one at 3100 ms
  // is not counted, the one at 3150 ms is. The slack is inclusive: a window starting 30 ms after
  // the last one ended is not counted, one starting a nanosecond later is.
  const Case cases[] = {
      {"a notice", {Account::Notice, 1000 * ms, 1000 * ms, 4096}, true},
      {"the graph's run over it", {Account::Graph, 990 * ms, 1010 * ms}, false},
      {"the same run told whole", {Account::Graph, 990 * ms, 1030 * ms}, false},
      {"the timing's window around it", {Account::Timing, 850 * ms, 1050 * ms}, false},
      {"a notice just after the run, after audio played", {Account::Notice, 1030200 * us, 1030200 * us, 8192}, true},
      {"a notice at that place again", {Account::Notice, 1030400 * us, 1030400 * us, 8192}, false},
      {"a notice inside the first gap's timing window", {Account::Notice, 1040 * ms, 1040 * ms, 12288}, true},
      {"a notice a fifth of a millisecond later", {Account::Notice, 1040200 * us, 1040200 * us, 16384}, true},
      {"a notice from a server that gives no place", {Account::Notice, 1040400 * us, 1040400 * us, kNoPlace}, true},
      {"another such notice", {Account::Notice, 1040600 * us, 1040600 * us, kNoPlace}, true},
      {"a graph run of its own between notices", {Account::Graph, 1035 * ms, 1038 * ms}, true},
      {"the timing's window over all of them", {Account::Timing, 1000 * ms, 1200 * ms}, false},
      {"a timing window over nothing told", {Account::Timing, 3000 * ms, 3200 * ms}, true},
      {"a notice of the gap the timing told first", {Account::Notice, 3100 * ms, 3100 * ms, 20480}, false},
      {"another notice in that window", {Account::Notice, 3150 * ms, 3150 * ms, 24576}, true},
      {"a timing window within the slack of one before", {Account::Timing, 3200 * ms + slack, 3400 * ms}, false},
      {"a timing window beyond the slack", {Account::Timing, 3400 * ms + slack + 1, 3600 * ms}, true},
  };
  std::uint64_t expected = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(tally.record(c.told, slack), c.counted);
    if (c.counted) ++expected;
    EXPECT_EQ(tally.count(), expected);
  }
}

// A server that takes a cycle of 256 frames from the stream every 5.33 ms,
// read every 15 to 25 ms, for `seconds`; from each of `lost_at` on, one
// cycle later (a cycle it could not fill). `drift` slows the sink's clock.
std::vector<PlaybackLag::Gap> gaps_read(double seconds, std::vector<double> lost_at, double drift = 0.0,
                                        std::vector<int> lost_cycles = {}) {
  constexpr std::uint32_t kRate = 48000;
  constexpr std::uint64_t kCycle = 256;
  // 256 frames at 48000 Hz last about 5.33 ms; a positive drift lengthens that.
  const double cycle_seconds = static_cast<double>(kCycle) / kRate * (1.0 + drift);
  PlaybackLag lag(kRate);
  std::vector<PlaybackLag::Gap> found;
  std::uint64_t seed = 12345;
  const double start = 0.1; // nothing taken before the stream starts
  for (double t = 0.0; t < seconds;) {
    std::uint64_t taken = 0;
    if (t >= start) {
      double behind = 0;
      // A loss is permanent: from its time on, the total stays behind by that many cycles, or by
      // one where no number is given.
      for (std::size_t i = 0; i < lost_at.size(); ++i) {
        if (t >= lost_at[i]) behind += i < lost_cycles.size() ? lost_cycles[i] : 1;
      }
      // The added one is the cycle taken at the start itself. At t = 0.12 the quotient is 3.75, so
      // 3 + 1 = 4 cycles, or 1024 frames, have been taken.
      const double cycles = std::floor((t - start) / cycle_seconds) + 1 - behind;
      // Losses near the start could make the count negative, which must not reach the unsigned
      // conversion.
      taken = cycles > 0 ? static_cast<std::uint64_t>(cycles) * kCycle : 0;
    }
    if (auto gap = lag.observe(static_cast<std::int64_t>(t * 1e9), taken)) found.push_back(*gap);
    // A fixed seed with wrapping unsigned arithmetic gives the same read times on every run. The
    // high bits are used because the low bits of such a generator repeat quickly.
    seed = seed * 6364136223846793005ull + 1442695040888963407ull;
    // 15 ms plus 0 to 10000 microseconds.
    t += 0.015 + static_cast<double>((seed >> 33) % 10001) * 1e-6;
  }
  return found;
}

TEST(PlaybackLag, CyclesTakenOnTimeShowNoGapEvenOnASlowSinkClock) {
  EXPECT_TRUE(gaps_read(120.0, {}).empty());
  // Over 120 s this drift adds up to about 60 ms, some eleven cycles, yet it builds up too slowly
  // to be taken for a loss.
  EXPECT_TRUE(gaps_read(120.0, {}, 0.0005).empty());
  EXPECT_TRUE(gaps_read(120.0, {}, -0.0005).empty());
}

TEST(PlaybackLag, EachCycleOrRunOfCyclesNotFilledIsOneGapAroundItsTime) {
  // The losses at 7.5 and 7.9 must stay two gaps though only 0.4 s apart, and the three cycles
  // lost at 7.5 must be one gap, not three.
  const std::vector<double> at{2.0, 7.5, 7.9, 20.0};
  const auto found = gaps_read(30.0, at, 0.0, {1, 3, 1, 2});
  // Stops the test on a mismatch, since the loop below indexes `found` by the positions in `at`.
  ASSERT_EQ(found.size(), at.size());
  for (std::size_t i = 0; i < at.size(); ++i) {
    SCOPED_TRACE(at[i]);
    // The reads are 15 to 25 ms apart, so a gap is only known as a window. It must contain the
    // moment of the loss and be shorter than half a second.
    EXPECT_LE(found[i].start, static_cast<std::int64_t>(at[i] * 1e9));
    EXPECT_GE(found[i].end, static_cast<std::int64_t>(at[i] * 1e9));
    EXPECT_LT(found[i].end - found[i].start, kSecond / 2);
  }
}

} // namespace
} // namespace audio
