/*
 * Checks the allocation counters against the many forms of new and delete, and the guard that
 * makes large requests fail. Each test sets up a counter or guard as a local object, allocates
 * while it lives and reads the results before it goes out of scope.
 */
#include "test_support/alloc_counter.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <new>
#include <vector>

namespace {

// A type whose alignment is above what plain operator new guarantees: its
// new-expressions go to the aligned forms.
struct alignas(64) CounterWideBlock {
  float values[16];
};

// A compiler may leave out a new-expression together with its delete. Storing the address in a
// volatile pointer makes it observable, so the allocation stays. After a case it holds a freed
// address and must not be read through.
void* volatile g_counter_sink = nullptr;

TEST(AllocationCounter, CountsEveryFormOfNewAndDelete) {
  struct Case {
    const char* form;
    std::function<void()> allocate_and_free;
  };
  // Built before any counter exists, so what the std::function objects may allocate is not
  // counted.
  const Case cases[] = {
      {"plain", [] { g_counter_sink = new int(1); delete static_cast<int*>(g_counter_sink); }},
      {"array", [] { g_counter_sink = new int[3]; delete[] static_cast<int*>(g_counter_sink); }},
      {"nothrow", [] { g_counter_sink = new (std::nothrow) int(1); delete static_cast<int*>(g_counter_sink); }},
      {"nothrow array",
       [] { g_counter_sink = new (std::nothrow) int[3]; delete[] static_cast<int*>(g_counter_sink); }},
      {"aligned", [] { g_counter_sink = new CounterWideBlock; delete static_cast<CounterWideBlock*>(g_counter_sink); }},
      {"aligned array",
       [] { g_counter_sink = new CounterWideBlock[2]; delete[] static_cast<CounterWideBlock*>(g_counter_sink); }},
      {"aligned nothrow",
       [] {
         g_counter_sink = new (std::nothrow) CounterWideBlock;
         delete static_cast<CounterWideBlock*>(g_counter_sink);
       }},
      {"aligned nothrow array",
       [] {
         g_counter_sink = new (std::nothrow) CounterWideBlock[2];
         delete[] static_cast<CounterWideBlock*>(g_counter_sink);
       }},
      {"aligned by allocator", [] { std::vector<CounterWideBlock> v(3); g_counter_sink = v.data(); }},
      {"aligned shared", [] { g_counter_sink = std::make_shared<CounterWideBlock>().get(); }},
  };
  for (const Case& c : cases) {
    // Read before the counter is built, so an allocation made by the counter itself would show up
    // in this difference.
    const std::uint64_t thread_before = test_support::thread_allocation_count();
    test_support::AllocationCounter counter;
    c.allocate_and_free();
    // One also for the last two cases: the vector reserves its three elements at once, and
    // make_shared puts the object and its control block in a single allocation.
    EXPECT_EQ(counter.count(), 1u) << c.form;
    EXPECT_GT(counter.bytes(), 0u) << c.form;
    EXPECT_EQ(counter.releases(), 1u) << c.form;
    EXPECT_EQ(test_support::thread_allocation_count() - thread_before, 1u) << c.form;
  }
}

// The sized and aligned forms of delete that a new-expression does not pick
// are counted too, and a delete of null gives nothing back.
TEST(AllocationCounter, CountsTheSizedAndAlignedDeletes) {
  test_support::AllocationCounter counter;
  ::operator delete(::operator new(24), 24);
  ::operator delete[](::operator new[](24), 24);
  ::operator delete(::operator new(24, std::nothrow), std::nothrow);
  ::operator delete[](::operator new[](24, std::nothrow), std::nothrow);
  ::operator delete(::operator new(24, std::align_val_t{128}), std::align_val_t{128});
  ::operator delete[](::operator new[](24, std::align_val_t{128}), 24, std::align_val_t{128});
  ::operator delete(::operator new(24, std::align_val_t{128}, std::nothrow), std::align_val_t{128}, std::nothrow);
  ::operator delete(nullptr);
  ::operator delete[](nullptr, std::align_val_t{128});
  // Seven pairs above, then two deletes of null: a count of 9 releases would mean null was
  // counted.
  EXPECT_EQ(counter.count(), 7u);
  EXPECT_EQ(counter.releases(), 7u);
}

TEST(AllocationCounter, AlignedFormsHonourTheAlignment) {
  // The size of 100 is a multiple of none of these alignments.
  for (const std::size_t alignment : {32u, 64u, 4096u}) {
    void* p = ::operator new(100, std::align_val_t{alignment});
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % alignment, 0u) << alignment;
    ::operator delete(p, 100, std::align_val_t{alignment});
    void* q = ::operator new[](100, std::align_val_t{alignment}, std::nothrow);
    // Must come before the remainder check, which a null pointer would pass: 0 % alignment is 0.
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(q) % alignment, 0u) << alignment;
    ::operator delete[](q, std::align_val_t{alignment}, std::nothrow);
  }
}

TEST(AllocationCounter, RefusedMemoryThrowsOrAnswersNullByForm) {
  // The limit sits between the sizes used: 4096 is refused in all four forms, 16 still succeeds.
  test_support::RefuseLargeAllocations refuse(1024);
  EXPECT_THROW(g_counter_sink = ::operator new(4096), std::bad_alloc);
  EXPECT_THROW(g_counter_sink = ::operator new(4096, std::align_val_t{64}), std::bad_alloc);
  EXPECT_EQ(::operator new(4096, std::nothrow), nullptr);
  EXPECT_EQ(::operator new[](4096, std::align_val_t{64}, std::nothrow), nullptr);
  void* small = ::operator new(16, std::nothrow);
  EXPECT_NE(small, nullptr);
  ::operator delete(small);
}

}  // namespace
