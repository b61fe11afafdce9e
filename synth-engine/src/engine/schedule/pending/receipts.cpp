/*
 * Tracks how requests end, using a fixed table of slots that are reused under rising ticket
 * numbers. issue() opens a ticket, the mark functions or sweep_stale() settle it through
 * resolve(), and outcome() reads the result. A slot is open while resolved is below ticket, and
 * issue() refuses it until then. Status and value are stored before resolved is released, so a
 * reader that acquires resolved sees them too.
 */
#include "synth/engine/schedule/pending/receipts.hpp"

namespace synth {

ReceiptTable::ReceiptTable(std::uint64_t slot_count)
    : count_(slot_count == 0 ? 1 : (slot_count > 65536 ? 65536 : slot_count)),
      slots_(std::make_unique<ReceiptSlot[]>(count_)) {}

void ReceiptTable::resolve(std::uint16_t slot, std::uint64_t ticket, std::uint64_t frame,
                           std::uint8_t status) noexcept {
  if (slot >= count_) return;
  ReceiptSlot& s = slots_[slot];
  if (s.ticket.load(std::memory_order_acquire) != ticket) return;  // a newer request reused the slot
  std::uint64_t resolved = s.resolved.load(std::memory_order_acquire);
  // A ticket that is already settled keeps its first result.
  if (resolved >= ticket) return;
  s.value.store(frame, std::memory_order_relaxed);
  s.status.store(status, std::memory_order_relaxed);
  // A failed exchange reloads resolved, so the loop ends once another thread has moved it to this
  // ticket or beyond. It never moves backwards.
  while (resolved < ticket &&
         !s.resolved.compare_exchange_weak(resolved, ticket, std::memory_order_release, std::memory_order_acquire)) {
  }
}

void ReceiptTable::mark_applied(std::uint16_t slot, std::uint64_t ticket, std::uint64_t frame) noexcept {
  resolve(slot, ticket, frame, ReceiptOutcome::kApplied);
}

void ReceiptTable::mark_dropped(std::uint16_t slot, std::uint64_t ticket) noexcept {
  resolve(slot, ticket, 0, ReceiptOutcome::kDropped);
}

void ReceiptTable::sweep_stale(std::uint64_t& cursor, std::uint64_t generation,
                               std::span<const std::uint64_t, 256> revisions, std::uint64_t limit) noexcept {
  const std::uint64_t probes = limit < count_ ? limit : count_;
  for (std::uint64_t i = 0; i < probes; ++i) {
    const std::uint64_t index = cursor % count_;
    cursor = index + 1;
    ReceiptSlot& s = slots_[index];
    const std::uint64_t resolved = s.resolved.load(std::memory_order_acquire);
    const std::uint64_t ticket = s.ticket.load(std::memory_order_acquire);
    if (resolved >= ticket) continue;
    const std::uint64_t epoch = s.epoch.load(std::memory_order_relaxed);
    const std::uint16_t lane = s.lane.load(std::memory_order_relaxed);
    // An older epoch is stale whatever its lane. Within the current one, a receipt issued for lane
    // 2 at lane generation 7 turns stale when revisions[2] reaches 8. Lane 256, to which issue()
    // clamps larger values, skips the lane test.
    const bool stale = epoch < generation ||
                       (epoch == generation && lane < 256 &&
                        revisions[lane] > s.lane_generation.load(std::memory_order_relaxed));
    if (stale) resolve(static_cast<std::uint16_t>(index), ticket, 0, ReceiptOutcome::kDropped);
  }
}

std::optional<std::uint64_t> ReceiptTable::issue(std::uint16_t slot, std::uint64_t generation, std::uint16_t lane,
                                                 std::uint64_t lane_generation) noexcept {
  if (slot >= count_) return std::nullopt;
  ReceiptSlot& s = slots_[slot];
  // The ticket is read and later stored without an exchange, so two threads must not issue for the
  // same slot at once.
  const std::uint64_t ticket = s.ticket.load(std::memory_order_relaxed);
  if (s.resolved.load(std::memory_order_acquire) < ticket) return std::nullopt;
  s.epoch.store(generation, std::memory_order_relaxed);
  s.lane.store(lane > 256 ? std::uint16_t{256} : lane, std::memory_order_relaxed);
  s.lane_generation.store(lane_generation, std::memory_order_relaxed);
  // Publishing the ticket makes the fields above visible with it.
  s.ticket.store(ticket + 1, std::memory_order_release);
  return ticket + 1;
}

std::optional<ReceiptOutcome> ReceiptTable::outcome(std::uint16_t slot, std::uint64_t ticket) const noexcept {
  if (slot >= count_) return std::nullopt;
  const ReceiptSlot& s = slots_[slot];
  if (s.resolved.load(std::memory_order_acquire) < ticket) return std::nullopt;
  if (s.ticket.load(std::memory_order_relaxed) != ticket) return std::nullopt;  // reissued since
  return ReceiptOutcome{s.status.load(std::memory_order_relaxed), s.value.load(std::memory_order_relaxed)};
}

}  // namespace synth
