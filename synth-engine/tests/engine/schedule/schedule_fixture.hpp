#pragma once
// Scheduled inputs and a minimal sending side for command-schedule tests.
#include <cstdint>
#include <optional>

#include "synth/engine/command.hpp"
#include "synth/engine/schedule/render/state.hpp"

namespace synth::test {

inline ScheduledInput note_input(std::uint64_t time, std::uint64_t sequence, std::uint8_t key = 60,
                                 std::uint8_t track = 0, std::uint16_t group_size = 1) {
  ScheduledInput input;
  input.body = engine_command::track(track, TrackCommand::note_on(key, 0.0f, 0.5f));
  input.time = time;
  input.sequence = sequence;
  input.group_size = group_size;
  input.track = track;
  return input;
}

inline ScheduledInput scoped(ScheduledInput input, std::uint8_t track, std::uint64_t revision) {
  input.scope = ScheduledInput::kTrackScoped;
  input.track = track;
  input.revision = revision;
  return input;
}

// What the control side does to send: count the input as pending, then push.
inline bool send(ScheduleShared& shared, const ScheduledInput& input) {
  shared.pending.fetch_add(1);
  if (shared.inputs->try_push(input)) return true;
  shared.pending.fetch_sub(1);
  return false;
}

// Sends with a receipt in `slot`; the ticket, or none when the slot is busy.
inline std::optional<std::uint64_t> send_with_receipt(ScheduleShared& shared, ScheduledInput input,
                                                      std::uint16_t slot) {
  const std::uint16_t lane = input.track_scoped() ? input.track : ReceiptTable::kNoLane;
  const std::optional<std::uint64_t> ticket = shared.receipts.issue(slot, input.generation, lane, input.revision);
  if (!ticket) return std::nullopt;
  input.receipt = {1, *ticket, slot};
  if (!send(shared, input)) return std::nullopt;
  return ticket;
}

}  // namespace synth::test
