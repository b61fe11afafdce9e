#pragma once
// A mailbox that hands one boxed payload at a time from the thread that owns
// it to the real-time thread and back. The real-time side takes the payload
// under a lease bound to one or more slots and, when the lease ends, writes the
// payload and the lease's slot mask back into a slot, where the owner reclaims
// it. Only pointers move on the real-time side: the owner builds and frees.
#include <array>
#include <atomic>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include "base/invariant.hpp"

namespace sync_core {

// A payload with this status word needs no slot of its own.
inline constexpr std::uint32_t kPayloadStatusNeedsNoSlot = 37;
inline constexpr std::size_t kMaxMailboxSlots = 64;
inline constexpr std::size_t kMappedLeasePlaces = 64;

// The mailbox looks only at a payload's entry count, its entries and its
// status word; everything else belongs to its users.
template <class P>
concept MailboxPayload = requires(P& p, const P& cp, std::size_t i) {
  { cp.entry_count() } -> std::convertible_to<std::size_t>;
  { cp.status_word() } -> std::convertible_to<std::uint32_t>;
  p.entry(i);
};

template <MailboxPayload P> class OwnedMailbox;
template <MailboxPayload P> class MappedLease;

template <MailboxPayload P>
struct MailboxSlot {
  std::atomic<P*> payload{nullptr};
  std::atomic<std::uint64_t> mask{0};
  std::atomic<std::uint64_t> mapped_count{0};
  std::atomic<std::uint8_t> busy{0};

  bool claim() noexcept {
    std::uint8_t expected = 0;
    return busy.compare_exchange_strong(expected, 1, std::memory_order_acq_rel);
  }
  void free() noexcept { busy.store(0, std::memory_order_release); }
  // Real-time side: leaves the payload and its lease's slot mask for the owner.
  void give_back(P* returned, std::uint64_t lease_mask) noexcept {
    mask.store(lease_mask, std::memory_order_relaxed);
    payload.store(returned, std::memory_order_release);
  }
};

template <MailboxPayload P>
class MailboxLease {
public:
  using Entry = std::remove_reference_t<decltype(std::declval<P&>().entry(0))>;
  using Mapped = std::array<std::optional<MappedLease<P>>, kMappedLeasePlaces>;

  MailboxLease(MailboxLease&& other) noexcept
      : mailbox_(std::move(other.mailbox_)), payload_(std::exchange(other.payload_, nullptr)),
        slot_(other.slot_), mask_(other.mask_) {}
  MailboxLease& operator=(MailboxLease&& other) noexcept {
    if (this != &other) {
      release();
      mailbox_ = std::move(other.mailbox_);
      payload_ = std::exchange(other.payload_, nullptr);
      slot_ = other.slot_;
      mask_ = other.mask_;
    }
    return *this;
  }
  MailboxLease(const MailboxLease&) = delete;
  MailboxLease& operator=(const MailboxLease&) = delete;
  ~MailboxLease() { release(); }

  P* payload() const noexcept { return payload_; }
  std::size_t slot() const noexcept { return slot_; }
  std::uint64_t mask() const noexcept { return mask_; }

  // Returns the payload into the lease's slot. The slots stay busy until the
  // owner reclaims them.
  void release() noexcept {
    if (mailbox_ && payload_) {
      mailbox_->slot_at(slot_).give_back(std::exchange(payload_, nullptr), mask_);
    }
    mailbox_.reset();
  }

