#pragma once
// One heap block of prepared data shared by reference count (samples, plans,
// tables that many voices read). The block carries its own reservation and
// gives it back after the last holder lets go and the block is freed.
#include <atomic>
#include <cstdint>
#include <expected>
#include <optional>
#include <utility>

#include "dsp/memory/resources.hpp"

namespace dsp {

namespace detail {
[[noreturn]] void shared_backing_layout_mismatch(StorageSize reserved, StorageSize block);
[[noreturn]] void shared_backing_count_overflow() noexcept;
} // namespace detail

template <class T>
class SharedBacking {
  struct Block {
    template <class... Args>
    Block(std::optional<ResourceReservation> r, Args&&... args)
        : value(std::forward<Args>(args)...), reservation(std::move(r)) {}

    T value;
    std::atomic<std::uint64_t> count{1};
    std::optional<ResourceReservation> reservation;
  };

 public:
  static constexpr std::uint64_t kMaximumCount = (std::uint64_t{1} << 63) - 1;

  // The storage one block takes: its whole size, in one allocation.
  static constexpr StorageSize block_storage() noexcept { return {sizeof(Block), 1}; }

  // Builds the block around `value`. A given reservation must be exactly
  // block_storage(); anything else is a broken invariant.
  static SharedBacking create(std::optional<ResourceReservation> reservation, T value) {
    if (reservation && reservation->size() != block_storage()) {
      detail::shared_backing_layout_mismatch(reservation->size(), block_storage());
    }
    return SharedBacking(new Block(std::move(reservation), std::move(value)));
  }

  // Reserves block_storage() from `pool` (nothing without a pool) and builds
  // the block, or allocates nothing and returns the admission error.
  static std::expected<SharedBacking, AdmissionError> build(const ResourcePool* pool, T value) {
    auto reservation = reserve_if_pooled(pool, block_storage());
    if (!reservation) return std::unexpected(reservation.error());
    return create(std::move(*reservation), std::move(value));
  }

  SharedBacking(SharedBacking&& other) noexcept : block_(std::exchange(other.block_, nullptr)) {}
  SharedBacking& operator=(SharedBacking&& other) noexcept {
    if (this != &other) {
      reset();
      block_ = std::exchange(other.block_, nullptr);
    }
    return *this;
  }
  SharedBacking(const SharedBacking&) = delete;
  SharedBacking& operator=(const SharedBacking&) = delete;
  ~SharedBacking() { reset(); }

  // Another handle on the same block. The count never passes kMaximumCount.
  SharedBacking clone_ref() const noexcept {
    std::uint64_t seen = block_->count.load(std::memory_order_relaxed);
    for (;;) {
      if (seen >= kMaximumCount) detail::shared_backing_count_overflow();
      if (block_->count.compare_exchange_weak(seen, seen + 1, std::memory_order_relaxed)) break;
    }
    return SharedBacking(block_);
  }

  const T& operator*() const noexcept { return block_->value; }
  const T* operator->() const noexcept { return &block_->value; }
  const T& get() const noexcept { return block_->value; }

  std::uint64_t strong_count() const noexcept { return block_->count.load(std::memory_order_acquire); }
  bool same_block(const SharedBacking& other) const noexcept { return block_ == other.block_; }

 private:
  explicit SharedBacking(Block* block) noexcept : block_(block) {}

  // The last handle drops the value and frees the block, then gives the
  // reservation back, so the account never holds less than is allocated.
  void reset() noexcept {
    Block* block = std::exchange(block_, nullptr);
    if (block == nullptr || block->count.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    std::optional<ResourceReservation> reservation = std::move(block->reservation);
    delete block;
    reservation.reset();
  }

  Block* block_;
};

} // namespace dsp
