#pragma once
// Receipts of scheduled commands: a table of slots shared by the senders and
// the render thread. A sender issues a ticket in a free slot and waits on the
// slot; the render thread records there whether the command was applied (and
// at which frame) or dropped. Only the render thread resolves. A resolution
// writes the value and status first and then raises the slot's resolved
// ticket monotonically, so a sender that sees its ticket resolved reads the
// final value and status.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

namespace synth {

struct ReceiptSlot {
  std::atomic<std::uint64_t> ticket{0};  // the newest ticket issued here
  std::atomic<std::uint64_t> resolved{0};  // the highest ticket resolved here
  std::atomic<std::uint64_t> value{0};  // the applied frame; 0 when dropped
  std::atomic<std::uint64_t> epoch{0};  // command generation at issue
  std::atomic<std::uint64_t> lane_generation{0};  // track revision at issue
  std::atomic<std::uint16_t> lane{256};  // 0..255, or 256 for none
  std::atomic<std::uint8_t> status{0};  // 1 applied, 2 dropped
};

struct ReceiptOutcome {
  static constexpr std::uint8_t kApplied = 1;
  static constexpr std::uint8_t kDropped = 2;

  std::uint8_t status = 0;
  std::uint64_t frame = 0;  // the applied frame; 0 when dropped
};

class ReceiptTable {
 public:
  static constexpr std::uint16_t kNoLane = 256;
  static constexpr std::uint64_t kSweepBudget = 256;

  // At least one slot; at most 65536 (slots are addressed by 16 bits).
  explicit ReceiptTable(std::uint64_t slot_count);

  std::uint64_t slot_count() const noexcept { return count_; }

  // Render thread. Records the command of (slot, ticket) as applied at the
  // frame, or dropped; nothing when the slot carries another ticket or that
  // ticket is already resolved.
  void mark_applied(std::uint16_t slot, std::uint64_t ticket, std::uint64_t frame) noexcept;
  void mark_dropped(std::uint16_t slot, std::uint64_t ticket) noexcept;
  // Render thread. Probes min(slot count, limit) slots round-robin from the
  // cursor and drops every pending receipt issued in an older generation, or
  // in this one on a lane whose revision has moved past the receipt's.
  void sweep_stale(std::uint64_t& cursor, std::uint64_t generation, std::span<const std::uint64_t, 256> revisions,
                   std::uint64_t limit) noexcept;

  // Sending side. A new ticket in a slot with nothing pending; none while the
  // slot's previous ticket is unresolved (or the slot is out of range).
  std::optional<std::uint64_t> issue(std::uint16_t slot, std::uint64_t generation, std::uint16_t lane,
                                     std::uint64_t lane_generation) noexcept;
  // Sending side. The outcome once the ticket is resolved; none before.
  std::optional<ReceiptOutcome> outcome(std::uint16_t slot, std::uint64_t ticket) const noexcept;

 private:
  void resolve(std::uint16_t slot, std::uint64_t ticket, std::uint64_t frame, std::uint8_t status) noexcept;

  std::uint64_t count_;
  std::unique_ptr<ReceiptSlot[]> slots_;
};

}  // namespace synth