  // One mapped lease per entry (at most 64), in order; the payload goes back
  // to the slot when the last of them is released, at once when there are none.
  Mapped map() && noexcept {
    Mapped places{};
    if (payload_ == nullptr) base::invariant_failure_abort("active lease");
    P* payload = std::exchange(payload_, nullptr);
    const std::size_t count = payload->entry_count();
    const std::size_t n = count < kMappedLeasePlaces ? count : kMappedLeasePlaces;
    auto& slot = mailbox_->slot_at(slot_);
    if (n == 0) {
      slot.give_back(payload, mask_);
      mailbox_.reset();
      return places;
    }
    slot.mask.store(mask_, std::memory_order_relaxed);
    slot.mapped_count.store(n, std::memory_order_release);
    for (std::size_t i = 0; i < n; ++i)
      places[i].emplace(typename MappedLease<P>::Private{}, &payload->entry(i), payload, mailbox_, slot_);
    mailbox_.reset();
    return places;
  }

private:
  friend class OwnedMailbox<P>;
  MailboxLease(std::shared_ptr<OwnedMailbox<P>> mailbox, P* payload, std::size_t slot, std::uint64_t mask) noexcept
      : mailbox_(std::move(mailbox)), payload_(payload), slot_(slot), mask_(mask) {}

  std::shared_ptr<OwnedMailbox<P>> mailbox_;
  P* payload_ = nullptr;
  std::size_t slot_ = 0;
  std::uint64_t mask_ = 0;
};

template <MailboxPayload P>
class MappedLease {
public:
  using Entry = typename MailboxLease<P>::Entry;
  struct Private {};

  MappedLease(Private, Entry* entry, P* payload, std::shared_ptr<OwnedMailbox<P>> mailbox, std::size_t slot) noexcept
      : entry_(entry), payload_(payload), mailbox_(std::move(mailbox)), slot_(slot) {}
  MappedLease(MappedLease&& other) noexcept
      : entry_(other.entry_), payload_(other.payload_), mailbox_(std::move(other.mailbox_)), slot_(other.slot_) {}
  MappedLease& operator=(MappedLease&&) = delete;
  MappedLease(const MappedLease&) = delete;
  ~MappedLease() { release(); }

  Entry& entry() const noexcept { return *entry_; }
  std::size_t slot() const noexcept { return slot_; }

  // Counts the slot down; the release that reaches zero returns the payload.
  void release() noexcept {
    if (!mailbox_) return;
    auto& slot = mailbox_->slot_at(slot_);
    if (slot.mapped_count.fetch_sub(1, std::memory_order_acq_rel) == 1)
      slot.payload.store(payload_, std::memory_order_release);
    mailbox_.reset();
  }

private:
  Entry* entry_;
  P* payload_;
  std::shared_ptr<OwnedMailbox<P>> mailbox_;
  std::size_t slot_;
};

template <MailboxPayload P>
class OwnedMailbox {
public:
  enum class Acquired { Granted, Insufficient, Nothing };
  struct AcquireFor {
    Acquired kind = Acquired::Nothing;
    std::optional<MailboxLease<P>> lease;
  };
  struct Returned {
    std::unique_ptr<P> payload;
    std::uint64_t mask = 0;
    std::size_t slot = 0;
  };

  // slot_count is the number of leases that may be out at once, 1..=64.
  explicit OwnedMailbox(std::size_t slot_count) : slot_count_(slot_count) {
    if (slot_count == 0 || slot_count > kMaxMailboxSlots) base::invariant_failure("mailbox slot count must be 1..=64");
  }
  static std::shared_ptr<OwnedMailbox> create(std::size_t slot_count) {
    return std::make_shared<OwnedMailbox>(slot_count);
  }
  OwnedMailbox(const OwnedMailbox&) = delete;
  OwnedMailbox& operator=(const OwnedMailbox&) = delete;
  ~OwnedMailbox() {
    delete current_.exchange(nullptr);
    for (std::size_t i = 0; i < slot_count_; ++i) delete slots_[i].payload.exchange(nullptr);
  }

  std::size_t slot_count() const noexcept { return slot_count_; }
  bool closed() const noexcept { return closed_.load(std::memory_order_acquire); }
  // The render side lets go: no lease is granted from now on.
  void close() noexcept { closed_.store(true, std::memory_order_release); }
  bool slot_busy(std::size_t i) const noexcept { return slots_[i].busy.load(std::memory_order_acquire) != 0; }
  bool has_current() const noexcept { return current_.load(std::memory_order_acquire) != nullptr; }

