/*
 * Keeps a musical position as an anchor plus a count of frames, so that it is computed afresh and
 * gathers no error from repeated addition. Tempo and rate apply to the whole count, so a change to
 * either first moves the anchor to the current position and restarts the count.
 */
#include "synth/trigger_delay/clock/transport.hpp"

#include <cmath>

#include "base/num.hpp"

namespace synth {

namespace {

// Above this size a double can no longer hold every whole number.
constexpr double kPositionLimit = 9007199254740992.0;  // 2^53

// The current position, with the anchor moved there and the count restarted.
void rebase(VoiceTransport& transport) noexcept {
  // Must come before the count is cleared, since position() reads it.
  transport.anchor = transport.position();
  transport.frames = 0;
}

double transport_wrap_unit(double value) noexcept {
  double r = std::fmod(value, 1.0);
  if (r < 0.0) r += 1.0;
  return r;
}

}  // namespace

double frames_to_double(unsigned __int128 frames) noexcept { return static_cast<double>(frames); }

// Frames over rate * 60 are minutes, and tempo turns them into beats: 24000 frames at 48000 and
// 120 BPM add 1.
double VoiceTransport::position() const noexcept {
  return anchor + frames_to_double(frames) * tempo / (rate * 60.0);
}

VoiceTransport VoiceTransport::set_rate(float new_rate) noexcept {
  const double next =
      std::isfinite(new_rate) ? std::round(base::fclamp(static_cast<double>(new_rate), 8000.0, 384000.0)) : 48000.0;
  // An unchanged rate leaves the anchor and count alone, so repeated calls cause no rounding.
  if (!(next == rate)) {
    rebase(*this);
    rate = next;
  }
  return *this;
}

std::string_view display_text(TransportError error) noexcept {
  switch (error) {
    case TransportError::PositionOutOfRange:
      return "quarter-note position outside the supported finite range";
    case TransportError::TempoOutOfRange:
      return "tempo must be finite and in (0, 1000000] BPM";
  }
  return "tempo must be finite and in (0, 1000000] BPM";
}

namespace transport {

// Checks everything before building the new transport, so a refused update has no effect; a bad
// position is reported ahead of a bad tempo. An explicit position replaces the anchor and needs no
// rebase, and an update that changes nothing keeps the count.
std::expected<VoiceTransport, TransportError> validate_tempo(const VoiceTransport& current,
                                                             const TransportUpdate& update) noexcept {
  if (update.position && !(std::isfinite(*update.position) && std::fabs(*update.position) <= kPositionLimit)) {
    return std::unexpected(TransportError::PositionOutOfRange);
  }
  if (update.tempo && !(std::isfinite(*update.tempo) && *update.tempo > 0.0 && *update.tempo <= 1000000.0)) {
    return std::unexpected(TransportError::TempoOutOfRange);
  }
  VoiceTransport next = current;
  const double tempo = update.tempo.value_or(current.tempo);
  if (update.position) {
    next.anchor = *update.position;
    next.frames = 0;
    next.tempo = tempo;
    next.running = update.running;
  } else if (!(tempo == current.tempo) || update.running != current.running) {
    rebase(next);
    next.tempo = tempo;
    next.running = update.running;
  }
  return next;
}

}  // namespace transport

namespace trigger_clock {

// Counts from the last anchor and ignores the anchor itself, so a rebase restarts this phase.
double beat_phase(const VoiceTransport& transport, double offset, double ratio, float phase) noexcept {
  const double c = std::isfinite(phase) ? base::fclamp(static_cast<double>(phase), 0.0, 1.0) : 0.0;
  const double p = frames_to_double(transport.frames) * transport.tempo * ratio / (transport.rate * 60.0);
  // The beat count is wrapped before the small terms are added, so a large count does not swallow
  // their digits. A count of 1.5 with phase 0.75 and offset 0 gives 1.25, then 0.25.
  const double r = transport_wrap_unit(c + offset + transport_wrap_unit(p));
  return r == 1.0 ? 0.0 : r;
}

}  // namespace trigger_clock

}  // namespace synth
