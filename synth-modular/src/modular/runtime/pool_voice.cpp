// The modular voice's side of the voice pool: identified starts, per-note
// expression and the checkpoint copy of the whole voice.
#include <bit>
#include <cstdint>

#include "synth/modular/runtime/checkpoint/state_copy.hpp"
#include "synth/modular/runtime/modular_voice.hpp"

namespace synth {

// The record's detune in cents becomes the note's bend, and fields not set here keep the defaults
// of `ModularNote`.
void ModularVoice::start_identified(const IdentifiedNoteOn& record) noexcept {
  ModularNote note;
  note.key = record.key;
  note.bend_cents = record.detune_cents;
  note.velocity = record.velocity;
  note.expression = note_expression::values(record.expression);
  note_on_identified(note);
}

// Writes the update layer without smoothing; `update_expression_smoothed` writes the same layer
// with it.
void ModularVoice::set_expression_at_once(const NoteExpression& expression) noexcept {
  set_note_expression_layer(note_expression::values(expression), true);
}

// Changes the note's own expression, not the update layer.
void ModularVoice::update_expression(const NoteExpression& expression) noexcept {
  set_note_expression(note_expression::values(expression));
}

void ModularVoice::update_expression_smoothed(const NoteExpression& expression) noexcept {
  set_note_expression_layer(note_expression::values(expression), false);
}

// False means the copy was refused, and the checkpoint code that calls this aborts on it.
bool ModularVoice::copy_from_checkpoint(const ModularVoice& twin) noexcept {
  return !NodeStates::copy_from_checkpoint(*this, twin).raised;
}

// Rates are compared by their bits, so a NaN matches itself while 0.0 and -0.0 differ.
bool ModularVoice::matches_checkpoint(const ModularVoice& twin) const noexcept {
  return program_ == twin.program_ && std::bit_cast<std::uint32_t>(sample_rate_) == std::bit_cast<std::uint32_t>(twin.sample_rate_) &&
         std::bit_cast<std::uint32_t>(internal_rate_) == std::bit_cast<std::uint32_t>(twin.internal_rate_);
}

}  // namespace synth