  // Owner side: puts a payload up for the real-time side and returns the one
  // it replaces, if that was never taken.
  std::unique_ptr<P> publish(std::unique_ptr<P> payload) noexcept {
    return std::unique_ptr<P>(current_.exchange(payload.release(), std::memory_order_acq_rel));
  }
  // Owner side: takes back one returned payload and frees the slots its lease held.
  std::optional<Returned> reclaim() noexcept {
    for (std::size_t i = 0; i < slot_count_; ++i) {
      P* p = slots_[i].payload.exchange(nullptr, std::memory_order_acq_rel);
      if (p == nullptr) continue;
      const std::uint64_t mask = slots_[i].mask.load(std::memory_order_relaxed);
      for (std::size_t j = 0; j < slot_count_; ++j)
        if (mask & (std::uint64_t{1} << j)) slots_[j].free();
      return Returned{std::unique_ptr<P>(p), mask, i};
    }
    return std::nullopt;
  }

  // Real-time side: a lease on one slot, or none.
  static std::optional<MailboxLease<P>> try_acquire(const std::shared_ptr<OwnedMailbox>& mailbox) noexcept {
    std::size_t slot = 0;
    P* payload = mailbox->take(slot);
    if (payload == nullptr) return std::nullopt;
    return MailboxLease<P>(mailbox, payload, slot, std::uint64_t{1} << slot);
  }

  // Real-time side: a lease holding as many slots as the payload has entries.
  static AcquireFor try_acquire_for(const std::shared_ptr<OwnedMailbox>& mailbox) noexcept {
    std::size_t first = 0;
    P* payload = mailbox->take(first);
    if (payload == nullptr) return {};
    std::size_t need = payload->entry_count();
    if (need == 0 && payload->status_word() != kPayloadStatusNeedsNoSlot) need = 1;
    std::uint64_t mask = std::uint64_t{1} << first;
    if (need == 0 || need > mailbox->slot_count_)
      return {Acquired::Insufficient, MailboxLease<P>(mailbox, payload, first, mask)};
    std::size_t held = 1;
    for (std::size_t j = 0; j < mailbox->slot_count_ && held < need; ++j) {
      if (j == first || !mailbox->slots_[j].claim()) continue;
      mask |= std::uint64_t{1} << j;
      ++held;
    }
    if (held < need) {
      for (std::size_t j = 0; j < mailbox->slot_count_; ++j)
        if (j != first && (mask & (std::uint64_t{1} << j))) mailbox->slots_[j].free();
      return {Acquired::Insufficient, MailboxLease<P>(mailbox, payload, first, std::uint64_t{1} << first)};
    }
    return {Acquired::Granted, MailboxLease<P>(mailbox, payload, first, mask)};
  }

private:
  friend class MailboxLease<P>;
  friend class MappedLease<P>;

  MailboxSlot<P>& slot_at(std::size_t i) noexcept { return slots_[i]; }

  // Claims the first free slot and takes the waiting payload; frees the slot
  // again when there is nothing to take.
  P* take(std::size_t& slot) noexcept {
    if (closed()) return nullptr;
    std::size_t i = 0;
    while (i < slot_count_ && !slots_[i].claim()) ++i;
    if (i == slot_count_) return nullptr;
    P* payload = current_.exchange(nullptr, std::memory_order_acq_rel);
    if (payload == nullptr) {
      slots_[i].free();
      return nullptr;
    }
    slot = i;
    return payload;
  }

  const std::size_t slot_count_;
  std::array<MailboxSlot<P>, kMaxMailboxSlots> slots_{};
  std::atomic<P*> current_{nullptr};
  std::atomic<bool> closed_{false};
};

} // namespace sync_core
