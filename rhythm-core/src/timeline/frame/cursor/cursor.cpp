/*
 * Checks timelines and cursor limits, and moves a cursor along a timeline in two steps, preview
 * then commit. Both steps run the walk over a copy of the cursor's state, so a refused call leaves
 * the cursor as it was. A preview carries the identities, the revision and the state it started
 * from; commit accepts it only while these still match, then replays the chosen prefix and stores
 * the result. Stop and finish requests edit the state directly, and the next walk acts on them.
 */
#include "rhythm/timeline/frame/cursor/timeline.hpp"

#include <algorithm>
#include <limits>

#include "timeline/frame/cursor/counters.hpp"

namespace rhythm {
namespace {

// Equal neighbours pass, so several events may share a frame, and an empty list passes too. The
// walk and its binary search rely on this order.
bool ascending_within(FrameList frames, std::uint64_t last_allowed) noexcept {
  std::uint64_t previous = 0;
  for (const std::uint64_t frame : frames) {
    if (frame < previous || frame > last_allowed) return false;
    previous = frame;
  }
  return true;
}

} // namespace

std::expected<std::uint64_t, TimelineError> check_timeline(std::uint64_t duration,
                                                           FrameList entry, FrameList cycle,
                                                           FrameList finish,
                                                           std::size_t ending_count,
                                                           std::size_t stop_count,
                                                           bool looping) noexcept {
  const std::uint64_t total = std::uint64_t{entry.size()} + cycle.size() + finish.size() +
                              ending_count + stop_count;
  // A zero duration must be refused here, before `duration - 1` below could wrap round.
  if (duration == 0 || total > kMaxTimelineEntries) return std::unexpected(TimelineError::TimelineBounds);
  // A looping run's frame `duration` is the next run's frame 0.
  const std::uint64_t run_last = looping ? duration - 1 : duration;
  // Finish events may sit on frame `duration` even in a looping timeline, because a finishing run
  // plays its last frame instead of turning into the next run's frame 0.
  if (!ascending_within(entry, run_last) || !ascending_within(cycle, run_last) ||
      !ascending_within(finish, duration)) {
    return std::unexpected(TimelineError::DescendingEvents);
  }
  // Drawn last, so a refused timeline uses up no identity.
  const auto identity = draw_identity();
  if (!identity) return std::unexpected(TimelineError::IdentityExhausted);
  return *identity;
}

std::expected<FrameCursor, TimelineError> FrameCursor::create_for(const TimelineView& timeline,
                                                                  std::size_t finish_count,
                                                                  CursorLimits limits) noexcept {
  // Events that can fall together on one frame: overdue finish events with the ending at a run's
  // end, or the stop events. A shorter block cannot split them, so the budget must hold them all.
  // Two finish events and one ending need 3.
  const std::uint64_t burst =
      std::max<std::uint64_t>(std::uint64_t{finish_count} + timeline.ending_count, timeline.stop_count);
  if (limits.block_frames < 1 || limits.block_frames > kMaxBlockFrames ||
      limits.event_budget < 1 || limits.event_budget > kMaxEventBudget ||
      limits.loop_transitions < 1 || limits.loop_transitions > kMaxLoopTransitions ||
      limits.event_budget < burst) {
    return std::unexpected(TimelineError::InvalidLimits);
  }
  const auto identity = draw_identity();
  if (!identity) return std::unexpected(TimelineError::IdentityExhausted);
  FrameCursor cursor;
  cursor.limits_ = limits;
  cursor.timeline_identity_ = timeline.identity;
  cursor.identity_ = *identity;
  return cursor;
}

std::expected<CursorPreview, TimelineError> FrameCursor::preview_view(
    const TimelineView& timeline, std::uint32_t frames, std::size_t out_size,
    const Emitter& emitter) const noexcept {
  if (timeline.identity != timeline_identity_) return std::unexpected(TimelineError::ForeignPreparation);
  if (frames > limits_.block_frames) return std::unexpected(TimelineError::InvalidLimits);
  const std::uint64_t capacity = std::min<std::uint64_t>(limits_.event_budget, out_size);

  // The first pass only counts, so a block that does not fit is refused before anything goes to
  // the caller's buffer. The second pass repeats the same walk from the same state with the
  // emitter.
  WalkState after = state_;
  const auto counted = walk(timeline, limits_, after, frames, WalkMode::Count, capacity, nullptr);
  if (!counted) return std::unexpected(counted.error());
  WalkState written = state_;
  const auto wrote = walk(timeline, limits_, written, frames, WalkMode::Write, capacity, &emitter);
  if (!wrote) return std::unexpected(wrote.error());

  return CursorPreview{timeline_identity_, identity_, revision_, *counted, state_, after, frames};
}

std::expected<CommitReceipt, TimelineError> FrameCursor::commit_view(const TimelineView& timeline,
                                                                     const CursorPreview& preview,
                                                                     std::uint32_t frames,
                                                                     std::uint64_t events) noexcept {
  if (timeline.identity != timeline_identity_) return std::unexpected(TimelineError::ForeignPreparation);
  if (preview.frames > limits_.block_frames) return std::unexpected(TimelineError::InvalidLimits);
  if (preview.timeline_identity != timeline_identity_ || preview.cursor_identity != identity_ ||
      preview.revision != revision_ || !(preview.before == state_)) {
    return std::unexpected(TimelineError::StalePreview);
  }
  if (frames > preview.frames || events > preview.event_count) {
    return std::unexpected(TimelineError::PrefixNotCommitted);
  }
  // Checked before the walk, since a wrapped revision could match that of an old preview.
  if (revision_ == kMax) return std::unexpected(TimelineError::ClockExhausted);

  // The replay must produce exactly `events` events within `frames` frames; `state_` is replaced
  // only once it has.
  WalkState next = state_;
  const auto walked = walk(timeline, limits_, next, frames, WalkMode::Commit, events, nullptr);
  if (!walked) return std::unexpected(walked.error());
  state_ = next;
  ++revision_;
  return CommitReceipt{*walked, state_.position, state_.cycles, state_.clock, frames,
                       state_.phase != Phase::Done};
}

std::expected<void, TimelineError> FrameCursor::request_stop() noexcept {
  if (revision_ == kMax) return std::unexpected(TimelineError::ClockExhausted);
  // A done or already stopping cursor is left alone and the call still succeeds. `index` restarts
  // because it now counts stop events, and clearing `finishing` drops a pending finish.
  if (state_.phase == Phase::Entry || state_.phase == Phase::Cycle || state_.phase == Phase::Ending) {
    state_.phase = Phase::Stopping;
    state_.finishing = false;
    state_.index = 0;
    ++revision_;
  }
  return {};
}

std::expected<void, TimelineError> FrameCursor::request_finish() noexcept {
  if (revision_ == kMax) return std::unexpected(TimelineError::ClockExhausted);
  // A repeated request keeps the first finish position and the revision.
  if (!state_.finishing && (state_.phase == Phase::Entry || state_.phase == Phase::Cycle ||
                            state_.phase == Phase::Ending)) {
    state_.finishing = true;
    // The timeline is not at hand here, so the next walk works out `finish_index` from the
    // recorded position. The phase stays, and the run plays on to its end.
    state_.finish_index_ready = false;
    state_.finish_position = state_.position;
    state_.finish_index = 0;
    state_.finish_emitted = 0;
    ++revision_;
  }
  return {};
}

} // namespace rhythm
