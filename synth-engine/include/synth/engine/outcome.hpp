#pragma once
// What rendering one engine block produced: completed, stopped early where a
// staged instrument (or an old tail) reported a stop, or refused because the
// command list was out of order. The same record answers both the engine's
// own view (kind, stop report, refusal) and the output layer's view (status,
// fault, completed host frames, committed commands, offset error).
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "synth/instruments/contract/render_fault.hpp"

namespace synth {

// The error a block render answers instead of rendering when its command list
// is out of order.
struct CommandOffsetError {
  struct OffsetOutOfRange {
    std::uint64_t index = 0;
    std::uint64_t offset = 0;
    std::uint64_t frames = 0;
    friend constexpr bool operator==(const OffsetOutOfRange&, const OffsetOutOfRange&) = default;
  };
  struct DescendingOffsets {
    std::uint64_t index = 0;
    std::uint64_t previous = 0;
    std::uint64_t offset = 0;
    friend constexpr bool operator==(const DescendingOffsets&, const DescendingOffsets&) = default;
  };

  std::variant<OffsetOutOfRange, DescendingOffsets> kind;

  friend constexpr bool operator==(const CommandOffsetError&, const CommandOffsetError&) = default;
};

// "command 3 offset 600 exceeds block length 512",
// "command 2 offset 10 precedes previous offset 20"
std::string display_text(const CommandOffsetError& error);
// "DescendingOffsets { index: 2, previous: 20, offset: 10 }"
std::string debug_text(const CommandOffsetError& error);

// The staged sources' working record of one block, supplied by the caller of
// a checked render (the live render keeps one in the engine). A capture limit
// bounds the frames that may be attempted; once it is reached the staged
// sources stop the block themselves.
struct StagedBlockRecord {
  std::uint64_t capture_limit = UINT64_MAX;
  std::uint64_t attempted = 0;
  std::uint64_t committed = 0;
  std::uint64_t discarded = 0;
  bool staged = false;  // staged sources took part in the block

  // Clears the counts of a previous block; the limit stays.
  void begin() noexcept {
    attempted = committed = discarded = 0;
    staged = false;
  }
};

// Where and why a staged source stopped the block.
struct StagedStopReport {
  std::uint64_t tail = 0;  // the old-tail slot, for a stop from an old tail
  InstrumentRenderFault record;
  std::uint64_t frame = 0;  // within the block
  std::uint8_t track = 0;
  std::uint64_t generation = 0;
};

struct BlockRefusal {
  static constexpr std::uint8_t kOffsetBeyondBlock = 0;
  static constexpr std::uint8_t kDescendingOffsets = 1;

  std::uint8_t reason = 0;
  std::uint64_t index = 0;
  // Reason 0: the offset and the block length; reason 1: the previous offset
  // and the offending one.
  std::uint64_t first = 0;
  std::uint64_t second = 0;
};

struct BlockOutcome {
  static constexpr std::uint64_t kStagedStop = 0;
  static constexpr std::uint64_t kTailStop = 1;
  static constexpr std::uint64_t kCompleted = 2;
  static constexpr std::uint64_t kRefused = 3;

  enum class Status : std::uint8_t { Completed, Stopped };

  std::uint64_t kind = kCompleted;
  StagedStopReport stop;  // kinds 0 and 1
  BlockRefusal refusal;  // kind 3
  StagedBlockRecord staged;
  std::uint64_t completed_frames = 0;
  std::uint64_t committed_commands = 0;

  Status status() const noexcept { return kind == kCompleted ? Status::Completed : Status::Stopped; }
  // The stop's record, for a block stopped by a staged source.
  std::optional<InstrumentRenderFault> fault() const noexcept;
  std::uint64_t completed_host_frames() const noexcept { return completed_frames; }
  std::uint64_t committed() const noexcept { return committed_commands; }
  // The refusal of a kind-3 outcome.
  std::optional<CommandOffsetError> offset_error() const noexcept;
};

}  // namespace synth
