#pragma once
// The start of every budgeted block: adopt the control side's generation and
// track revisions, resolve stale receipts and move arriving inputs into the
// pending heap. Render thread only; never blocks or allocates.
#include <cstdint>

#include "synth/engine/schedule/render/state.hpp"

namespace synth::receive {

inline constexpr std::uint64_t kInputsPerBlock = 256;

// `generation` is the shared record's current generation, read just before.
void receive_commands(ScheduleState& state, std::uint64_t generation) noexcept;

// Discards an input that will never be applied: the shared pending count
// drops by one, `dropped` grows by one and its receipt reports dropped.
void drop_input(ScheduleState& state, const ScheduledInput& input) noexcept;

}  // namespace synth::receive
