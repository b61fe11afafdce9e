// The voicing walk allocates nothing once its search is set up.
#include <gtest/gtest.h>

#include "fret/material/search/enumeration.hpp"
#include "support/voicing_requests.hpp"
#include "test_support/alloc_counter.hpp"

namespace {
int* volatile g_sink = nullptr;
}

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
  const test_support::AllocationCounter allocations;
  traversal::enumerate_voicings(search, 0, frets, 0, false, false);
  const std::uint64_t made = allocations.count();
  nodes = search.nodes;
  EXPECT_EQ(static_cast<std::uint64_t>(polls), search.nodes / kCancelPollInterval);
  return made;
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
  const test_support::AllocationCounter allocations;
  g_sink = new int(3);
  delete g_sink;
  EXPECT_EQ(allocations.count(), 1u);
}

} // namespace
} // namespace fret
