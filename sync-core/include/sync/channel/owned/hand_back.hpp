#pragma once
// Boxed values handed back to the thread that owns them through the owner's
// ring of pointers. The owner drains the ring and frees (or reuses) each box
// on its own thread.
//
// When the ring refuses a box, a holder on the real-time thread keeps it and
// tries again at its next hand-back instead of freeing it there, so the
// real-time thread never calls into the allocator. Elsewhere, and when the
// holder goes away, a refused box is freed where it is.
#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>

#include "sync/channel/spsc/ring.hpp"

namespace sync_core {

template <class T>
class BoxReturn {
public:
  explicit BoxReturn(std::uint64_t capacity) : ring_(capacity) {}
  BoxReturn(const BoxReturn&) = delete;
  BoxReturn& operator=(const BoxReturn&) = delete;
  ~BoxReturn() {
    while (auto box = take()) box.reset();
  }

  // Owner side: the next returned box, or null when the ring is empty.
  std::unique_ptr<T> take() noexcept {
    T* box = nullptr;
    if (ring_.pop_slice(std::span<T*>(&box, 1)) == 0) return nullptr;
    return std::unique_ptr<T>(box);
  }
  // Owner side: frees every returned box; returns how many.
  std::uint64_t drain() noexcept {
    std::uint64_t n = 0;
    while (auto box = take()) ++n;
    return n;
  }
  // The owner's word that a box is out; the holder clears it when the box
  // goes back (or is freed).
  void mark_outstanding(std::uint64_t word) noexcept { outstanding_.store(word, std::memory_order_release); }
  std::uint64_t outstanding() const noexcept { return outstanding_.load(std::memory_order_acquire); }

  SpscRing<T*>& ring() noexcept { return ring_; }

private:
  template <class> friend class BoxHandBack;
  // The holder's side: the outstanding box went back or was freed.
  void clear_outstanding() noexcept { outstanding_.store(0, std::memory_order_release); }
  SpscRing<T*> ring_;
  std::atomic<std::uint64_t> outstanding_{0};
};

enum class HandBackThread { RealTime, Other };

template <class T>
class BoxHandBack {
public:
  explicit BoxHandBack(std::shared_ptr<BoxReturn<T>> owner) noexcept : owner_(std::move(owner)) {}
  BoxHandBack(BoxHandBack&& other) noexcept
      : owner_(std::move(other.owner_)), kept_(std::exchange(other.kept_, nullptr)) {}
  BoxHandBack& operator=(BoxHandBack&&) = delete;
  BoxHandBack(const BoxHandBack&) = delete;
  BoxHandBack& operator=(const BoxHandBack&) = delete;
  ~BoxHandBack() {
    if (kept_ != nullptr && owner_) hand_back(std::unique_ptr<T>(std::exchange(kept_, nullptr)), HandBackThread::Other);
  }

  // Sends a box home. Returns true when it went into the owner's ring. A box
  // kept from an earlier refusal goes first. On the real-time thread a refused
  // box is kept; callers take no new box while one is kept (keeps_box), so at
  // most one is ever held.
  bool hand_back(std::unique_ptr<T> box, HandBackThread thread) noexcept {
    retry_kept();
    if (!box) return true;
    T* raw = box.get();
    if (owner_->ring_.push_slice(std::span<T* const>(&raw, 1)) == 1) {
      box.release();
      owner_->clear_outstanding();
      return true;
    }
    if (thread == HandBackThread::RealTime && kept_ == nullptr) {
      kept_ = box.release();
      return false;
    }
    owner_->clear_outstanding();
    box.reset();
    return false;
  }

  // Tries once more to send a kept box home; true when nothing is kept any more.
  bool retry_kept() noexcept {
    if (kept_ == nullptr) return true;
    if (owner_->ring_.push_slice(std::span<T* const>(&kept_, 1)) != 1) return false;
    kept_ = nullptr;
    owner_->clear_outstanding();
    return true;
  }
  bool keeps_box() const noexcept { return kept_ != nullptr; }

private:
  std::shared_ptr<BoxReturn<T>> owner_;
  T* kept_ = nullptr;
};

} // namespace sync_core
