/*
 * Keeps scheduled inputs in a fixed array ordered as a binary heap, with the entry that
 * comes_before ranks first at index 0. push and remove_at shift a hole through the tree and write
 * the moving entry once at the end. sweep_stale removes outdated track inputs through remove_at,
 * with a bounded number of probes per call.
 */
#include "synth/engine/schedule/pending/pending_heap.hpp"

#include "base/invariant.hpp"
#include "synth/engine/schedule/shared.hpp"

namespace synth {

PendingHeap PendingHeap::with_capacity(std::uint64_t capacity) { return PendingHeap(capacity); }

bool PendingHeap::push(const ScheduledInput& input) noexcept {
  // A full heap refuses the input and the caller has to deal with it, as the array is not grown.
  if (count_ >= entries_.size()) return false;
  std::uint64_t h = count_++;
  while (h > 0) {
    const std::uint64_t p = (h - 1) / 2;
    if (!comes_before(input, entries_[p])) break;
    entries_[h] = entries_[p];
    h = p;
  }
  entries_[h] = input;
  return true;
}

std::optional<ScheduledInput> PendingHeap::remove_at(std::uint64_t index) noexcept {
  if (index >= count_) return std::nullopt;
  const ScheduledInput removed = entries_[index];
  const std::uint64_t last = --count_;
  if (index == last) return removed;
  const ScheduledInput x = entries_[last];
  std::uint64_t hole = index;
  // The last entry may come from another subtree, so it can belong above the hole as well as below
  // it. Only one direction is ever needed.
  if (hole > 0 && comes_before(x, entries_[(hole - 1) / 2])) {
    while (hole > 0) {
      const std::uint64_t p = (hole - 1) / 2;
      if (!comes_before(x, entries_[p])) break;
      entries_[hole] = entries_[p];
      hole = p;
    }
  } else {
    for (;;) {
      const std::uint64_t left = 2 * hole + 1;
      if (left >= count_) break;
      std::uint64_t child = left;
      if (left + 1 < count_ && comes_before(entries_[left + 1], entries_[left])) child = left + 1;
      if (!comes_before(entries_[child], x)) break;
      entries_[hole] = entries_[child];
      hole = child;
    }
  }
  entries_[hole] = x;
  return removed;
}

std::uint64_t PendingHeap::sweep_stale(std::uint64_t& cursor, std::uint64_t max_probes,
                                       std::span<const std::uint64_t, 256> revisions, ScheduleShared& shared,
                                       std::uint64_t& dropped) noexcept {
  const std::uint64_t twice = count_ > UINT64_MAX / 2 ? UINT64_MAX : 2 * count_;
  // Probes alternate between the root and the cursor, hence twice the entry count. With 3 entries
  // and max_probes of 10 the limit is 6: three at each if nothing is removed.
  const std::uint64_t limit = max_probes < twice ? max_probes : twice;
  if (count_ == 0 || limit == 0) return 0;
  std::uint64_t probes = 0;
  while (count_ > 0 && probes < limit) {
    cursor %= count_;
    std::uint64_t index = cursor;
    if (probe_root_) {
      index = 0;
    } else {
      cursor = index + 1;
    }
    probe_root_ = !probe_root_;
    ++probes;
    const ScheduledInput& entry = entries_[index];
    if (!entry.track_scoped() || entry.revision >= revisions[entry.track]) continue;
    const std::optional<ScheduledInput> removed = remove_at(index);
    if (!removed) base::invariant_failure_abort("known heap member");
    shared.pending.fetch_sub(1, std::memory_order_acq_rel);
    dropped = schedule::saturating_add(dropped, 1);
    if (removed->receipt.present) shared.receipts.mark_dropped(removed->receipt.slot, removed->receipt.ticket);
    // A different entry has moved into the root, so the root is probed again next. A stale root
    // would hold up select_due_groups, which stops there.
    if (index == 0) probe_root_ = true;
  }
  return probes;
}

}  // namespace synth
