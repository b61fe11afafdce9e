#pragma once
// A bounded single-producer single-consumer ring of plain values. Each side
// takes its own try-lock flag, so a second pusher (or popper), or a re-entrant
// call, fails at once instead of waiting; the producer and the consumer never
// hold each other up. Nothing allocates after construction.
#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <type_traits>

namespace sync_core {

// The smallest power of two that is at least max(requested, 2), saturating at
// the largest power of two a 64-bit count holds.
constexpr std::uint64_t ring_capacity_for(std::uint64_t requested) noexcept {
  if (requested <= 2) return 2;
  if (requested > (std::uint64_t{1} << 63)) return std::uint64_t{1} << 63;
  return std::bit_ceil(requested);
}

template <class T>
class SpscRing {
  static_assert(std::is_trivially_copyable_v<T>, "ring elements are copied bitwise");

public:
  // Every slot starts as T's empty (value-initialised) value.
  explicit SpscRing(std::uint64_t requested)
      : capacity_(ring_capacity_for(requested)), mask_(capacity_ - 1),
        buffer_(std::make_unique<T[]>(static_cast<std::size_t>(capacity_))) {}
  static std::unique_ptr<SpscRing> with_capacity(std::uint64_t requested) {
    return std::make_unique<SpscRing>(requested);
  }
  SpscRing(const SpscRing&) = delete;
  SpscRing& operator=(const SpscRing&) = delete;

  std::uint64_t capacity() const noexcept { return capacity_; }
  // Elements waiting, as the calling side sees them.
  std::uint64_t len() const noexcept {
    return write_count_.load(std::memory_order_acquire) - read_count_.load(std::memory_order_acquire);
  }
  std::uint64_t write_count() const noexcept { return write_count_.load(std::memory_order_acquire); }
  std::uint64_t read_count() const noexcept { return read_count_.load(std::memory_order_acquire); }

  // Copies as many leading items as fit; 0 when full or another push is under way.
  std::uint64_t push_slice(std::span<const T> items) noexcept { return push(items, Mode::Slice); }
  // All or nothing. An empty slice succeeds without touching the flag.
  bool push_all(std::span<const T> items) noexcept {
    if (items.empty()) return true;
    return push(items, Mode::All) == items.size();
  }
  bool try_push(const T& item) noexcept { return push(std::span<const T>(&item, 1), Mode::Slice) == 1; }

  // Copies up to out.size() of the oldest elements into the front of out.
  std::uint64_t pop_slice(std::span<T> out) noexcept {
    if (consumer_busy_.exchange(true, std::memory_order_seq_cst)) return 0;
    const std::uint64_t read = read_count_.load(std::memory_order_relaxed);
    const std::uint64_t available = write_count_.load(std::memory_order_acquire) - read;
    const std::uint64_t n = available < out.size() ? available : out.size();
    for (std::uint64_t i = 0; i < n; ++i) out[i] = buffer_[(read + i) & mask_];
    read_count_.store(read + n, std::memory_order_release);
    consumer_busy_.store(false, std::memory_order_release);
    return n;
  }

  // Test hooks: hold a side's flag as a concurrent call would.
  bool hold_producer_for_testing() noexcept { return !producer_busy_.exchange(true); }
  void release_producer_for_testing() noexcept { producer_busy_.store(false, std::memory_order_release); }
  bool hold_consumer_for_testing() noexcept { return !consumer_busy_.exchange(true); }
  void release_consumer_for_testing() noexcept { consumer_busy_.store(false, std::memory_order_release); }

private:
  enum class Mode { Slice, All };

  std::uint64_t push(std::span<const T> items, Mode mode) noexcept {
    if (producer_busy_.exchange(true, std::memory_order_seq_cst)) return 0;
    const std::uint64_t write = write_count_.load(std::memory_order_relaxed);
    const std::uint64_t free = capacity_ - (write - read_count_.load(std::memory_order_acquire));
    std::uint64_t n = items.size() < free ? items.size() : free;
    if (mode == Mode::All && items.size() > free) n = 0;
    for (std::uint64_t i = 0; i < n; ++i) buffer_[(write + i) & mask_] = items[i];
    write_count_.store(write + n, std::memory_order_release);
    producer_busy_.store(false, std::memory_order_release);
    return n;
  }

  const std::uint64_t capacity_;
  const std::uint64_t mask_;
  std::unique_ptr<T[]> buffer_;
  alignas(64) std::atomic<std::uint64_t> write_count_{0};
  std::atomic<bool> producer_busy_{false};
  alignas(64) std::atomic<std::uint64_t> read_count_{0};
  std::atomic<bool> consumer_busy_{false};
};

} // namespace sync_core
