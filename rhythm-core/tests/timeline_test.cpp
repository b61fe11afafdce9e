/*
 * Tests timelines and cursors through their public calls: which sizes, frames and limits are
 * refused, what each block emits at which offset, and how stop and finish requests end a run. Most
 * playback tests go through `play`, which previews a block and commits all of it; tests of
 * partial, stale or foreign commits make the two calls themselves. Refused calls are checked by
 * comparing the cursor's bytes before and after. Expected offsets count from the start of the
 * block, not of the run.
 */
#include "rhythm/timeline/frame/cursor/timeline.hpp"

#include <array>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using rhythm::CursorLimits;
using rhythm::FrameCursor;
using rhythm::TimelineError;

struct Tag {
  int id;
};
using Timeline = rhythm::FrameTimeline<Tag>;
using Event = Timeline::Event;
using Out = rhythm::EmittedEvent<Tag>;

// The order is event budget, block frames, loop transitions.
constexpr CursorLimits kLimits{64, 4096, 16};

// Takes `looping` before the optional lists, whereas `Timeline::create` takes it last.
Timeline make(std::uint64_t duration, std::vector<Event> entry, bool looping = false,
              std::vector<Event> cycle = {}, std::vector<Event> finish = {},
              std::vector<Tag> ending = {}, std::vector<Tag> stop = {}) {
  auto t = Timeline::create(duration, std::move(entry), std::move(cycle), std::move(finish),
                            std::move(ending), std::move(stop), looping);
  if (!t) ADD_FAILURE() << rhythm::display_text(t.error());
  return std::move(*t);
}

FrameCursor cursor_for(const Timeline& t, CursorLimits limits = kLimits) {
  auto c = FrameCursor::create(t, limits);
  if (!c) ADD_FAILURE() << rhythm::display_text(c.error());
  return *c;
}

// The bytes of a cursor, to show that a failed call leaves it untouched.
using Bytes = std::array<unsigned char, sizeof(FrameCursor)>;
// Covers private fields and padding alike, so compare one cursor with itself before and after a
// call; two equal cursors may differ in padding.
Bytes bytes_of(const FrameCursor& c) {
  Bytes b;
  std::memcpy(b.data(), &c, sizeof c);
  return b;
}

struct Emitted {
  int id;
  std::uint32_t offset;
  friend bool operator==(const Emitted&, const Emitted&) = default;
};

// Reads only the first `count` entries, because a preview fills no more than it reports.
std::vector<Emitted> emitted(const std::vector<Out>& out, std::uint64_t count) {
  std::vector<Emitted> v;
  for (std::uint64_t i = 0; i < count; ++i) v.push_back({out[i].payload.id, out[i].offset});
  return v;
}

// Previews and commits one whole block; returns what it emitted.
std::vector<Emitted> play(FrameCursor& c, const Timeline& t, std::uint32_t frames,
                          rhythm::CommitReceipt* receipt = nullptr) {
  // As large as the budget, so the buffer is never the tighter limit here.
  std::vector<Out> out(c.limits().event_budget);
  auto p = c.preview(t, frames, std::span<Out>(out));
  if (!p) {
    ADD_FAILURE() << rhythm::display_text(p.error());
    return {};
  }
  auto r = c.commit(t, *p, frames, p->event_count);
  if (!r) {
    ADD_FAILURE() << rhythm::display_text(r.error());
    return {};
  }
  if (receipt) *receipt = *r;
  return emitted(out, p->event_count);
}

TEST(FrameCursor, RefusesLimitsOutsideTheirRanges) {
  const Timeline t = make(100, {}, false, {}, {}, {}, {{1}, {2}, {3}});
  // Three stop events make a burst of 3, the smallest event budget this timeline accepts.
  const CursorLimits refused[] = {
      {0, 256, 1}, {4097, 256, 1}, {8, 0, 1}, {8, 1048577, 1}, {8, 256, 0}, {8, 256, 1025},
      {2, 256, 1},  // smaller than the stop burst
  };
  for (const CursorLimits& l : refused) {
    auto c = FrameCursor::create(t, l);
    ASSERT_FALSE(c);
    EXPECT_EQ(rhythm::display_text(c.error()), "invalid cursor/block limits");
  }
  // The upper ends of all three ranges are accepted, and below them the lowest block size and loop
  // limit with a budget equal to the burst.
  EXPECT_TRUE(FrameCursor::create(t, {4096, 1048576, 1024}));
  EXPECT_TRUE(FrameCursor::create(t, {3, 1, 1}));

  // A finish requested at position 4 or later holds both finish events back to frame 10, where the
  // ending joins them: three events on one frame.
  const Timeline finishing = make(10, {}, true, {}, {{{1}, 2}, {{2}, 3}}, {{9}});
  EXPECT_FALSE(FrameCursor::create(finishing, {2, 256, 1}));  // two finish events + one ending
  EXPECT_TRUE(FrameCursor::create(finishing, {3, 256, 1}));
}

