// The staged frame protocol over an instrument's voices and its cold twin.
#include "synth/modular/host/staging/frames.hpp"

#include <algorithm>
#include <cmath>

#include "base/invariant.hpp"
#include "synth/modular/host/instrument.hpp"

namespace synth::staged_frames {

VoiceTransport advanced(const VoiceTransport& clock, unsigned __int128 frames) noexcept {
  VoiceTransport out = clock;
  if (out.running == 0) return out;
  unsigned __int128 sum = 0;
  if (__builtin_add_overflow(out.frames, frames, &sum)) {
    out.anchor = out.position();
    sum = frames;
  }
  out.frames = sum;
  return out;
}

void begin_block(StagedBlockState& state, const VoiceBank& voices, const VoiceTransport& clock,
                 std::uint32_t frames) noexcept {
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

namespace {

// The frame's pending sum and fault check, as the voice-order loop ends.
void staged_finish_sum(StagedBlockState& state, const StagedParties& parties, float left, float right,
                       StagedFrameResult& result) noexcept {
  parties.clock = advanced(parties.clock, 1);
  if (!std::isfinite(left) || !std::isfinite(right)) {
    InstrumentRenderFault fault;
    fault.cause.kind = InstrumentRenderCause::NonfiniteSample{};
    result.failure = fault;
    return;
  }
  state.pending = StagedBlockState::Frame{left, right};
}

// Voice `position` into its twin (only the first 64 are captured, each
// flagged when captured in full), then the clock when a musical clock reads
// it: what the voice needs before it renders its frame.
void staged_prepare_voice(StagedBlockState& state, const StagedParties& parties, std::span<ModularVoice> voices,
                          std::span<ModularVoice> twins, std::size_t position) noexcept {
  if (position < 64 && modular_voices::capture_voice_twin(voices[position], twins[position], state.capture_mode)) {
    state.capture_flags |= std::uint64_t{1} << position;
  }
  if (parties.musical_clock) parties.voices.sync_voice_transport(position, parties.clock);
}

// Captures and renders the voices from the last to the first (at most
// kStagedVoiceOutputs), then sums them in voice order; false at the first
// voice that fails, with the voices captured so far (those from `stopped`
// on) flagged.
bool staged_backward_frame(StagedBlockState& state, const StagedParties& parties, std::span<ModularVoice> voices,
                           std::span<ModularVoice> twins, StagedFrameResult& result, std::size_t& stopped) noexcept {
  std::array<float, kStagedVoiceOutputs> voice_left;
  std::array<float, kStagedVoiceOutputs> voice_right;
  std::uint64_t sounded = 0;
  for (std::size_t position = voices.size(); position-- > 0;) {
    staged_prepare_voice(state, parties, voices, twins, position);
    float l = 0.0f;
    float r = 0.0f;
    const FrameResult frame = voices[position].render_checked_frame(l, r, &result.work);
    if (!frame) {
      stopped = position;
      return false;
    }
    if (!frame->sounding) continue;
    sounded |= std::uint64_t{1} << position;
    voice_left[position] = l;
    voice_right[position] = r;
  }
  float left = 0.0f;
  float right = 0.0f;
  for (std::size_t position = 0; position < voices.size(); ++position) {
    if (((sounded >> position) & 1u) == 0) continue;
    left += voice_left[position];
    right += voice_right[position];
    if (state.record_voice_outputs) {
      state.voice_sounded |= std::uint64_t{1} << position;
      state.voice_left[position] = voice_left[position];
      state.voice_right[position] = voice_right[position];
    }
  }
  staged_finish_sum(state, parties, left, right, result);
  return true;
}

}  // namespace

StagedFrameResult attempt_frame(StagedBlockState& state, const StagedParties& parties) noexcept {
  if (state.attempted || state.committed >= state.frames) {
    base::invariant_failure_abort("assertion failed: !state.attempted && state.count < state.frames");
  }
  // The state before the frame goes into the twin: sounding voices whole,
  // idle ones only their clocks, and those only when a musical clock reads
  // them. Each voice is captured just before it renders, while its lines
  // are still in the cache; nothing in a voice's frame reads another voice.
  state.capture_mode = parties.musical_clock && !state.silent;
  parties.twin_clock = parties.clock;
  const std::span<ModularVoice> voices = parties.voices.voices();
  const std::span<ModularVoice> twins = parties.voices.cold_twin_voices(parties.twin_voices);
  state.capture_flags = 0;
  state.attempted = true;

  VoiceTransport clock = state.block_clock;
  if (!state.silent) clock = advanced(clock, state.committed);
  parties.clock = clock.set_rate(parties.sample_rate);

  // Every path returns this one record, which is built in the caller's
  // place (it holds the frame's work tally, a few hundred bytes).
  StagedFrameResult result;
  if (state.record_voice_outputs) state.voice_sounded = 0;
  if (state.silent) {
    state.capture_flags = modular_voices::capture_frame_twin(voices, twins, state.capture_mode);
    state.pending = StagedBlockState::Frame{};
    return result;
  }

  // Every other frame runs the voices from the last to the first, so that a
  // frame begins with the voices the one before ended with, whose lines are
  // still cached; the sums are then taken in voice order, giving the same
  // bits. A voice that fails in that order takes back what ran (from the
  // twin) and the frame runs again in voice order, which names the first
  // failing voice and counts the work of the voices before it only.
  if ((state.committed & 1u) != 0 && voices.size() <= kStagedVoiceOutputs) {
    std::size_t stopped = 0;
    if (staged_backward_frame(state, parties, voices, twins, result, stopped)) return result;
    modular_voices::restore_frame_twin(twins.subspan(stopped), voices.subspan(stopped), state.capture_flags >> stopped,
                                       state.capture_mode);
    state.capture_flags = 0;
    result.work = RenderWorkCounters{};
  }

  float left = 0.0f;
  float right = 0.0f;
  for (std::size_t position = 0; position < voices.size(); ++position) {
    staged_prepare_voice(state, parties, voices, twins, position);
    float voice_left = 0.0f;
    float voice_right = 0.0f;
    const FrameResult frame = voices[position].render_checked_frame(voice_left, voice_right, &result.work);
    if (!frame) {
      // The voices after the failing one are captured and take the clock
      // as if the whole bank had been captured and synchronised first.
      for (std::size_t rest = position + 1; rest < voices.size(); ++rest) {
        staged_prepare_voice(state, parties, voices, twins, rest);
      }
      InstrumentRenderFault fault = frame.error().fault;
      fault.voice = static_cast<std::uint8_t>(position);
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
  staged_finish_sum(state, parties, left, right, result);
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
    if ((state.committed & 1u) == 0) {
      // After a frame run in voice order, the voices go back from the last
      // to the first, starting with the ones still cached.
      const std::span<ModularVoice> voices = parties.voices.voices();
      const std::span<ModularVoice> twins = parties.voices.cold_twin_voices(parties.twin_voices);
      for (std::size_t position = std::min<std::size_t>(voices.size(), 64); position-- > 0;) {
        modular_voices::restore_voice_twin(twins[position], voices[position], ((state.capture_flags >> position) & 1u) != 0,
                                           state.capture_mode);
      }
    } else {
      parties.voices.restore_cold_twin(parties.twin_voices, state.capture_flags, state.capture_mode);
    }
    parties.clock = parties.twin_clock;
    state.attempted = false;
  }
  state.pending.reset();
}

StagedFrames rendered_frames(const StagedBlockState& state) noexcept {
  return StagedFrames{std::span<const float>(state.left.data(), state.committed),
                      std::span<const float>(state.right.data(), state.committed), state.silent};
}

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
    state.record_voice_outputs = true;
    for (std::uint32_t f = 0; f < chunk; ++f) {
      const StagedFrameResult frame = attempt_frame(state, parties);
      report.tally.merge(frame.work);
      if (frame.failure) {
        report.failure = frame.failure;
        break;
      }
      if (report.tally.overflow) {
        InstrumentRenderFault fault;
        fault.cause.kind = InstrumentRenderCause::WorkOverflow{};
        report.failure = fault;
        break;
      }
      commit_frame(state);
      const std::size_t at = done + f;
      for (std::uint64_t sounded = state.voice_sounded; sounded != 0; sounded &= sounded - 1) {
        const int v = __builtin_ctzll(sounded);
        left[at] += state.voice_left[static_cast<std::size_t>(v)];
        right[at] += state.voice_right[static_cast<std::size_t>(v)];
      }
    }
    // A failed frame is taken back, so the voices and the clock stand at
    // the last committed frame.
    if (report.failure) discard_frame(state, parties);
    parties.clock = advanced(start, state.committed);
    done += state.committed;
  }
  report.frames = done;
  return report;
}

}  // namespace synth::staged_frames
