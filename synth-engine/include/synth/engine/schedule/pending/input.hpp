#pragma once
// One timed external command as it travels from the control side to the
// render side: through the command channel's ring, then the pending heap.
#include <cstdint>

#include "synth/instruments/contract/engine_command.hpp"

namespace synth {

struct ScheduledReceipt {
  std::uint8_t present = 0;  // 1 when the sender asked for a receipt
  std::uint64_t ticket = 0;
  std::uint16_t slot = 0;  // index into the receipt table
};

struct ScheduledInput {
  static constexpr std::uint8_t kPlain = 0;
  static constexpr std::uint8_t kTrackScoped = 1;

  std::uint8_t scope = kPlain;  // only bit 0 is read
  std::uint64_t revision = 0;  // the track revision a track-scoped input was issued against
  std::uint8_t track = 0;
  ScheduledReceipt receipt;
  EngineCommand body{.kind = EngineCommand::kNoOp};
  std::uint64_t time = 0;  // host frame at which it is due
  std::uint64_t sequence = 0;  // the sender's running number
  std::uint64_t generation = 0;  // the sender's command generation at issue
  std::uint16_t group_size = 1;  // inputs in the group this one opens (read on its first member only)

  bool track_scoped() const noexcept { return (scope & 1u) != 0; }
};

// Heap order: earlier due frame first, then lower sequence number.
constexpr bool comes_before(const ScheduledInput& a, const ScheduledInput& b) noexcept {
  return a.time < b.time || (a.time == b.time && a.sequence < b.sequence);
}

}  // namespace synth
