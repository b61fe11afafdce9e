/*
 * Advances a walk state through a block, jumping from one event or run end to the next instead of
 * stepping frame by frame. At each stop it emits what is due, then handles a run end, and only
 * then looks whether the block is used up. Events on the block's last frame can therefore belong
 * to this block, at offset `frames`. The three modes share this path, which makes a commit repeat
 * what its preview counted.
 */
#include "rhythm/timeline/frame/cursor/walk.hpp"

#include <algorithm>
#include <limits>

#include "timeline/frame/cursor/counters.hpp"

namespace rhythm {
namespace {

bool in_run(Phase phase) noexcept { return phase == Phase::Entry || phase == Phase::Cycle; }

// Number of frames strictly below `position`.
std::uint64_t count_below(FrameList frames, std::uint64_t position) noexcept {
  // Needs ascending frames. With frames 2 and 8 and a position of 5 the result is 1.
  return static_cast<std::uint64_t>(std::lower_bound(frames.begin(), frames.end(), position) -
                                    frames.begin());
}

enum class Emit : std::uint8_t { Written, Halt, Failed };

// Running totals of one walk: `done` is both the frames used and the offset of the next event,
// `count` both the events so far and the next output slot. `emitter` is read in Write mode only
// and may be null otherwise.
struct Walker {
  const TimelineView& timeline;
  WalkMode mode;
  std::uint64_t capacity;
  const Emitter* emitter;
  std::uint32_t frames;
  std::uint32_t done = 0;
  std::uint64_t count = 0;
  TimelineError error{};

  Emit emit(Segment segment, std::uint64_t index) noexcept {
    if (count == capacity) {
      if (mode != WalkMode::Commit) {
        error = TimelineError::BudgetTooSmall;
        return Emit::Failed;
      }
      // The event sits on the block's last frame, so it can wait: its index has not moved, and the
      // next block emits it at offset 0. An event before that frame would be lost, hence the error
      // below.
      if (done == frames) return Emit::Halt;
      error = TimelineError::PrefixNotCommitted;
      return Emit::Failed;
    }
    if (mode == WalkMode::Write) {
      emitter->emit(emitter->context, segment, static_cast<std::size_t>(index), done, count);
    }
    ++count;
    return Emit::Written;
  }
};

} // namespace

std::expected<std::uint64_t, TimelineError> walk(const TimelineView& timeline,
                                                 const CursorLimits& limits, WalkState& s,
                                                 std::uint32_t frames, WalkMode mode,
                                                 std::uint64_t capacity,
                                                 const Emitter* emitter) noexcept {
  if (s.clock > kMax - frames) return std::unexpected(TimelineError::ClockExhausted);
  if (in_run(s.phase) && timeline.looping && !s.finishing) {
    if (s.position > kMax - frames) return std::unexpected(TimelineError::ClockExhausted);
    // Counts the run ends ahead: from position 0 with a duration of 10, 30 frames give 3 and 25
    // give 2.
    if ((s.position + frames) / timeline.duration > limits.loop_transitions) {
      return std::unexpected(TimelineError::LoopTransitionsExceeded);
    }
  }
  std::uint64_t finish_limit = 0;
  if (s.finishing) {
    // Finish events below this index were already behind the position when the finish was
    // requested, so they wait for the run's end.
    finish_limit = count_below(timeline.finish, s.finish_position);
    // Done once per request; later walks must keep the progress made since.
    if (!s.finish_index_ready) {
      s.finish_index = finish_limit;
      s.finish_index_ready = true;
    }
  }

  Walker w{timeline, mode, capacity, emitter, frames};
  std::uint32_t transitions = 0;
  // Emits one event; leaves the walk on a halt (commit prefix reached) or an error.
#define RHYTHM_EMIT(segment, index)                                                                \
  do {                                                                                             \
    const Emit r = w.emit(segment, index);                                                         \
    if (r == Emit::Failed) return std::unexpected(w.error);                                        \
    if (r == Emit::Halt) goto finished;                                                            \
  } while (0)

  for (;;) {
    if (s.finishing && (s.phase == Phase::Ending ||
                        (in_run(s.phase) && s.position == timeline.duration))) {
      // The progress lives in the state, so a halted commit resumes at the right event, and coming
      // round again in phase Ending repeats none.
      while (s.finish_emitted < finish_limit) {
        RHYTHM_EMIT(Segment::Finish, s.finish_emitted);
        ++s.finish_emitted;
      }
    }
    if (s.phase == Phase::Ending || s.phase == Phase::Stopping) {
      const bool ending = s.phase == Phase::Ending;
      const std::uint64_t total = ending ? timeline.ending_count : timeline.stop_count;
      // These events use no frames, so the whole burst lands on one offset.
      while (s.index < total) {
        RHYTHM_EMIT(ending ? Segment::Ending : Segment::Stop, s.index);
        ++s.index;
      }
      s.phase = Phase::Done;
    }
    // The rest of the block passes without events but still counts towards the clock.
    if (s.phase == Phase::Done) break;

    if (s.finishing) {
      while (s.finish_index < timeline.finish.size() &&
             timeline.finish[s.finish_index] == s.position) {
        RHYTHM_EMIT(Segment::Finish, s.finish_index);
        ++s.finish_index;
      }
    }
    const bool entry = s.phase == Phase::Entry;
    const FrameList list = entry ? timeline.entry : timeline.cycle;
    while (s.index < list.size() && list[s.index] == s.position) {
      RHYTHM_EMIT(entry ? Segment::Entry : Segment::Cycle, s.index);
      ++s.index;
    }

    if (s.position == timeline.duration) {
      s.index = 0;
      if (timeline.looping && !s.finishing) {
        if (++transitions > limits.loop_transitions) {
          return std::unexpected(TimelineError::LoopTransitionsExceeded);
        }
        if (s.cycles == kMax) return std::unexpected(TimelineError::ClockExhausted);
        ++s.cycles;
        s.phase = Phase::Cycle;
        s.position = 0;
      } else if (timeline.looping) {
        s.phase = Phase::Ending;
      } else {
        s.phase = Phase::Done;
      }
      continue;
    }
    if (w.done == frames) break;

    std::uint64_t boundary = timeline.duration;
    if (s.index < list.size()) boundary = std::min(boundary, list[s.index]);
    if (s.finishing && s.finish_index < timeline.finish.size()) {
      boundary = std::min(boundary, timeline.finish[s.finish_index]);
    }
    // Ascending lists put the boundary ahead. Without this check one that is not would wrap the
    // subtraction or hold the walk in place for ever.
    if (boundary <= s.position) return std::unexpected(TimelineError::DescendingEvents);
    const std::uint64_t step = std::min<std::uint64_t>(frames - w.done, boundary - s.position);
    s.position += step;
    w.done += static_cast<std::uint32_t>(step);
  }
#undef RHYTHM_EMIT

finished:
  // Refuses a commit that claims too many events, such as 3 in 50 frames that hold only 2.
  if (mode == WalkMode::Commit && w.count != capacity) {
    return std::unexpected(TimelineError::PrefixNotCommitted);
  }
  s.clock += frames;
  return w.count;
}

} // namespace rhythm