TEST(FrameTimeline, RefusesBadSizesAndFrames) {
  struct Case {
    const char* name;
    std::uint64_t duration;
    std::vector<Event> entry;
    std::vector<Event> cycle;
    std::vector<Event> finish;
    bool looping;
    std::optional<TimelineError> error;
  };
  // Frame 10 separates the cases: in a looping timeline of duration 10 it is the next run's frame
  // 0, so entry and cycle events must stay at 9 or below, while finish events may use it.
  const std::vector<Case> cases = {
      {"zero duration", 0, {}, {}, {}, false, TimelineError::TimelineBounds},
      {"entry beyond duration", 10, {{{1}, 11}}, {}, {}, false, TimelineError::DescendingEvents},
      {"entry at duration, not looping", 10, {{{1}, 10}}, {}, {}, false, std::nullopt},
      {"entry at duration, looping", 10, {{{1}, 10}}, {}, {}, true, TimelineError::DescendingEvents},
      {"cycle at duration, looping", 10, {}, {{{1}, 10}}, {}, true, TimelineError::DescendingEvents},
      {"finish at duration, looping", 10, {}, {}, {{{1}, 10}}, true, std::nullopt},
      {"descending entry", 10, {{{1}, 5}, {{2}, 4}}, {}, {}, false, TimelineError::DescendingEvents},
      {"descending finish", 10, {}, {}, {{{1}, 5}, {{2}, 4}}, false, TimelineError::DescendingEvents},
      {"equal frames", 10, {{{1}, 5}, {{2}, 5}}, {}, {}, false, std::nullopt},
  };
  for (const Case& c : cases) {
    auto t = Timeline::create(c.duration, c.entry, c.cycle, c.finish, {}, {}, c.looping);
    if (c.error) {
      ASSERT_FALSE(t) << c.name;
      EXPECT_EQ(t.error(), *c.error) << c.name;
    } else {
      EXPECT_TRUE(t) << c.name;
    }
  }
  auto zero = Timeline::create(0, {}, {}, {}, {}, {}, false);
  EXPECT_EQ(rhythm::display_text(zero.error()),
            "frame timeline exceeds its bounded size or has zero duration");

  // The limit applies to the sum of all lists: a full entry list passes alone, and a single ending
  // event more is refused.
  std::vector<Event> many(rhythm::kMaxTimelineEntries, Event{{0}, 0});
  EXPECT_TRUE(Timeline::create(10, many, {}, {}, {}, {}, false));
  auto too_many = Timeline::create(10, many, {}, {}, {}, {{0}}, false);
  ASSERT_FALSE(too_many);
  EXPECT_EQ(too_many.error(), TimelineError::TimelineBounds);
}

