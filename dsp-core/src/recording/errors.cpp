/*
 * Turns recording and replay error codes into text and holds the limit checks for a recording's
 * sample rate and command count. The text for a code is a fixed literal, so display_text allocates
 * nothing and its view stays valid for the life of the program; message_of copies that text when a
 * caller needs an owned string. The checks return their failures as values that display_text can
 * then describe.
 */
#include "dsp/recording/errors.hpp"

namespace dsp {

std::string_view display_text(RecordingError error) noexcept {
  // There is no default label, so a compiler that warns about unhandled enumerators can point out
  // a new code that has no text here.
  switch (error) {
    case RecordingError::SampleRateOutOfRange: return "recording sample rate must be8..=384kHz";
    case RecordingError::CapacityExceeded: return "recording capacity exceeds16384 commands";
    case RecordingError::WriterActive: return "recording writer is still active";
    case RecordingError::UnreadCommands: return "recording queue has unread commands";
    case RecordingError::InvalidTake: return "take metadata, frame order or execution order is invalid";
    case RecordingError::RecordingGap: return "take contains an explicit recording gap";
    case RecordingError::PortableLimitExceeded: return "take exceeds the portable command/byte limit";
    case RecordingError::InvalidPerformanceFile: return "invalid or truncated performance file";
    case RecordingError::UnsupportedPerformanceFileVersion: return "unsupported performance file version";
    case RecordingError::SampleRateMismatch: return "replay engine sample rate does not match the take";
    case RecordingError::BlockOutOfRange: return "replay block extends beyond the take or exhausts its frame clock";
    case RecordingError::CommandSlotsExhausted: return "replay block needs more preallocated command slots";
    case RecordingError::ReplacementRefused:
      return "a saved graph replacement was refused; project replay cannot continue";
    case RecordingError::RenderStopped: return "DSP rendering stopped after a committed frame and command prefix";
    case RecordingError::SnapshotBudgetExhausted: return "replacement snapshot capacity or byte budget is exhausted";
    case RecordingError::IdentitiesExhausted: return "replacement recording identities are exhausted";
  }
  // Reached when the value matches no enumerator, for example one cast from an integer. Without it
  // control would run off the end of a function that must return a value.
  return "take metadata, frame order or execution order is invalid";
}

std::string message_of(RecordingError error) { return std::string(display_text(error)); }

std::expected<void, RecordingError> check_recording_sample_rate(std::uint32_t rate) noexcept {
  // Both limits are themselves accepted rates.
  if (rate < kMinRecordingSampleRate || rate > kMaxRecordingSampleRate) {
    return std::unexpected(RecordingError::SampleRateOutOfRange);
  }
  return {};
}

std::expected<void, RecordingError> check_recording_capacity(std::uint64_t commands) noexcept {
  // Exactly kMaxRecordingCommands passes and one more fails.
  if (commands > kMaxRecordingCommands) return std::unexpected(RecordingError::CapacityExceeded);
  return {};
}

} // namespace dsp
