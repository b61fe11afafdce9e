#pragma once
// The record that the control side and the render side of the command
// schedule share: the input ring, the track revisions, the receipts, the
// count of unresolved inputs, the command generation and the render side's
// published statistics. Every word that both sides touch is atomic; the
// revisions, generation and statistics use relaxed order (a value may be
// seen a block late), the pending count is changed only by atomic additions
// and subtractions.
#include <array>
#include <atomic>
#include <cstdint>
#include <memory>

#include "sync/channel/spsc/ring.hpp"
#include "synth/engine/schedule/pending/input.hpp"
#include "synth/engine/schedule/pending/receipts.hpp"

namespace synth {

struct ScheduleStats {
  std::atomic<std::uint64_t> position{0};
  std::atomic<std::uint64_t> generation{0};
  std::atomic<std::uint64_t> committed{0};
  std::atomic<std::uint64_t> late{0};
  std::atomic<std::uint64_t> dropped{0};
};

struct ScheduleShared {
  // The ring and the receipt table get `capacity` entries (a power of two).
  explicit ScheduleShared(std::uint64_t capacity);

  std::unique_ptr<sync_core::SpscRing<ScheduledInput>> inputs;
  std::array<std::atomic<std::uint64_t>, 256> revisions{};
  std::atomic<std::uint64_t> revision_count{0};  // valid entries of `revisions`, at most 256
  ReceiptTable receipts;
  std::shared_ptr<ScheduleStats> stats;
  std::atomic<std::uint64_t> pending{0};  // sent and neither applied nor dropped
  std::atomic<std::uint64_t> generation{0};
};

namespace schedule {
constexpr std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) noexcept {
  return a + b < a ? UINT64_MAX : a + b;
}
}  // namespace schedule

}  // namespace synth
