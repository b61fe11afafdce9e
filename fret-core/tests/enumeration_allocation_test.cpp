// Counts every heap allocation of this test binary, so that a test can prove
// a stretch of code allocates nothing.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "fret/material/search/enumeration.hpp"
#include "support/voicing_requests.hpp"

namespace {
std::atomic<std::uint64_t> g_allocations{0};
int* volatile g_sink = nullptr;
}

void* operator new(std::size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return ::operator new(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace fret {
namespace {

std::uint64_t walk_allocations(const VoicingSearchRequest::Fields& fields, std::uint64_t& nodes) {
  const auto request = *VoicingSearchRequest::make(fields);
  int polls = 0;
  auto probe = [&] {
    ++polls;
    return false;
  };
  VoicingSearch search(request, CancelCheck(probe));
  Frets frets{};
  const std::uint64_t before = g_allocations.load();
  traversal::enumerate_voicings(search, 0, frets, 0, false, false);
  const std::uint64_t after = g_allocations.load();
  nodes = search.nodes;
  EXPECT_EQ(static_cast<std::uint64_t>(polls), search.nodes / kCancelPollInterval);
  return after - before;
}

TEST(VoicingSearchAllocation, TheWalkAllocatesNothing) {
  std::uint64_t nodes = 0;
  // Many candidates replace each other in a full kept set.
  EXPECT_EQ(walk_allocations(testing::leaf_budget_fields(), nodes), 0u);
  EXPECT_GT(nodes, 250'000u);
  auto c_major = testing::chord_fields("C", 0, 12);
  c_major.max_span = 4;
  c_major.max_results = 256;
  EXPECT_EQ(walk_allocations(c_major, nodes), 0u);
  EXPECT_EQ(walk_allocations(testing::node_budget_fields(), nodes), 0u);
  EXPECT_GT(nodes, 1'500'000u);

  // The counter does see allocations.
  const std::uint64_t before = g_allocations.load();
  g_sink = new int(3);
  delete g_sink;
  EXPECT_EQ(g_allocations.load() - before, 1u);
}

} // namespace
} // namespace fret
