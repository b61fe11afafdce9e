/*
 * Builds the two ends of a command schedule: a shared part with joint ownership and a receiver
 * state whose tables are allocated up front. CommandSchedule::open goes through
 * build_command_channel, which settles the capacity before either end is made.
 */
#include "synth/engine/schedule/render/state.hpp"

#include "sync/channel/spsc/ring.hpp"

namespace synth {

ScheduleState ScheduleState::create(std::shared_ptr<ScheduleShared> shared, PendingHeap pending) {
  ScheduleState state{.last_received = std::nullopt,
                      .peeked = std::nullopt,
                      .pending = std::move(pending),
                      .shared = std::move(shared),
                      .commands = std::vector<TimedEngineCommand>(kSlots, TimedEngineCommand{engine_command::no_op(), 0}),
                      .inputs = std::vector<ScheduledInput>(kSlots),
                      .from_program = std::vector<std::uint8_t>(kSlots, 0),
                      .revisions = std::vector<std::uint64_t>(kSlots, 0)};
  return state;
}

namespace schedule {

std::uint64_t command_channel_capacity(std::uint64_t requested) noexcept {
  if (requested == 0) return kDefaultCapacity;
  // The request is capped before the ring helper sees it, so a huge value cannot reach its size
  // calculation.
  return sync_core::ring_capacity_for(requested < kMaxCapacity ? requested : kMaxCapacity);
}

CommandSchedule build_command_channel(std::uint64_t requested) {
  const std::uint64_t capacity = command_channel_capacity(requested);
  auto shared = std::make_shared<ScheduleShared>(capacity);
  // The heap takes its size from the ring's real capacity, not from the request. shared is copied
  // here because the next line moves it.
  ScheduleState receiver = ScheduleState::create(shared, PendingHeap::with_capacity(shared->inputs->capacity()));
  return CommandSchedule{std::move(shared), std::move(receiver)};
}

}  // namespace schedule

CommandSchedule CommandSchedule::open(std::uint64_t capacity) { return schedule::build_command_channel(capacity); }

}  // namespace synth
