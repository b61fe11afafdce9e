// Replaces the global allocation functions to count the allocations made while
// a cursor previews and commits.
#include "rhythm/timeline/frame/cursor/timeline.hpp"

#include <atomic>
#include <cstdlib>
#include <new>
#include <vector>

#include <gtest/gtest.h>

// The replacements pair malloc with free on purpose.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {
std::atomic<bool> g_counting{false};
std::atomic<long> g_allocations{0};
} // namespace

void* operator new(std::size_t size) {
  if (g_counting.load(std::memory_order_relaxed)) g_allocations.fetch_add(1);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return operator new(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace {

struct Command {
  std::uint32_t kind;
  float value;
};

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

  // The counter sees allocations made while it is on.
  g_counting = true;
  void* volatile probe = ::operator new(16);
  ::operator delete(probe);
  g_counting = false;
  ASSERT_EQ(g_allocations.load(), 1);

  long blocks = 0;
  g_allocations = 0;
  g_counting = true;
  while (c->running() && blocks < 200) {
    if (blocks == 50) (void)c->request_finish();
    auto p = c->preview(*t, 256, std::span<rhythm::EmittedEvent<Command>>(out));
    if (!p) break;
    auto r = c->commit(*t, *p, 256, p->event_count);
    if (!r) break;
    ++blocks;
  }
  g_counting = false;
  EXPECT_EQ(g_allocations.load(), 0);
  EXPECT_FALSE(c->running());
  EXPECT_GT(blocks, 50);
}

} // namespace
