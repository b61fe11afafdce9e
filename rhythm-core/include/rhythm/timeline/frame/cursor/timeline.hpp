/*
 * Builds a checked schedule once and lets a cursor read it block by block. The timeline keeps
 * plain lists of frames beside its payloads, so the walk runs on a view without payloads and
 * reaches them only through an emitter callback. A caller creates a cursor for one timeline,
 * previews a block, then commits all or part of that preview. Identities and a revision number tie
 * timeline, cursor and preview together. Previewing leaves the cursor as it was; committing and
 * the stop and finish requests are what may change it.
 */
#pragma once
// An immutable, finite schedule of timed events (optionally looping) and the
// cursor that walks it block by block: preview without side effects, then
// commit exactly the prefix that was rendered.
#include "rhythm/timeline/frame/cursor/emitter.hpp"
#include "rhythm/timeline/frame/cursor/events.hpp"
#include "rhythm/timeline/frame/cursor/walk.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

namespace rhythm {

// Checks the segment frames and sizes and draws the identity.
std::expected<std::uint64_t, TimelineError> check_timeline(std::uint64_t duration,
                                                           FrameList entry, FrameList cycle,
                                                           FrameList finish,
                                                           std::size_t ending_count,
                                                           std::size_t stop_count,
                                                           bool looping) noexcept;

template <class P>
class FrameTimeline {
  static_assert(std::is_trivially_copyable_v<P>,
                "timeline payloads are copied on the audio path and must be trivially copyable");

public:
  using Event = TimedEvent<P>;

  // The vectors are taken by value, so a caller can move them in and no event is copied. On
  // failure they are dropped and only the error comes back.
  static std::expected<FrameTimeline, TimelineError> create(std::uint64_t duration,
                                                           std::vector<Event> entry,
                                                           std::vector<Event> cycle,
                                                           std::vector<Event> finish,
                                                           std::vector<P> ending,
                                                           std::vector<P> stop, bool looping) {
    // The first operand is widened to 64 bits, so the whole sum is made in 64 bits even where
    // std::size_t is narrower.
    const std::uint64_t total = std::uint64_t{entry.size()} + cycle.size() + finish.size() +
                                ending.size() + stop.size();
    // Tested before the frame lists are built, so an oversized input costs no further allocation.
    // Exactly 262144 entries still pass; one more fails, as does a duration of zero.
    if (duration == 0 || total > kMaxTimelineEntries) return std::unexpected(TimelineError::TimelineBounds);
    FrameTimeline t;
    // The frame lists must be taken now, while the parameters still hold their events; the moves
    // below empty them.
    t.entry_frames_ = frames_of(entry);
    t.cycle_frames_ = frames_of(cycle);
    t.finish_frames_ = frames_of(finish);
    // The last step that can fail. It also draws the identity, so an input turned away by the size
    // test above uses none up.
    auto identity = check_timeline(duration, t.entry_frames_, t.cycle_frames_, t.finish_frames_,
                                   ending.size(), stop.size(), looping);
    if (!identity) return std::unexpected(identity.error());
    t.identity_ = *identity;
    t.duration_ = duration;
    t.looping_ = looping;
    // Hands over the buffers without touching the events, so each event keeps the index it has in
    // its frame list.
    t.entry_ = std::move(entry);
    t.cycle_ = std::move(cycle);
    t.finish_ = std::move(finish);
    t.ending_ = std::move(ending);
    t.stop_ = std::move(stop);
    return t;
  }

  // Move-only, because an identity stands for one timeline and a copy would carry the same number.
  // After a move use only the target: the source keeps its identity and duration, but its vectors
  // have been emptied.
  FrameTimeline(FrameTimeline&&) noexcept = default;
  FrameTimeline& operator=(FrameTimeline&&) noexcept = default;
  FrameTimeline(const FrameTimeline&) = delete;
  FrameTimeline& operator=(const FrameTimeline&) = delete;

  std::uint64_t identity() const noexcept { return identity_; }
  std::uint64_t duration() const noexcept { return duration_; }
  bool looping() const noexcept { return looping_; }
  // The spans point into this timeline's own vectors, so they must not outlive it.
  std::span<const Event> entry() const noexcept { return entry_; }
  std::span<const Event> cycle() const noexcept { return cycle_; }
  std::span<const Event> finish() const noexcept { return finish_; }
  std::span<const P> ending() const noexcept { return ending_; }
  std::span<const P> stop() const noexcept { return stop_; }

  // Gathers frames, counts and flags but no payloads, so code taking the view need not be a
  // template over P. The values are matched by position and must follow the order in which
  // TimelineView declares its fields.
  TimelineView view() const noexcept {
    return TimelineView{identity_,     duration_,      entry_frames_, cycle_frames_,
                        finish_frames_, ending_.size(), stop_.size(),  looping_};
  }

