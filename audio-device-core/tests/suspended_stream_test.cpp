// A stream suspended while nothing plays: its pause is neither a gap in the
// server's timing nor a stretch of playback without a dropout.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "audio/device/queue.hpp"

namespace audio {
namespace {

constexpr std::int64_t kPauseTestSecond = 1'000'000'000;

// A server that takes a cycle of 256 frames every 5.33 ms while the stream
// plays, read every 20 ms. The stream plays for 3 s, is paused for 5 s (no
// readings, nothing taken), and plays again, the server taking its first
// cycle 40 ms after the stream resumed; from `lost_at` on, one cycle is
// missing (a cycle it could not fill). With `restart` the lag is told of the
// pause when the stream resumes.
std::vector<PlaybackLag::Gap> gaps_across_a_pause(bool restart, double lost_at = 1e9) {
  constexpr std::uint32_t kRate = 48000;
  constexpr std::uint64_t kCycle = 256;
  constexpr double kCycleSeconds = static_cast<double>(kCycle) / kRate;
  constexpr double kPausedAt = 3.0, kResumedAt = 8.0, kRestartDelay = 0.04, kEnd = 20.0;
  PlaybackLag lag(kRate);
  std::vector<PlaybackLag::Gap> found;
  const std::uint64_t before_pause = static_cast<std::uint64_t>(std::floor(kPausedAt / kCycleSeconds)) * kCycle;
  bool resumed = false;
  for (double t = 0.01; t < kEnd; t += 0.02) {
    std::uint64_t taken = 0;
    if (t < kPausedAt) {
      taken = static_cast<std::uint64_t>(std::floor(t / kCycleSeconds)) * kCycle;
    } else if (t < kResumedAt) {
      continue;
    } else {
      if (!resumed && restart) lag.restart();
      resumed = true;
      const double playing = t - kResumedAt - kRestartDelay;
      double cycles = playing < 0 ? 0 : std::floor(playing / kCycleSeconds) + 1;
      if (t >= lost_at) cycles -= 1;
      taken = before_pause + static_cast<std::uint64_t>(cycles < 0 ? 0 : cycles) * kCycle;
    }
    if (auto gap = lag.observe(static_cast<std::int64_t>(t * kPauseTestSecond), taken)) found.push_back(*gap);
  }
  return found;
}

TEST(PlaybackLagAcrossAPause, ARestartedLagTakesNeitherThePauseNorTheRestartForAGap) {
  // Without the restart the pause itself reads as a gap: the fixture shows it.
  EXPECT_FALSE(gaps_across_a_pause(false).empty());
  EXPECT_TRUE(gaps_across_a_pause(true).empty());
}

TEST(PlaybackLagAcrossAPause, ACycleLostAfterTheRestartIsStillOneGapAroundItsTime) {
  constexpr double kLostAt = 12.0;
  const auto found = gaps_across_a_pause(true, kLostAt);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_LE(found[0].start, static_cast<std::int64_t>(kLostAt * kPauseTestSecond));
  EXPECT_GE(found[0].end, static_cast<std::int64_t>(kLostAt * kPauseTestSecond));
}

TEST(AdaptiveQueueAcrossAPause, APauseDoesNotCountTowardTheQuietStretchBeforeAStepBack) {
  constexpr std::int64_t kAfter = 60 * kPauseTestSecond;
  AdaptiveQueue queue({512, 4096, std::chrono::nanoseconds(kAfter)});
  ASSERT_TRUE(queue.raise(10 * kPauseTestSecond));
  ASSERT_EQ(queue.step_back_due(), 10 * kPauseTestSecond + kAfter);
  // Paused for 50 s of the 60: the step back comes 50 s later.
  queue.postpone(50 * kPauseTestSecond);
  EXPECT_EQ(queue.step_back_due(), 10 * kPauseTestSecond + kAfter + 50 * kPauseTestSecond);
  EXPECT_FALSE(queue.step_back(10 * kPauseTestSecond + kAfter));
  EXPECT_TRUE(queue.step_back(10 * kPauseTestSecond + kAfter + 50 * kPauseTestSecond));
  EXPECT_EQ(queue.frames(), 512u);
}

} // namespace
} // namespace audio
