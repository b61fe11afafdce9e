/*
 * Creates the shared schedule state, with the receipts sized from the ring's real capacity rather
 * than the requested one.
 */
#include "synth/engine/schedule/shared.hpp"

namespace synth {

ScheduleShared::ScheduleShared(std::uint64_t capacity)
    : inputs(sync_core::SpscRing<ScheduledInput>::with_capacity(capacity)),
      receipts(inputs->capacity()),
      stats(std::make_shared<ScheduleStats>()) {}

}  // namespace synth