TEST(FrameCursor, CommitsOnlyAPrefixOfThePreview) {
  const Timeline t = make(200, {{{1}, 0}, {{2}, 40}, {{3}, 100}});
  FrameCursor c = cursor_for(t);
  std::vector<Out> out(8);
  auto p = c.preview(t, 100, std::span<Out>(out));
  ASSERT_TRUE(p);
  EXPECT_EQ(p->event_count, 3u);
  EXPECT_EQ(emitted(out, 3), (std::vector<Emitted>{{1, 0}, {2, 40}, {3, 100}}));
  EXPECT_EQ(p->before, c.state());
  EXPECT_EQ(p->after.position, 100u);

  const Bytes before = bytes_of(c);
  // In turn: 50 frames with 1 event would drop the one at 40; 50 frames hold only 2 events, not 3;
  // 101 frames and 4 events both exceed what was previewed.
  for (const auto& [frames, events] : {std::pair{50u, 1u}, {50u, 3u}, {101u, 3u}, {100u, 4u}}) {
    auto r = c.commit(t, *p, frames, events);
    ASSERT_FALSE(r) << frames << "/" << events;
    EXPECT_EQ(rhythm::display_text(r.error()),
              "audio/command prefix cannot be a committed prefix of this preview");
    EXPECT_EQ(bytes_of(c), before);
  }

  // A copy keeps the identity and revision, so one preview can be committed separately on each
  // copy.
  FrameCursor half = c;
  auto r = half.commit(t, *p, 50, 2);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->events, 2u);
  EXPECT_EQ(r->position, 50u);
  EXPECT_EQ(r->clock, 50u);
  EXPECT_EQ(r->frames, 50u);
  EXPECT_TRUE(r->running);
  EXPECT_EQ(half.revision(), 1u);
  // From position 50 the event at 100 lies 50 frames ahead, exactly on the block's last frame, and
  // is still included.
  EXPECT_EQ(play(half, t, 50), (std::vector<Emitted>{{3, 50}}));

  // The event at the block's last frame may be left for the next block.
  FrameCursor whole = c;
  ASSERT_TRUE(whole.commit(t, *p, 100, 2));
  EXPECT_EQ(play(whole, t, 10), (std::vector<Emitted>{{3, 0}}));

  // With the third event committed its index has moved on, so the next block starts at frame 100
  // without repeating it.
  FrameCursor all = c;
  ASSERT_TRUE(all.commit(t, *p, 100, 3));
  EXPECT_EQ(play(all, t, 10), std::vector<Emitted>{});
}

TEST(FrameCursor, RefusesStaleAndForeignPreviews) {
  const Timeline t = make(200, {{{1}, 0}, {{2}, 40}});
  const Timeline other = make(200, {{{1}, 0}});
  FrameCursor c = cursor_for(t);
  // Same timeline, state and revision as `c`; only the cursor identity tells the two apart.
  FrameCursor twin = cursor_for(t);
  std::vector<Out> out(8);
  auto p = c.preview(t, 50, std::span<Out>(out));
  ASSERT_TRUE(p);

  auto foreign = c.preview(other, 50, std::span<Out>(out));
  ASSERT_FALSE(foreign);
  EXPECT_EQ(rhythm::display_text(foreign.error()), "cursor belongs to another immutable preparation");
  // The timeline is checked before the preview, so this is a foreign preparation rather than a
  // stale preview.
  EXPECT_EQ(c.commit(other, *p, 50, 2).error(), TimelineError::ForeignPreparation);

  const Bytes twin_before = bytes_of(twin);
  EXPECT_EQ(twin.commit(t, *p, 50, 2).error(), TimelineError::StalePreview);
  EXPECT_EQ(bytes_of(twin), twin_before);

  ASSERT_TRUE(c.commit(t, *p, 50, 2));
  const Bytes after = bytes_of(c);
  // The first commit raised the revision, so the same preview cannot be applied twice.
  auto again = c.commit(t, *p, 50, 2);
  ASSERT_FALSE(again);
  EXPECT_EQ(rhythm::display_text(again.error()), "cursor preview is stale or belongs to another cursor");
  EXPECT_EQ(bytes_of(c), after);

  // A stop request changes the revision, so a preview taken before it is stale.
  auto q = c.preview(t, 50, std::span<Out>(out));
  ASSERT_TRUE(q);
  ASSERT_TRUE(c.request_stop());
  EXPECT_EQ(c.commit(t, *q, 50, q->event_count).error(), TimelineError::StalePreview);
}

TEST(FrameCursor, RefusesBlocksBeyondItsLimitsWithoutAdvancing) {
  // Events on neighbouring frames, so that a few frames are enough to exceed a budget of three.
  const Timeline t = make(1000, {{{1}, 0}, {{2}, 1}, {{3}, 2}, {{4}, 3}});
  FrameCursor c = cursor_for(t, {3, 100, 1});
  const Bytes before = bytes_of(c);
  std::vector<Out> out(8);

  auto wide = c.preview(t, 101, std::span<Out>(out));
  ASSERT_FALSE(wide);
  EXPECT_EQ(wide.error(), TimelineError::InvalidLimits);

  auto budget = c.preview(t, 10, std::span<Out>(out));  // four events, budget three
  ASSERT_FALSE(budget);
  EXPECT_EQ(rhythm::display_text(budget.error()),
            "event output/budget cannot contain the whole preview; no state advanced");

  auto small = c.preview(t, 2, std::span<Out>(out).first(2));  // three events, buffer two
  ASSERT_FALSE(small);
  EXPECT_EQ(small.error(), TimelineError::BudgetTooSmall);
  // None of the three refusals, including those that failed inside the walk, changed the cursor.
  EXPECT_EQ(bytes_of(c), before);

  // Two frames give three events because the start and the last frame both count: 0, 1 and 2. The
  // next block starts at 2, so the event at 3 has offset 1.
  EXPECT_EQ(play(c, t, 2), (std::vector<Emitted>{{1, 0}, {2, 1}, {3, 2}}));
  EXPECT_EQ(play(c, t, 2), (std::vector<Emitted>{{4, 1}}));
}

