#pragma once
// Musical time: a sample count since an anchor, the quarter-note position at
// that anchor, a tempo and a sample rate. Binary64 throughout except the
// count, an unsigned 128-bit integer.
#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

namespace synth {

struct VoiceTransport {
  unsigned __int128 frames = 0;
  double anchor = 0.0;  // quarter notes at the anchor
  double tempo = 120.0;  // quarter notes per minute
  double rate = 48000.0;
  std::uint8_t running = 1;

  // anchor + frames × tempo / (rate × 60)
  double position() const noexcept;

  // Rebases on a new rate: 48000 when not finite, else clamped to
  // 8000..384000 and rounded to a whole number. A changed rate moves the
  // anchor to the current position and restarts the count. Answers the
  // record.
  VoiceTransport set_rate(float rate) noexcept;

  friend constexpr bool operator==(const VoiceTransport&, const VoiceTransport&) = default;
};

// Frames as binary64, rounded to nearest.
double frames_to_double(unsigned __int128 frames) noexcept;

struct TransportUpdate {
  std::optional<double> position;  // quarter notes
  std::optional<double> tempo;  // quarter notes per minute
  std::uint8_t running = 1;

  friend constexpr bool operator==(const TransportUpdate&, const TransportUpdate&) = default;
};

enum class TransportError : std::uint8_t {
  PositionOutOfRange,
  TempoOutOfRange,
};

std::string_view display_text(TransportError error) noexcept;

namespace transport {
// Checks the update and answers the transport it gives; an error leaves the
// caller's record as it was.
std::expected<VoiceTransport, TransportError> validate_tempo(const VoiceTransport& current,
                                                             const TransportUpdate& update) noexcept;
}  // namespace transport

namespace trigger_clock {
// A phase in [0, 1) locked to the quarter notes elapsed since the anchor,
// times `ratio`, shifted by `offset` and by `phase` (0 when not finite,
// clamped to 0..1). The anchor position itself does not enter.
double beat_phase(const VoiceTransport& transport, double offset, double ratio, float phase) noexcept;
}  // namespace trigger_clock

}  // namespace synth
