/*
 * Replaces the program's global operator new and operator delete so that a test can count
 * allocations, requested bytes and releases, and can make large requests fail. The new operators
 * meet in counted_allocation and the delete operators in counted_release, which update
 * process-wide relaxed atomics. A second allocation count and the refusal limit are thread-local,
 * so a test can watch or starve its own thread without touching the others. Memory taken straight
 * from malloc does not pass through here and is not counted.
 */
#include "test_support/alloc_counter.hpp"

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace {
std::atomic<std::uint64_t> g_allocations{0};
std::atomic<std::uint64_t> g_bytes{0};
std::atomic<std::uint64_t> g_releases{0};
thread_local std::uint64_t t_allocations = 0;
// The size from which this thread's requests are refused. Like the counters it is initialised with
// a constant, so it is ready for allocations made before main by other static objects.
thread_local std::size_t t_refuse_from = SIZE_MAX;

// Every form of operator new ends here: plain, array, nothrow and
// over-aligned, so that an "allocates nothing" check sees all of them.
// Null when the memory is refused; the throwing forms turn that into
// std::bad_alloc.
void* counted_allocation(std::size_t size, std::size_t alignment) noexcept {
  // The limit itself is refused: with 4096 set, a request of 4095 bytes passes and one of 4096
  // gets null. Returning here leaves the counters as they were, so a refused request is not
  // counted.
  if (size >= t_refuse_from) return nullptr;
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  g_bytes.fetch_add(size, std::memory_order_relaxed);
  ++t_allocations;
  // malloc(0) may return null, which counted_or_throw would take for exhausted memory, so an empty
  // request gets one byte. g_bytes has still added 0 for it.
  const std::size_t bytes = size == 0 ? 1 : size;
  if (alignment <= __STDCPP_DEFAULT_NEW_ALIGNMENT__) return std::malloc(bytes);
  void* p = nullptr;
  // posix_memalign accepts only a power of two that is a multiple of the pointer size.
  if (alignment < sizeof(void*)) alignment = sizeof(void*);
  return posix_memalign(&p, alignment, bytes) == 0 ? p : nullptr;
}

void* counted_or_throw(std::size_t size, std::size_t alignment) {
  if (void* p = counted_allocation(size, alignment)) return p;
  throw std::bad_alloc();
}

// Deleting null is legal and gives nothing back, so it does not raise the release count.
void counted_release(void* p) noexcept {
  if (p == nullptr) return;
  g_releases.fetch_add(1, std::memory_order_relaxed);
  std::free(p);
}

constexpr std::size_t kDefaultAlignment = __STDCPP_DEFAULT_NEW_ALIGNMENT__;
std::size_t alignment_of(std::align_val_t alignment) noexcept { return static_cast<std::size_t>(alignment); }
} // namespace

std::uint64_t test_support::allocation_count() noexcept {
  return g_allocations.load(std::memory_order_relaxed);
}

std::uint64_t test_support::thread_allocation_count() noexcept { return t_allocations; }

std::uint64_t test_support::allocated_bytes() noexcept { return g_bytes.load(std::memory_order_relaxed); }

std::uint64_t test_support::release_count() noexcept { return g_releases.load(std::memory_order_relaxed); }

// The former limit is kept and put back by the destructor, so these objects nest. They must end in
// reverse order on the thread that made them, because the limit belongs to that thread.
test_support::RefuseLargeAllocations::RefuseLargeAllocations(std::size_t bytes) noexcept : previous_(t_refuse_from) {
  t_refuse_from = bytes;
}

test_support::RefuseLargeAllocations::~RefuseLargeAllocations() { t_refuse_from = previous_; }

// The replacements take memory from malloc or posix_memalign, both of which
// free releases, so every form of delete is the same counted free.
void* operator new(std::size_t size) { return counted_or_throw(size, kDefaultAlignment); }
void* operator new[](std::size_t size) { return counted_or_throw(size, kDefaultAlignment); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return counted_allocation(size, kDefaultAlignment);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return counted_allocation(size, kDefaultAlignment);
}
void* operator new(std::size_t size, std::align_val_t alignment) {
  return counted_or_throw(size, alignment_of(alignment));
}
void* operator new[](std::size_t size, std::align_val_t alignment) {
  return counted_or_throw(size, alignment_of(alignment));
}
void* operator new(std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  return counted_allocation(size, alignment_of(alignment));
}
void* operator new[](std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  return counted_allocation(size, alignment_of(alignment));
}

void operator delete(void* p) noexcept { counted_release(p); }
void operator delete[](void* p) noexcept { counted_release(p); }
void operator delete(void* p, std::size_t) noexcept { counted_release(p); }
void operator delete[](void* p, std::size_t) noexcept { counted_release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { counted_release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { counted_release(p); }
void operator delete(void* p, std::align_val_t) noexcept { counted_release(p); }
void operator delete[](void* p, std::align_val_t) noexcept { counted_release(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { counted_release(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { counted_release(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { counted_release(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { counted_release(p); }
