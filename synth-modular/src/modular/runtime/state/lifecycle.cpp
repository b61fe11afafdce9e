// The voice bank's note start of a modular voice: a full start, or a legato
// one that keeps the envelope, the node states and the smoothers running
// and only moves pitch, velocity and expression; then the glide and the
// binary64 pitch delivery take the new note.
#include "base/invariant.hpp"
#include "base/sanitize.hpp"
#include "synth/modular/runtime/modular_voice.hpp"

namespace synth {

void ModularVoice::start_note(const ModularNote& note, std::uint32_t flags) noexcept {
  const bool glide_legato = (flags & note_start_flags::kGlideLegato) != 0;
  if ((flags & note_start_flags::kLegato) == 0) {
    restart_note(note.key, note.bend_cents, note.velocity, note.expression);
  } else {
    rendered_ = false;
    count_start();
    performance_.note_start(true, note.expression);
    set_pitch(note.key, note.bend_cents);
    if ((flags & note_start_flags::kKeepVelocity) == 0) velocity_ = base::fsanitize(note.velocity, 0.0f, 0.0f, 1.0f);
  }
  if (glide_) glide_->start_note(key_frequency_, bend_, glide_legato);
  if (carrier_) apply_master_tuning(carrier_->pitch, note.key, key_frequency_, bend_, glide_legato);
}

}  // namespace synth