  // The index must lie within the chosen segment, as nothing is checked here. Ending and Stop
  // entries are bare payloads without a frame of their own, so they are returned directly.
  const P& payload(Segment segment, std::size_t index) const noexcept {
    switch (segment) {
    case Segment::Entry: return entry_[index].payload;
    case Segment::Cycle: return cycle_[index].payload;
    case Segment::Finish: return finish_[index].payload;
    case Segment::Ending: return ending_[index];
    // Leaves the switch for the return below, so every path yields a reference. Without a default
    // label, a compiler can warn when a new segment is not handled.
    case Segment::Stop: break;
    }
    return stop_[index];
  }

private:
  FrameTimeline() = default;

  static std::vector<std::uint64_t> frames_of(const std::vector<Event>& events) {
    std::vector<std::uint64_t> frames;
    frames.reserve(events.size());
    for (const Event& e : events) frames.push_back(e.frame);
    return frames;
  }

  // Each of these three runs parallel to its frame list: entry i of one and frame i of the other
  // describe the same event.
  std::vector<Event> entry_, cycle_, finish_;
  std::vector<P> ending_, stop_;
  std::vector<std::uint64_t> entry_frames_, cycle_frames_, finish_frames_;
  // Zero means no identity yet, as the counter never issues it first; create fills it in before a
  // timeline leaves the class.
  std::uint64_t identity_ = 0;
  std::uint64_t duration_ = 0;
  bool looping_ = false;
};

// Keeps the timeline's identity and no pointer to it, so the same timeline has to be passed to
// every preview and commit, and the caller keeps it alive. The templates here are thin: they strip
// the payload type and pass on to the non-template functions below.
class FrameCursor {
public:
  template <class P>
  static std::expected<FrameCursor, TimelineError> create(const FrameTimeline<P>& timeline,
                                                         CursorLimits limits) noexcept {
    return create_for(timeline.view(), timeline.finish().size(), limits);
  }

  // Writes the events of the next `frames` frames into `out`; the cursor is unchanged.
  template <class P>
  std::expected<CursorPreview, TimelineError> preview(const FrameTimeline<P>& timeline,
                                                      std::uint32_t frames,
                                                      std::span<EmittedEvent<P>> out) const noexcept {
    // Bundles what the callback needs to know about P. It sits on the stack, which is enough
    // because the emitter is only passed down into the call below.
    struct Writer {
      const FrameTimeline<P>* timeline;
      EmittedEvent<P>* out;
    } writer{&timeline, out.data()};
    // The lambda captures nothing, which lets it turn into the plain function pointer Emitter
    // holds; its state travels through the context pointer instead.
    Emitter emitter{[](void* context, Segment segment, std::size_t index, std::uint32_t offset,
                       std::uint64_t slot) noexcept {
                      auto* w = static_cast<Writer*>(context);
                      // The slot is not checked here, so the walk has to keep it below the output
                      // size it is given. Slot 2 with offset 100 fills out[2] with the event's
                      // payload and the offset 100. Payloads are trivially copyable, so the write
                      // neither allocates nor throws.
                      w->out[slot] = EmittedEvent<P>{w->timeline->payload(segment, index), offset};
                    },
                    &writer};
    return preview_view(timeline.view(), frames, out.size(), emitter);
  }

  // Advances by the first `frames` frames of `preview`, which must hold exactly
  // its first `events` events.
  template <class P>
  std::expected<CommitReceipt, TimelineError> commit(const FrameTimeline<P>& timeline,
                                                     const CursorPreview& preview,
                                                     std::uint32_t frames,
                                                     std::uint64_t events) noexcept {
    // No payload or output is needed to commit; the frame and event counts say how much of the
    // preview was used.
    return commit_view(timeline.view(), preview, frames, events);
  }

  std::expected<void, TimelineError> request_stop() noexcept;
  std::expected<void, TimelineError> request_finish() noexcept;

  const CursorLimits& limits() const noexcept { return limits_; }
  std::uint64_t timeline_identity() const noexcept { return timeline_identity_; }
  std::uint64_t identity() const noexcept { return identity_; }
  std::uint64_t revision() const noexcept { return revision_; }
  const WalkState& state() const noexcept { return state_; }
  // True in the ending and stopping phases as well; only Done ends it.
  bool running() const noexcept { return state_.phase != Phase::Done; }

private:
  // Private, so a cursor is first obtained through create, which can refuse the limits.
  FrameCursor() = default;

  static std::expected<FrameCursor, TimelineError> create_for(const TimelineView& timeline,
                                                              std::size_t finish_count,
                                                              CursorLimits limits) noexcept;
  std::expected<CursorPreview, TimelineError> preview_view(const TimelineView& timeline,
                                                           std::uint32_t frames,
                                                           std::size_t out_size,
                                                           const Emitter& emitter) const noexcept;
  std::expected<CommitReceipt, TimelineError> commit_view(const TimelineView& timeline,
                                                          const CursorPreview& preview,
                                                          std::uint32_t frames,
                                                          std::uint64_t events) noexcept;

  CursorLimits limits_;
  std::uint64_t timeline_identity_ = 0;
  std::uint64_t identity_ = 0;
  std::uint64_t revision_ = 0;
  WalkState state_;
};

} // namespace rhythm
