#pragma once
// Frame-by-frame rendering of a modular instrument's voices with the
// possibility to take a frame back. Before each attempted frame the voices
// and the transport clock are captured into a cold twin; the frame is then
// rendered and either committed to the block or discarded, which restores
// what was captured. The state of the current block lives in
// `StagedBlockState`; the operations here work on it and on the instrument
// and twin parts they are given, so they run on the audio thread without
// allocating, blocking or locking.
#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "synth/instruments/contract/staged.hpp"
#include "synth/phase_reconstruction/errors.hpp"
#include "synth/trigger_delay/clock/transport.hpp"
#include "synth/modular/host/voice_bank.hpp"

namespace synth {

struct RenderReport;

// The per-voice outputs the staged path records: at most this many voices.
inline constexpr std::size_t kStagedVoiceOutputs = 64;

// The block in progress and the last attempt.
struct StagedBlockState {
  // The committed frames of the block.
  std::array<float, kStagedBlockFrames> left{};
  std::array<float, kStagedBlockFrames> right{};
  // Each voice's frame of the last attempt, and one bit per voice that
  // sounded in it; recorded only with `record_voice_outputs`.
  std::array<float, kStagedVoiceOutputs> voice_left{};
  std::array<float, kStagedVoiceOutputs> voice_right{};
  std::uint64_t voice_sounded = 0;
  VoiceTransport block_clock{};
  // One bit per voice captured in full by the last attempt, and whether it
  // captured the idle voices' clocks too.
  std::uint64_t capture_flags = 0;
  bool capture_mode = false;
  std::uint32_t frames = 0;
  std::uint32_t committed = 0;
  struct Frame {
    float left = 0.0f;
    float right = 0.0f;
  };
  std::optional<Frame> pending;
  bool silent = true;
  bool attempted = false;
  bool record_voice_outputs = false;
};

// The parts of an instrument and of its cold twin an attempt reads and
// writes.
struct StagedParties {
  VoiceBank& voices;
  VoiceTransport& clock;
  VoiceBank& twin_voices;
  VoiceTransport& twin_clock;
  float sample_rate = 48000.0f;
  bool musical_clock = false;
};

namespace staged_frames {

// `clock` advanced by `frames` when it runs. A count that would overflow 128
// bits is first turned into beats added to the anchor and restarts.
VoiceTransport advanced(const VoiceTransport& clock, unsigned __int128 frames) noexcept;

// Starts a block of `frames` at `clock`; an open attempt or more than
// kStagedBlockFrames frames ends the thread.
void begin_block(StagedBlockState& state, const VoiceBank& voices, const VoiceTransport& clock,
                 std::uint32_t frames) noexcept;
// Captures the voices and the clock into the twin, then renders the next
// frame of every voice and holds the sum pending. A voice's fault (with its
// position) or a sum that is not finite is the failure; the frame's work is
// in the result. An open attempt or a full block ends the thread.
StagedFrameResult attempt_frame(StagedBlockState& state, const StagedParties& parties) noexcept;
// Appends the pending frame; without an open attempt or a pending frame the
// thread ends.
void commit_frame(StagedBlockState& state) noexcept;
// With an open attempt, restores the voices and the clock from the twin and
// closes it; the pending frame is cleared in every case.
void discard_frame(StagedBlockState& state, const StagedParties& parties) noexcept;
// The committed frames of the block and whether it began silent.
StagedFrames rendered_frames(const StagedBlockState& state) noexcept;

// Renders min(left, right) frames in blocks of at most kStagedBlockFrames,
// adding every voice's committed frame into both. Stops at the first failed
// frame or saturated work tally, discards that frame, and reports; the
// frames before it stay and the clock stands at the last committed frame.
RenderReport render(StagedBlockState& state, const StagedParties& parties, std::span<float> left,
                    std::span<float> right) noexcept;

}  // namespace staged_frames

}  // namespace synth
