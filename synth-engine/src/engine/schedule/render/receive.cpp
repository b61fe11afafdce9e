/*
 * Takes scheduled inputs from the shared ring and sorts them into the receiver's pending heap, a
 * one-entry peeked slot or the dropped total. receive_commands first copies the track revisions
 * and settles a generation change, because its loop judges inputs against those two values. An
 * input refused in the loop goes through drop_input, which keeps the shared pending count, the
 * dropped total and the receipt in step.
 */
#include "synth/engine/schedule/render/receive.hpp"

#include <span>

namespace synth::receive {

void drop_input(ScheduleState& state, const ScheduledInput& input) noexcept {
  ScheduleShared& shared = *state.shared;
  shared.pending.fetch_sub(1, std::memory_order_acq_rel);
  state.dropped = schedule::saturating_add(state.dropped, 1);
  if (input.receipt.present) shared.receipts.mark_dropped(input.receipt.slot, input.receipt.ticket);
}

void receive_commands(ScheduleState& state, std::uint64_t generation) noexcept {
  ScheduleShared& shared = *state.shared;

  // A count above the table's size is read as the whole table.
  std::uint64_t revision_count = shared.revision_count.load(std::memory_order_relaxed);
  if (revision_count > 256) revision_count = 256;
  for (std::uint64_t i = 0; i < revision_count; ++i)
    state.revisions[i] = shared.revisions[i].load(std::memory_order_relaxed);

  if (generation != state.generation) {
    const std::uint64_t n = state.pending.count();
    state.pending.clear();
    // The shared count still includes the inputs just cleared, so it is lowered by the n read
    // before the clear.
    if (n > 0) shared.pending.fetch_sub(n, std::memory_order_acq_rel);
    state.dropped = schedule::saturating_add(state.dropped, n);
    state.generation = generation;
    state.last_received.reset();
  }

  shared.receipts.sweep_stale(state.receipt_cursor, state.generation, state.revision_table(),
                              ReceiptTable::kSweepBudget);

  for (std::uint64_t handled = 0; handled < kInputsPerBlock; ++handled) {
    ScheduledInput input;
    if (state.peeked) {
      input = *state.peeked;
      state.peeked.reset();
    } else if (shared.inputs->pop_slice(std::span<ScheduledInput>(&input, 1)) == 0) {
      return;
    }
    const bool scoped = input.track_scoped();
    const std::uint64_t revision = state.revisions[input.track];
    // An input ahead of the known generation or track revision is parked, not dropped, and ends
    // the call, so that inputs behind it keep their order. With a local revision of 4, an input at
    // 5 waits, one at 3 is dropped and one at 4 goes to the heap.
    if (input.generation > state.generation || (scoped && input.revision > revision)) {
      state.peeked = input;
      return;
    }
    if (input.generation < state.generation || (scoped && input.revision < revision)) {
      drop_input(state, input);
      continue;
    }
    // A full heap means the sender broke its bound on unresolved inputs; the
    // input is discarded as a stale one rather than written past the heap.
    if (state.pending.push(input)) {
      state.last_received = input.sequence;
    } else {
      drop_input(state, input);
    }
  }
}

}  // namespace synth::receive
