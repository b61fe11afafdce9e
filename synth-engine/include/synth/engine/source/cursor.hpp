#pragma once
// The frame cursor of a source program: the performance timeline's own
// cursor, walking a timeline of engine commands.
#include <cstdint>
#include <expected>
#include <span>

#include "rhythm/timeline/frame/cursor/timeline.hpp"
#include "synth/instruments/contract/engine_command.hpp"

namespace synth {

using SourceTimeline = rhythm::FrameTimeline<EngineCommand>;
using SourceCursor = rhythm::FrameCursor;
// A previewed command with its frame offset from the block start.
using SourceEvent = rhythm::EmittedEvent<EngineCommand>;

namespace source_cursor {

// Block frames 1..=1048576, event budget 1..=4096 and loop transitions
// 1..=1024, the budget covering the timeline's largest burst; otherwise
// InvalidLimits. The identity comes from the process-wide counter.
std::expected<SourceCursor, rhythm::TimelineError> create(const SourceTimeline& timeline,
                                                          rhythm::CursorLimits limits) noexcept;

// Writes the next `frames` frames' events into `out` without moving the
// cursor.
std::expected<rhythm::CursorPreview, rhythm::TimelineError> preview(const SourceCursor& cursor,
                                                                    const SourceTimeline& timeline,
                                                                    std::uint32_t frames,
                                                                    std::span<SourceEvent> out) noexcept;

// Moves the cursor past the applied prefix of a fresh preview.
std::expected<rhythm::CommitReceipt, rhythm::TimelineError> commit(SourceCursor& cursor,
                                                                   const SourceTimeline& timeline,
                                                                   const rhythm::CursorPreview& preview,
                                                                   std::uint32_t frames,
                                                                   std::uint64_t events) noexcept;

}  // namespace source_cursor

}  // namespace synth
