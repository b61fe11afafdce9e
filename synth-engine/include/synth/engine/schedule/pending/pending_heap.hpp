#pragma once
// The render side's pending commands: a binary min-heap over a preallocated
// array of scheduled inputs, ordered by due frame and then by sequence
// number, so inputs due at the same frame leave first in, first out. Owned by
// the render thread; nothing allocates after construction.
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "synth/engine/schedule/pending/input.hpp"

namespace synth {

struct ScheduleShared;

class PendingHeap {
 public:
  static PendingHeap with_capacity(std::uint64_t capacity);

  std::uint64_t capacity() const noexcept { return entries_.size(); }
  std::uint64_t count() const noexcept { return count_; }
  bool empty() const noexcept { return count_ == 0; }
  bool probe_root_next() const noexcept { return probe_root_; }
  // The first input in order; only while not empty.
  const ScheduledInput& top() const noexcept { return entries_[0]; }
  std::span<const ScheduledInput> live() const noexcept { return {entries_.data(), count_}; }

  // Inserts a copy of the input; false (and nothing written) when full.
  bool push(const ScheduledInput& input) noexcept;
  // The entry at index, removed; none when index >= count.
  std::optional<ScheduledInput> remove_at(std::uint64_t index) noexcept;
  // Forgets every entry (the slots keep their bytes).
  void clear() noexcept { count_ = 0; }

  // Probes at most min(max_probes, 2 × count) entries, alternating between
  // the root and a rotating cursor, and removes every track-scoped entry whose
  // revision is below its track's current one: the shared pending count drops
  // by one, `dropped` grows by one and its receipt is marked dropped. Returns
  // the probes made.
  std::uint64_t sweep_stale(std::uint64_t& cursor, std::uint64_t max_probes,
                            std::span<const std::uint64_t, 256> revisions, ScheduleShared& shared,
                            std::uint64_t& dropped) noexcept;

 private:
  explicit PendingHeap(std::uint64_t capacity) : entries_(capacity) {}

  std::vector<ScheduledInput> entries_;
  std::uint64_t count_ = 0;
  bool probe_root_ = true;
};

}  // namespace synth
