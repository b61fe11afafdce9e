#pragma once
// Evidence the self-test reads back on its own: observed renders (PCM with the
// trace of applied engine commands), a narrow stereo float32 WAV reader and a
// bounded Standard MIDI File reader with strict note bookkeeping. Neither
// reader shares code with the product's writers; both refuse every shape the
// exporters never produce with one precise message.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "json/value.hpp"
#include "synth/engine/applied_command.hpp"

namespace engine::acceptance {

struct ObservedRender {
  std::vector<float> pcm; // interleaved stereo, left then right
  std::vector<synth::AppliedCommand> trace;
  std::uint32_t sample_rate = 0;
  bool silent_at_end = false;
};

// Variants must match; attacks also compare key, detune and velocity
// numerically (a NaN equals nothing), releases their key.
bool actions_equal(const synth::AppliedAction& a, const synth::AppliedAction& b) noexcept;

namespace render {

inline constexpr std::size_t kMaxWavEvidenceBytes = 16777216;

// The file's samples in file order, its format rate, an empty trace.
std::expected<ObservedRender, std::string> decode_wav_evidence(const std::filesystem::path& path);
std::expected<ObservedRender, std::string> decode_wav_bytes(std::span<const std::uint8_t> bytes);

} // namespace render

namespace midi_evidence {

inline constexpr std::size_t kMaxSmfEvidenceBytes = 1048576;
inline constexpr std::size_t kMaxTracks = 8;
inline constexpr std::uint64_t kMaxEvents = 8192;

struct SmfEvidenceEvent {
  std::uint64_t track = 0;
  std::uint64_t tick = 0;
  std::uint8_t channel = 0;
  std::uint8_t status = 0; // 0x90 attack, 0x80 release (or note-on at velocity 0), 0xB0 control change
  std::uint8_t key = 0;    // the key, or the controller
  std::uint8_t value = 0;  // the velocity, or the controller value
  friend bool operator==(const SmfEvidenceEvent&, const SmfEvidenceEvent&) = default;
};

struct SmfEvidence {
  std::vector<std::uint64_t> end_ticks; // per track, its EndOfTrack tick
  std::vector<SmfEvidenceEvent> events;
  std::uint64_t attack_count = 0;
  std::uint64_t release_count = 0;
  std::uint64_t choke_count = 0; // control change 120 only
  std::uint32_t tempo_us_per_quarter = 0;
  std::uint16_t ppq = 0;
  bool no_stuck_keys = true;

  // Seconds and quarter notes up to the latest track end.
  std::pair<double, double> duration() const;
};

// A variable-length quantity of at most four bytes inside [pos, end); `pos`
// moves past it.
std::expected<std::uint32_t, std::string> read_vlq(std::span<const std::uint8_t> bytes, std::size_t& pos,
                                                    std::size_t end);

std::expected<SmfEvidence, std::string> decode_smf(const std::filesystem::path& path);
std::expected<SmfEvidence, std::string> decode_smf_bytes(std::span<const std::uint8_t> bytes);

json::Value summary_json(const SmfEvidence& evidence);
json::Value event_json(const SmfEvidenceEvent& event);

// Whether the event is on channel 0 at the tick of frame 24000 at 48 kHz.
bool event_at_expected_time(const SmfEvidenceEvent& event, const SmfEvidence& evidence);

} // namespace midi_evidence
} // namespace engine::acceptance