TEST(FrameCursor, LoopsWithinItsTransitionLimit) {
  const Timeline t = make(10, {{{1}, 0}}, true, {{{2}, 0}, {{3}, 5}});
  FrameCursor c = cursor_for(t, {16, 64, 2});
  std::vector<Out> out(16);
  const Bytes before = bytes_of(c);
  // 30 frames from position 0 would reach three run ends of 10 frames, one more than allowed.
  auto refused = c.preview(t, 30, std::span<Out>(out));
  ASSERT_FALSE(refused);
  EXPECT_EQ(rhythm::display_text(refused.error()),
            "block exceeds bounded loop transitions; no state advanced");
  EXPECT_EQ(bytes_of(c), before);

  rhythm::CommitReceipt r;
  // The first run uses the entry list, later runs the cycle list. Runs turn at offsets 10 and 20,
  // and the cycle event at frame 5 falls on the block's last frame, offset 25.
  EXPECT_EQ(play(c, t, 25, &r),
            (std::vector<Emitted>{{1, 0}, {2, 10}, {3, 15}, {2, 20}, {3, 25}}));
  EXPECT_EQ(r.cycles, 2u);
  EXPECT_EQ(r.position, 5u);
  EXPECT_EQ(r.clock, 25u);
  EXPECT_EQ(c.state().phase, rhythm::Phase::Cycle);
  // From position 5, 15 frames cross two run ends; 16 do not cross a third.
  EXPECT_EQ(play(c, t, 16, &r), (std::vector<Emitted>{{2, 5}, {3, 10}, {2, 15}}));
  EXPECT_EQ(r.cycles, 4u);
}

TEST(FrameCursor, StopEmitsItsBurstAtTheNextBlockStart) {
  const Timeline t = make(10, {{{1}, 0}}, true, {{{2}, 0}}, {}, {}, {{7}, {8}, {9}});
  FrameCursor c = cursor_for(t, {8, 64, 4});
  // Leaves the cursor in its second run at position 3, with the clock at 13.
  play(c, t, 13);
  const std::uint64_t revision = c.revision();
  ASSERT_TRUE(c.request_stop());
  EXPECT_EQ(c.revision(), revision + 1);
  EXPECT_EQ(c.state().phase, rhythm::Phase::Stopping);
  rhythm::CommitReceipt r;
  // The stop events do not wait for the run's end: the walk emits them before moving a frame, all
  // at offset 0.
  EXPECT_EQ(play(c, t, 32, &r), (std::vector<Emitted>{{7, 0}, {8, 0}, {9, 0}}));
  EXPECT_FALSE(r.running);
  // 13 + 32: the clock takes the whole block although the cursor was done at its start.
  EXPECT_EQ(r.clock, 45u);
  EXPECT_FALSE(c.running());

  // Later requests leave a finished cursor alone.
  ASSERT_TRUE(c.request_stop());
  ASSERT_TRUE(c.request_finish());
  // One step for the stop request and one for the commit; the two later requests added none.
  EXPECT_EQ(c.revision(), revision + 2);
  EXPECT_EQ(play(c, t, 32), std::vector<Emitted>{});
}

TEST(FrameCursor, NonLoopingTimelineEndsInsideABlock) {
  const Timeline t = make(30, {{{1}, 10}, {{2}, 30}});
  FrameCursor c = cursor_for(t);
  rhythm::CommitReceipt r;
  // Without looping an entry event may sit on the last frame, 30. The position stays there while
  // the clock counts all 100 frames.
  EXPECT_EQ(play(c, t, 100, &r), (std::vector<Emitted>{{1, 10}, {2, 30}}));
  EXPECT_FALSE(r.running);
  EXPECT_EQ(r.clock, 100u);
  EXPECT_EQ(r.position, 30u);
  // A done cursor can still be previewed and committed; only its clock moves.
  EXPECT_EQ(play(c, t, 100, &r), std::vector<Emitted>{});
  EXPECT_EQ(r.clock, 200u);
}

