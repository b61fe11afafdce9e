#pragma once
// The one error of command recording and replay, shared by the engine's
// recorder and replayer, its scene encoding and the audio output.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace dsp {

enum class RecordingError : std::uint8_t {
  SampleRateOutOfRange,
  CapacityExceeded,
  WriterActive,
  UnreadCommands,
  InvalidTake,
  RecordingGap,
  PortableLimitExceeded,
  InvalidPerformanceFile,
  UnsupportedPerformanceFileVersion,
  SampleRateMismatch,
  BlockOutOfRange,
  CommandSlotsExhausted,
  ReplacementRefused,
  RenderStopped,
  // The structural recording of replacement snapshots: its snapshot capacity
  // or byte budget out of range, or the process-wide identities used up.
  SnapshotBudgetExhausted,
  IdentitiesExhausted,
};

inline constexpr std::uint32_t kMinRecordingSampleRate = 8000;
inline constexpr std::uint32_t kMaxRecordingSampleRate = 384000;
inline constexpr std::uint64_t kMaxRecordingCommands = 16384;

std::string_view display_text(RecordingError error) noexcept;
// The message as an owned string, for callers that keep it.
std::string message_of(RecordingError error);

// SampleRateOutOfRange unless 8000 <= rate <= 384000 Hz.
std::expected<void, RecordingError> check_recording_sample_rate(std::uint32_t rate) noexcept;
// CapacityExceeded above 16384 commands.
std::expected<void, RecordingError> check_recording_capacity(std::uint64_t commands) noexcept;

} // namespace dsp
