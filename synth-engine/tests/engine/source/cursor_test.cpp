/*
 * Tests a cursor that reads a timeline in two steps: preview lists the events of the next frames
 * without moving, and commit moves the position. A preview is good only for the cursor position it
 * was made at, and a cursor only for the timeline it was created with.
 */
#include "synth/engine/source/cursor.hpp"

#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "synth/engine/command.hpp"

namespace synth {
namespace {

using rhythm::CursorLimits;
using rhythm::TimelineError;

SourceTimeline timeline() {
  std::vector<SourceTimeline::Event> entry;
  for (std::uint64_t f : {0u, 10u, 20u, 30u}) entry.push_back({engine_command::no_op(), f});
  return std::move(*SourceTimeline::create(100, std::move(entry), {}, {}, {}, {}, false));
}

TEST(SourceCursor, TheLimitsAreThoseOfTheFrameCursor) {
  const SourceTimeline t = timeline();
  struct Case {
    CursorLimits limits;
    bool accepted;
  };
  // The accepted ranges are 1 to 4096, 1 to 1048576 and 1 to 1024, in field order. Each refused
  // row breaks a single limit, either with 0 or with the first value above the range.
  const Case cases[] = {
      {{4096, 1048576, 1024}, true}, {{1, 1, 1}, true},          {{4097, 256, 8}, false},
      {{0, 256, 8}, false},          {{16, 1048577, 8}, false}, {{16, 0, 8}, false},
      {{16, 256, 0}, false},         {{16, 256, 1025}, false},
  };
  for (const Case& c : cases) {
    const auto cursor = source_cursor::create(t, c.limits);
    EXPECT_EQ(cursor.has_value(), c.accepted) << c.limits.event_budget << " " << c.limits.block_frames;
    if (!c.accepted) {
      EXPECT_EQ(cursor.error(), TimelineError::InvalidLimits);
    }
  }
}

TEST(SourceCursor, ACommitAfterAnotherFindsItsPreviewStale) {
  const SourceTimeline t = timeline();
  auto cursor = *source_cursor::create(t, {16, 256, 8});
  std::array<SourceEvent, 16> out{};
  // Frames 0 to 14 contain the events at 0 and 10, hence a count of 2 and an offset of 10 for the
  // second.
  const auto first = source_cursor::preview(cursor, t, 15, out);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->event_count, 2u);
  EXPECT_EQ(out[1].offset, 10u);
  // Both previews start at position 0. Committing the first moves the cursor to 15, which makes
  // the second stale, and its failed commit leaves the position alone.
  const auto second = source_cursor::preview(cursor, t, 15, out);
  ASSERT_TRUE(second);
  ASSERT_TRUE(source_cursor::commit(cursor, t, *first, 15, 2));
  EXPECT_EQ(source_cursor::commit(cursor, t, *second, 15, 2).error(), TimelineError::StalePreview);
  EXPECT_EQ(cursor.state().position, 15u);

  // The contents are equal, but it is a separate timeline, so the cursor must refuse it.
  const SourceTimeline other = timeline();
  EXPECT_EQ(source_cursor::preview(cursor, other, 15, out).error(), TimelineError::ForeignPreparation);
}

}  // namespace
}  // namespace synth