TEST(FrameCursor, FinishPlaysTheRunOutAndEndsTheLoop) {
  // Finish events before the finish position come at the run's end; later ones at their frames.
  const Timeline t = make(10, {{{1}, 0}}, true, {{{2}, 0}, {{3}, 6}}, {{{20}, 2}, {{21}, 8}}, {{30}});
  FrameCursor c = cursor_for(t, {8, 64, 4});
  // The run turns at offset 10, which leaves the position at 5, between the finish events at 2 and
  // 8.
  EXPECT_EQ(play(c, t, 15), (std::vector<Emitted>{{1, 0}, {2, 10}}));
  ASSERT_TRUE(c.request_finish());
  EXPECT_TRUE(c.state().finishing);
  EXPECT_EQ(c.state().finish_position, 5u);
  rhythm::CommitReceipt r;
  // From position 5, frame 6 is offset 1 and frame 8 is offset 3. The finish event at 2 is
  // overdue, so it waits for frame 10, offset 5, and the ending follows it there.
  EXPECT_EQ(play(c, t, 20, &r), (std::vector<Emitted>{{3, 1}, {21, 3}, {20, 5}, {30, 5}}));
  EXPECT_FALSE(r.running);
  // Still the one turn of the first block: a finishing run ends instead of starting another.
  EXPECT_EQ(r.cycles, 1u);
  EXPECT_EQ(r.clock, 35u);
}

TEST(FrameCursor, FinishAtARunStartEmitsEveryFinishEventInOrder) {
  const Timeline t = make(10, {}, true, {}, {{{20}, 0}, {{21}, 4}}, {{30}});
  FrameCursor c = cursor_for(t, {8, 64, 4});
  // No finish event lies below position 0, so none is held back and each plays at its own frame.
  ASSERT_TRUE(c.request_finish());
  // A commit may stop inside the finish run, and the rest follows in the next block.
  std::vector<Out> out(8);
  auto p = c.preview(t, 10, std::span<Out>(out));
  ASSERT_TRUE(p);
  EXPECT_EQ(emitted(out, p->event_count), (std::vector<Emitted>{{20, 0}, {21, 4}, {30, 10}}));
  // The event at frame 4 is on the last committed frame and is left out, so the next block emits
  // it at offset 0. The ending at frame 10 is then 6 frames away.
  ASSERT_TRUE(c.commit(t, *p, 4, 1));
  EXPECT_EQ(play(c, t, 10), (std::vector<Emitted>{{21, 0}, {30, 6}}));
  EXPECT_FALSE(c.running());
}

TEST(FrameIdentity, IsSharedIncreasingAndNeverWraps) {
  const Timeline a = make(10, {});
  const Timeline b = make(10, {});
  const FrameCursor c = cursor_for(b);
  // Timelines and cursors draw from the same counter, so creating one after the other gives
  // consecutive values.
  EXPECT_EQ(b.identity(), a.identity() + 1);
  EXPECT_EQ(c.identity(), b.identity() + 1);
  EXPECT_EQ(c.timeline_identity(), b.identity());

  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  // Leaves exactly one identity to draw, because the largest value is the stopping mark and is not
  // handed out.
  const std::uint64_t saved = rhythm::exchange_identity_counter_for_testing(kMax - 1);
  auto last = Timeline::create(10, {}, {}, {}, {}, {}, false);
  ASSERT_TRUE(last);
  EXPECT_EQ(last->identity(), kMax - 1);
  // The timeline took the last identity, so valid limits do not help the cursor.
  auto cursor = FrameCursor::create(*last, kLimits);
  ASSERT_FALSE(cursor);
  EXPECT_EQ(rhythm::display_text(cursor.error()), "cold timeline/cursor identity is exhausted");
  EXPECT_EQ(Timeline::create(10, {}, {}, {}, {}, {}, false).error(), TimelineError::IdentityExhausted);
  // Further draws keep failing, since a refused draw leaves the counter at its maximum.
  EXPECT_FALSE(rhythm::draw_identity());
  // Puts the counter back, or later timelines in this process could not be created.
  rhythm::exchange_identity_counter_for_testing(saved);
}

} // namespace
