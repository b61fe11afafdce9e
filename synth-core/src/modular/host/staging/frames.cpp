// The staged frame protocol over an instrument's voices and its cold twin.
#include "synth/modular/host/staging/frames.hpp"

#include <cmath>

#include "base/invariant.hpp"
#include "synth/modular/host/instrument.hpp"

namespace synth::staged_frames {

VoiceTransport advanced(const VoiceTransport& clock, unsigned __int128 frames) noexcept {
  VoiceTransport out = clock;
  // A stopped clock stays where it is, however many frames pass.
  if (out.running == 0) return out;
  unsigned __int128 sum = 0;
  // If the count would overflow, the anchor moves to the position reached and counting restarts
  // from the new frames. The anchor must be set first, as position() is taken with the old count.
  if (__builtin_add_overflow(out.frames, frames, &sum)) {
    out.anchor = out.position();
    sum = frames;
  }
  out.frames = sum;
  return out;
}

void begin_block(StagedBlockState& state, const VoiceBank& voices, const VoiceTransport& clock,
                 std::uint32_t frames) noexcept {
  // A block may not open while a frame is neither committed nor discarded.
  if (state.attempted || frames > kStagedBlockFrames) {
    base::invariant_failure_abort("assertion failed: !state.attempted && frames <= STAGED_BLOCK_FRAMES");
  }
  state.block_clock = clock;
  state.frames = frames;
  state.committed = 0;
  state.silent = voices.active_voices() == 0;
  state.pending.reset();
  state.attempted = false;
  state.record_voice_outputs = false;
}

// Renders one frame into pending without committing it. The caller must follow with commit_frame
// or discard_frame; after a failure pending is empty, so commit_frame would abort and
// discard_frame is the way on.
StagedFrameResult attempt_frame(StagedBlockState& state, const StagedParties& parties) noexcept {
  if (state.attempted || state.committed >= state.frames) {
    base::invariant_failure_abort("assertion failed: !state.attempted && state.count < state.frames");
  }
  // The state before the frame goes into the twin: sounding voices whole,
  // idle ones only their clocks, and those only when a musical clock reads
  // them.
  state.capture_mode = parties.musical_clock && !state.silent;
  // Clock and voices are saved before attempted is set, so discard_frame can undo whatever happens
  // after.
  parties.twin_clock = parties.clock;
  state.capture_flags = parties.voices.capture_cold_twin(parties.twin_voices, state.capture_mode);
  state.attempted = true;

  VoiceTransport clock = state.block_clock;
  // Counted from the block's start, so frame 5 is block_clock plus 5. A silent block keeps the
  // start clock; render catches up at the end.
  if (!state.silent) clock = advanced(clock, state.committed);
  parties.clock = clock.set_rate(parties.sample_rate);

  // Every path returns this one record, which is built in the caller's
  // place (it holds the frame's work tally, a few hundred bytes).
  StagedFrameResult result;
  // Cleared before the silent return, or render would add voices left over from an earlier frame.
  if (state.record_voice_outputs) state.voice_sounded = 0;
  if (state.silent) {
    state.pending = StagedBlockState::Frame{};
    return result;
  }

  if (parties.musical_clock) parties.voices.sync_transport(parties.clock);
  float left = 0.0f;
  float right = 0.0f;
  const std::span<ModularVoice> voices = parties.voices.voices();
  for (std::size_t position = 0; position < voices.size(); ++position) {
    float voice_left = 0.0f;
    float voice_right = 0.0f;
    const FrameResult frame = voices[position].render_checked_frame(voice_left, voice_right, &result.work);
    if (!frame) {
      InstrumentRenderFault fault = frame.error().fault;
      fault.voice = static_cast<std::uint8_t>(position);
      // A node already named by the fault wins over the one from the error.
      if (!fault.node) fault.node = frame.error().node;
      result.failure = fault;
      return result;
    }
    if (!frame->sounding) continue;
    left += voice_left;
    right += voice_right;
    if (state.record_voice_outputs && position < kStagedVoiceOutputs) {
      state.voice_sounded |= std::uint64_t{1} << position;
      state.voice_left[position] = voice_left;
      state.voice_right[position] = voice_right;
    }
  }
  parties.clock = advanced(parties.clock, 1);
  // Tested on the sum, which also catches finite voices that overflow together; no single voice is
  // named then.
  if (!std::isfinite(left) || !std::isfinite(right)) {
    InstrumentRenderFault fault;
    fault.cause.kind = InstrumentRenderCause::NonfiniteSample{};
    result.failure = fault;
    return result;
  }
  state.pending = StagedBlockState::Frame{left, right};
  return result;
}

void commit_frame(StagedBlockState& state) noexcept {
  if (!state.attempted) base::invariant_failure_abort("assertion failed: state.attempted");
  if (!state.pending) base::invariant_failure_abort("successful pending frame");
  state.left[state.committed] = state.pending->left;
  state.right[state.committed] = state.pending->right;
  ++state.committed;
  state.pending.reset();
  state.attempted = false;
}

void discard_frame(StagedBlockState& state, const StagedParties& parties) noexcept {
  if (state.attempted) {
    // Uses the flags and mode of the capture, since they tell what the twin holds.
    parties.voices.restore_cold_twin(parties.twin_voices, state.capture_flags, state.capture_mode);
    parties.clock = parties.twin_clock;
    state.attempted = false;
  }
  state.pending.reset();
}

// Views into the state's own buffers: they hold until the next block overwrites them.
StagedFrames rendered_frames(const StagedBlockState& state) noexcept {
  return StagedFrames{std::span<const float>(state.left.data(), state.committed),
                      std::span<const float>(state.right.data(), state.committed), state.silent};
}

// Adds into the outputs rather than replacing them, in chunks of at most kStagedBlockFrames, up to
// the shorter span. On failure the frames before the fault stay and report.frames counts them.
RenderReport render(StagedBlockState& state, const StagedParties& parties, std::span<float> left,
                    std::span<float> right) noexcept {
  const std::size_t n = left.size() < right.size() ? left.size() : right.size();
  RenderReport report;
  std::size_t done = 0;
  while (done < n && !report.failure) {
    const std::uint32_t chunk =
        static_cast<std::uint32_t>(n - done < kStagedBlockFrames ? n - done : kStagedBlockFrames);
    const VoiceTransport start = parties.clock;
    begin_block(state, parties.voices, start, chunk);
    // begin_block turns recording off, so this has to come after it.
    state.record_voice_outputs = true;
    for (std::uint32_t f = 0; f < chunk; ++f) {
      const StagedFrameResult frame = attempt_frame(state, parties);
      report.tally.merge(frame.work);
      if (frame.failure) {
        report.failure = frame.failure;
        break;
      }
      // Checked before the commit, so the frame that overflowed the tally is taken back.
      if (report.tally.overflow) {
        InstrumentRenderFault fault;
        fault.cause.kind = InstrumentRenderCause::WorkOverflow{};
        report.failure = fault;
        break;
      }
      commit_frame(state);
      const std::size_t at = done + f;
      // Walks the set bits from the lowest: 0b1010 gives voice 1, then 3.
      for (std::uint64_t sounded = state.voice_sounded; sounded != 0; sounded &= sounded - 1) {
        const int v = __builtin_ctzll(sounded);
        left[at] += state.voice_left[static_cast<std::size_t>(v)];
        right[at] += state.voice_right[static_cast<std::size_t>(v)];
      }
    }
    // A failed frame is taken back, so the voices and the clock stand at
    // the last committed frame.
    if (report.failure) discard_frame(state, parties);
    // Worked out from the chunk's start, which covers silent chunks, where the frames leave the
    // clock standing.
    parties.clock = advanced(start, state.committed);
    done += state.committed;
  }
  report.frames = done;
  return report;
}

}  // namespace synth::staged_frames
