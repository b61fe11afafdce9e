#pragma once
// The render side of the command schedule: the state the budgeted block
// render keeps between blocks, and the construction of a command channel
// (shared record for the control side, state for the render side).
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "synth/engine/command.hpp"
#include "synth/engine/schedule/pending/pending_heap.hpp"
#include "synth/engine/schedule/shared.hpp"

namespace synth {

struct ScheduleState {
  static constexpr std::uint64_t kSlots = 256;

  // Allocates the 256-entry arrays; nothing is allocated afterwards.
  static ScheduleState create(std::shared_ptr<ScheduleShared> shared, PendingHeap pending);

  std::optional<std::uint64_t> last_received;  // sequence of the newest input pushed into the heap
  std::optional<ScheduledInput> peeked;  // an input held back for a later generation or revision
  PendingHeap pending;
  std::shared_ptr<ScheduleShared> shared;
  std::vector<TimedEngineCommand> commands;  // the block's command list
  std::vector<ScheduledInput> inputs;  // the selected external inputs, in selection order
  std::vector<std::uint8_t> from_program;  // 1 where commands[i] came from a source program
  std::vector<std::uint64_t> revisions;  // the render side's copy of the track revisions
  std::uint64_t receipt_cursor = 0;
  std::uint64_t sweep_cursor = 0;
  std::uint64_t position = 0;  // host frame of the next block's first frame
  std::uint64_t generation = 0;
  std::uint64_t committed = 0;
  std::uint64_t late = 0;
  std::uint64_t dropped = 0;

  std::span<const std::uint64_t, 256> revision_table() const noexcept {
    return std::span<const std::uint64_t, 256>(revisions.data(), 256);
  }
};

// Both ends of a command channel.
struct CommandSchedule {
  std::shared_ptr<ScheduleShared> shared;  // the sending side's handle
  ScheduleState receiver;

  // A channel of 1024 inputs when 0 is asked, else of min(capacity, 16384)
  // rounded up to a power of two.
  static CommandSchedule open(std::uint64_t capacity);
};

namespace schedule {
inline constexpr std::uint64_t kDefaultCapacity = 1024;
inline constexpr std::uint64_t kMaxCapacity = 16384;

// The channel's capacity for a requested one.
std::uint64_t command_channel_capacity(std::uint64_t requested) noexcept;
// The ring, a pending heap of its capacity, the statistics, the shared
// record and the render side's state.
CommandSchedule build_command_channel(std::uint64_t requested);
}  // namespace schedule

}  // namespace synth
