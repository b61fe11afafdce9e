#pragma once
// Frame-by-frame rendering with the possibility to take a frame back: an
// instrument that renders in staged blocks offers this renderer through its
// contract. Per block: begin, then any number of attempts, each followed by a
// commit or a discard, then the committed frames are collected. Everything
// runs on the rendering thread and allocates nothing.
#include <cstdint>
#include <optional>
#include <span>

#include "synth/instruments/contract/render_fault.hpp"

namespace synth {

struct VoiceTransport;

// A block holds at most this many frames.
inline constexpr std::uint32_t kStagedBlockFrames = 256;

// The result of one attempt: no failure, or why the frame cannot be produced,
// and the work the frame's checked sources did.
struct StagedFrameResult {
  std::optional<InstrumentRenderFault> failure;
  RenderWorkCounters work{};

  bool succeeded() const noexcept { return !failure.has_value(); }
};

// The committed frames of the current block and whether no voice sounded when
// it began.
struct StagedFrames {
  std::span<const float> left;
  std::span<const float> right;
  bool silent = true;
};

class StagedBlockRender {
 public:
  virtual ~StagedBlockRender() = default;

  // 1: starts a block of `frames` (at most kStagedBlockFrames) at `clock`.
  virtual void begin_block(const VoiceTransport& clock, std::uint32_t frames) noexcept = 0;
  // 2: renders the next frame and holds it pending.
  virtual StagedFrameResult attempt_frame() noexcept = 0;
  // 3: appends the pending frame to the block.
  virtual void commit_frame() noexcept = 0;
  // 4: takes the attempt back (the state before it is restored); with no
  // open attempt only clears the pending frame.
  virtual void discard_frame() noexcept = 0;
  // 5
  virtual StagedFrames rendered_frames() const noexcept = 0;

 protected:
  StagedBlockRender() = default;
  StagedBlockRender(const StagedBlockRender&) = default;
  StagedBlockRender& operator=(const StagedBlockRender&) = default;
};

}  // namespace synth
