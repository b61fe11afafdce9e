// Counts the allocations made while a cursor previews and commits.
#include "rhythm/timeline/frame/cursor/timeline.hpp"

#include <new>
#include <vector>

#include <gtest/gtest.h>

#include "test_support/alloc_counter.hpp"

namespace {

struct Command {
  std::uint32_t kind;
  float value;
};

// Runs a looping timeline into its finish, so that looping, overdue finish events and the ending
// are all walked under the counter.
TEST(FrameCursorAllocation, PreviewAndCommitAllocateNothing) {
  std::vector<rhythm::TimedEvent<Command>> entry, cycle, finish;
  for (std::uint64_t f = 0; f < 1000; f += 7) entry.push_back({{1, 0.5f}, f});
  for (std::uint64_t f = 0; f < 1000; f += 11) cycle.push_back({{2, 0.25f}, f});
  for (std::uint64_t f = 0; f < 1000; f += 97) finish.push_back({{3, 1.0f}, f});
  auto t = rhythm::FrameTimeline<Command>::create(1000, entry, cycle, finish, {{4, 0}},
                                                  {{5, 0}, {6, 0}}, true);
  ASSERT_TRUE(t);
  auto c = rhythm::FrameCursor::create(*t, {256, 256, 4});
  ASSERT_TRUE(c);
  std::vector<rhythm::EmittedEvent<Command>> out(256);

  // The counter does see allocations.
  test_support::AllocationCounter allocations;
  // The volatile pointer keeps the probe from being optimised away.
  void* volatile probe = ::operator new(16);
  ::operator delete(probe);
  ASSERT_EQ(allocations.count(), 1u);

  long blocks = 0;
  // Drops the probe from the count; the vectors were filled earlier, so only the loop is measured.
  allocations.reset();
  while (c->running() && blocks < 200) {
    // After 50 blocks, 12800 frames, the position is 800 in a run of 1000, so the finish completes
    // within the next block.
    if (blocks == 50) (void)c->request_finish();
    auto p = c->preview(*t, 256, std::span<rhythm::EmittedEvent<Command>>(out));
    // A failure leaves the cursor running, which the check after the loop reports.
    if (!p) break;
    auto r = c->commit(*t, *p, 256, p->event_count);
    if (!r) break;
    ++blocks;
  }
  EXPECT_EQ(allocations.count(), 0u);
  EXPECT_FALSE(c->running());
  EXPECT_GT(blocks, 50);
}

} // namespace
