#pragma once

// The claim the paced audio tests make of each gap a recording heard: no
// longer than the claim, unless a stall of the audio's cores overlapped it.

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "test_support/stall_watch.hpp"

namespace test_support {

// Each of `gaps` (played over `played`, one span each) within `claim`
// frames, or excused by a stall that overlapped it (by no more than that
// stall and `beyond`, one buffer unless given); what was excused goes
// beside the longest stall. `watch` says what a stall meant here.
inline void expect_gaps_within(StallExcuses& excuses, const std::vector<SilentRun>& gaps,
                               const std::vector<Span>& played, std::uint64_t claim, const std::string& watch,
                               std::optional<std::uint64_t> beyond = std::nullopt) {
  for (std::size_t i = 0; i < gaps.size(); ++i) {
    const std::string what =
        "a gap of " + std::to_string(gaps[i].frames) + " frames at frame " + std::to_string(gaps[i].first_frame);
    EXPECT_TRUE(excuses.excuse(what, gaps[i].frames, claim, played[i], beyond))
        << what << " (allowed " << claim << "), " << excuses.unexcused(played[i]) << "; " << watch;
  }
  ::testing::Test::RecordProperty("longest_stall_frames", std::to_string(excuses.longest_frames()));
  ::testing::Test::RecordProperty("excused", excuses.summary());
}

// The dropouts a stream counted for the gaps played over `played`: one
// each (see StallExcuses::count_bounds for what a stall changes).
inline void expect_counted(const StallExcuses& excuses, const std::vector<Span>& played, std::uint64_t counted,
                           StallExcuses::Accounts accounts) {
  const CountBounds bounds = excuses.count_bounds(played, accounts);
  EXPECT_GE(counted, bounds.least) << "for " << played.size() << " gaps heard";
  EXPECT_LE(counted, bounds.most) << "for " << played.size() << " gaps heard";
}

} // namespace test_support
