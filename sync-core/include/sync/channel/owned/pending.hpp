#pragma once
// A mailbox with one pending item whose memory is reused. The owner publishes
// a boxed item; the real-time side takes it, uses it and gives its memory
// back through the owner's free ring, from which the owner reuses it for a
// later item. Only pointers move on the real-time side.
//
// When the free ring is full, give_back keeps the item on the real-time side
// instead of freeing it there; the next take first retries that return and
// takes nothing new while the item is still kept, so at most one item is
// ever held back. When the mailbox goes away a kept item is dropped.
#include <atomic>
#include <cstdint>
#include <memory>
#include <utility>

#include "sync/channel/owned/hand_back.hpp"

namespace sync_core {

template <class T>
class PendingMailbox {
public:
  // free_capacity is the number of returned items the free ring holds at
  // once (rounded up to a power of two, at least 2).
  explicit PendingMailbox(std::uint64_t free_capacity)
      : free_(std::make_shared<BoxReturn<T>>(free_capacity)), hand_back_(free_) {}
  static std::shared_ptr<PendingMailbox> create(std::uint64_t free_capacity) {
    return std::make_shared<PendingMailbox>(free_capacity);
  }
  PendingMailbox(const PendingMailbox&) = delete;
  PendingMailbox& operator=(const PendingMailbox&) = delete;
  ~PendingMailbox() { delete pending_.exchange(nullptr, std::memory_order_acq_rel); }

  // Owner side: puts an item up and returns the one it replaces, if that was
  // never taken.
  std::unique_ptr<T> publish(std::unique_ptr<T> item) noexcept {
    return std::unique_ptr<T>(pending_.exchange(item.release(), std::memory_order_acq_rel));
  }
  // Owner side: the memory of one returned item, or null.
  std::unique_ptr<T> reuse() noexcept { return free_->take(); }
  bool has_pending() const noexcept { return pending_.load(std::memory_order_acquire) != nullptr; }

  // Real-time side: retries a kept return, then exchanges the pending item
  // out. Nothing while a kept item still finds the ring full.
  std::unique_ptr<T> take() noexcept {
    if (!hand_back_.retry_kept()) return nullptr;
    return std::unique_ptr<T>(pending_.exchange(nullptr, std::memory_order_acq_rel));
  }
  // Real-time side: sends the item's memory to the free ring; true when it
  // went in, false when the ring was full and the item is kept.
  bool give_back(std::unique_ptr<T> item) noexcept {
    return hand_back_.hand_back(std::move(item), HandBackThread::RealTime);
  }
  bool keeps_item() const noexcept { return hand_back_.keeps_box(); }

private:
  std::shared_ptr<BoxReturn<T>> free_;
  BoxHandBack<T> hand_back_;
  std::atomic<T*> pending_{nullptr};
};

} // namespace sync_core
