/*
 * Turns render-ahead errors into text and checks the block and window sizes.
 */
#include <string>

#include "pcm/render_ahead.hpp"

namespace pcm {

std::string display_text(const RenderAheadError& error) {
  using Kind = RenderAheadError::Kind;
  switch (error.kind) {
  case Kind::InvalidConfiguration: return "render-ahead requires 1..=4096 block frames and 2..=16 ahead blocks";
  // Of these cases, this one alone carries an operating system error, whose message is appended.
  case Kind::SpawnFailed: return "could not create render-ahead worker: " + error.os_error.message();
  case Kind::StartTimeout: return "render-ahead worker did not prepare its initial audio within five seconds";
  case Kind::StoppedBeforeReady: return "render-ahead worker stopped before preparing its initial audio";
  case Kind::SourcePanicked: return "render-ahead source panicked";
  case Kind::SourceRefused: return "render-ahead source refused the remaining audio";
  case Kind::Overreported:
    return "render-ahead source reported " + std::to_string(error.completed) + " completed frames for " +
           std::to_string(error.requested) + " requested frames";
  case Kind::ClockExhausted: return "render-ahead absolute frame clock is exhausted";
  case Kind::VoiceWorkersRequireOfflineParallel: return "render-ahead voice workers require offline-parallel";
  }
  // Reached only by a kind outside the enumerators above.
  return "";
}

bool render_ahead_sizes_valid(std::uint64_t block_frames, std::uint64_t ahead_blocks) noexcept {
  // Unsigned wrap lets one comparison test both ends: block_frames 0 becomes the largest value and
  // fails. With the limits 2 and 16 from the message, 1 ahead block wraps and fails, 16 gives 14 <
  // 15 and passes, and 17 gives 15 and fails.
  return block_frames - 1 < kMaxRenderAheadBlockFrames && ahead_blocks - kMinAheadBlocks < kMaxAheadBlocks - 1;
}

} // namespace pcm
