#include "test_support/alloc_counter.hpp"

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace {
std::atomic<std::uint64_t> g_allocations{0};
std::atomic<std::uint64_t> g_bytes{0};
thread_local std::uint64_t t_allocations = 0;
thread_local std::size_t t_refuse_from = SIZE_MAX;

void* allocate(std::size_t size) {
  if (size >= t_refuse_from) throw std::bad_alloc();
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  g_bytes.fetch_add(size, std::memory_order_relaxed);
  ++t_allocations;
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
} // namespace

std::uint64_t test_support::allocation_count() noexcept {
  return g_allocations.load(std::memory_order_relaxed);
}

std::uint64_t test_support::thread_allocation_count() noexcept { return t_allocations; }

std::uint64_t test_support::allocated_bytes() noexcept { return g_bytes.load(std::memory_order_relaxed); }

test_support::RefuseLargeAllocations::RefuseLargeAllocations(std::size_t bytes) noexcept : previous_(t_refuse_from) {
  t_refuse_from = bytes;
}

test_support::RefuseLargeAllocations::~RefuseLargeAllocations() { t_refuse_from = previous_; }

// The replacements pair malloc with free.
void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
