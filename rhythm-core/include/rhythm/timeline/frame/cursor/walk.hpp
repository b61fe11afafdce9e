#pragma once
// The walk over a timeline's frames, independent of its payload type.
#include "rhythm/timeline/frame/cursor/emitter.hpp"
#include "rhythm/timeline/frame/cursor/events.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>

namespace rhythm {

using FrameList = std::span<const std::uint64_t>;

struct TimelineView {
  std::uint64_t identity = 0;
  std::uint64_t duration = 0;
  FrameList entry;
  FrameList cycle;
  FrameList finish;
  std::size_t ending_count = 0;
  std::size_t stop_count = 0;
  bool looping = false;
};

enum class WalkMode : std::uint8_t { Count, Write, Commit };

// Walks `state` over `frames` frames. Count and Write fail with BudgetTooSmall
// when more than `capacity` events are due; Commit must end with exactly
// `capacity` events. Returns the number of events. `state` is left in an
// unspecified state on failure: callers walk a copy.
std::expected<std::uint64_t, TimelineError> walk(const TimelineView& timeline,
                                                 const CursorLimits& limits, WalkState& state,
                                                 std::uint32_t frames, WalkMode mode,
                                                 std::uint64_t capacity,
                                                 const Emitter* emitter) noexcept;

} // namespace rhythm
