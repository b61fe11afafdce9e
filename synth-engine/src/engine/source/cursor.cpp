/*
 * Offers free functions over SourceCursor that report failure as a rhythm::TimelineError. A cursor
 * is created for a timeline under given limits, preview writes the events of the coming frames
 * into out, and commit then moves the cursor with the help of that preview.
 */
#include "synth/engine/source/cursor.hpp"

namespace synth::source_cursor {

std::expected<SourceCursor, rhythm::TimelineError> create(const SourceTimeline& timeline,
                                                          rhythm::CursorLimits limits) noexcept {
  return SourceCursor::create(timeline, limits);
}

// The cursor is const here, so a preview can be dropped or taken again before commit.
std::expected<rhythm::CursorPreview, rhythm::TimelineError> preview(const SourceCursor& cursor,
                                                                    const SourceTimeline& timeline,
                                                                    std::uint32_t frames,
                                                                    std::span<SourceEvent> out) noexcept {
  return cursor.preview(timeline, frames, out);
}

// The one step that changes the cursor. Besides the earlier preview, the caller passes the frames
// and the number of events it handled, and the timeline must be the one the preview was taken
// from.
std::expected<rhythm::CommitReceipt, rhythm::TimelineError> commit(SourceCursor& cursor,
                                                                   const SourceTimeline& timeline,
                                                                   const rhythm::CursorPreview& preview,
                                                                   std::uint32_t frames,
                                                                   std::uint64_t events) noexcept {
  return cursor.commit(timeline, preview, frames, events);
}

}  // namespace synth::source_cursor
