#pragma once
// Counts the heap allocations of a whole program. Linking test-support
// replaces every form of the global operator new and delete of that program
// (plain and array, nothrow, sized and over-aligned), so a test or benchmark
// can prove that a stretch of code allocates nothing.
#include <cstddef>
#include <cstdint>

namespace test_support {

// Allocations made by every thread since the program started.
std::uint64_t allocation_count() noexcept;
// Allocations made by the calling thread since it started.
std::uint64_t thread_allocation_count() noexcept;
// Bytes asked for by every allocation of every thread since the program started.
std::uint64_t allocated_bytes() noexcept;
// Blocks given back (a delete of null counts none) by every thread since the
// program started.
std::uint64_t release_count() noexcept;

// Allocations made, bytes asked for and blocks given back, since it was
// constructed or last reset.
class AllocationCounter {
 public:
  AllocationCounter() noexcept
      : start_(allocation_count()), start_bytes_(allocated_bytes()), start_releases_(release_count()) {}
  std::uint64_t count() const noexcept { return allocation_count() - start_; }
  std::uint64_t bytes() const noexcept { return allocated_bytes() - start_bytes_; }
  std::uint64_t releases() const noexcept { return release_count() - start_releases_; }
  void reset() noexcept {
    start_ = allocation_count();
    start_bytes_ = allocated_bytes();
    start_releases_ = release_count();
  }

 private:
  std::uint64_t start_;
  std::uint64_t start_bytes_;
  std::uint64_t start_releases_;
};

// While it lives, every allocation of at least `bytes` bytes made by the
// calling thread throws std::bad_alloc, as when the system refuses memory.
class RefuseLargeAllocations {
 public:
  explicit RefuseLargeAllocations(std::size_t bytes) noexcept;
  ~RefuseLargeAllocations();
  RefuseLargeAllocations(const RefuseLargeAllocations&) = delete;
  RefuseLargeAllocations& operator=(const RefuseLargeAllocations&) = delete;

 private:
  std::size_t previous_;
};

} // namespace test_support
