/*
 * Stands in front of an instrument and lets a note that needs a new voice through only after two
 * checks: a voice limit that also counts voices elsewhere, then an admission check on voice work.
 * note_on and handle_identified_event decide whether a voice is needed and ask admit_new_voice; a
 * refused note is counted and does not reach the instrument. The remaining methods forward their
 * calls, except set_transport, which does nothing.
 */
#include "synth/engine/slot.hpp"

namespace synth {

namespace {
void count(std::uint32_t& counter) noexcept {
  // The counter stops at its maximum, so a long run of refusals cannot wrap it back to zero.
  if (counter != UINT32_MAX) ++counter;
}
}  // namespace

// A true result from check_one_more means refusal. A refusal here raises both counters, while one
// by the voice limit in admit_new_voice raises only refused_notes_.
bool EngineInstrumentSlot::admit_voice_work() noexcept {
  if (!admission_.check_one_more(instrument_.active_voice_count())) return true;
  count(refused_notes_);
  count(refused_by_budget_);
  return false;
}

bool EngineInstrumentSlot::admit_new_voice() noexcept {
  std::uint64_t sounding = 0;
  // An overflowing sum counts as over the limit. With a limit of 64 and 60 voices elsewhere, 3
  // voices here leave room for one more, while 4 here mean refusal.
  if (__builtin_add_overflow(voices_elsewhere_, instrument_.active_voice_count(), &sounding) ||
      sounding >= voice_limit_) {
    count(refused_notes_);
    return false;
  }
  return admit_voice_work();
}

void EngineInstrumentSlot::note_on(std::uint8_t key, float detune_cents, float velocity) noexcept {
  // A note that takes no new voice skips admission and still sounds at the limit. That covers a
  // zero velocity byte, an instrument that reuses its voice, and a key already sounding on an
  // instrument that reuses sounding keys.
  const bool takes_voice = velocity_byte(velocity) != 0 && !instrument_.reuses_voice_for_note_on() &&
                           !(instrument_.reuses_sounding_key() && instrument_.is_key_sounding(key));
  if (takes_voice && !admit_new_voice()) return;
  instrument_.note_on(key, detune_cents, velocity);
}

bool EngineInstrumentSlot::handle_identified_event(const IdentifiedNoteEvent& event) noexcept {
  const IdentifiedNoteEvent::Start* start = event.start();
  // Events other than a start with a non-zero velocity byte need no voice and go straight to the
  // instrument.
  if (start != nullptr && velocity_byte(start->velocity) != 0) {
    if (!instrument_.supports_identified_notes()) return false;
    // A repeated id is turned away before admission, so a duplicate start does not raise the
    // refusal counters.
    if (instrument_.is_identified_note_active(start->note_id)) return false;
    if (!instrument_.reuses_voice_for_note_on() && !admit_new_voice()) return false;
  }
  return instrument_.handle_identified_event(event);
}

const MappingOwner* EngineInstrumentSlot::mapping_owner() const noexcept { return instrument_.mapping_owner(); }
std::optional<GraphWork> EngineInstrumentSlot::graph_work_model() const noexcept {
  return instrument_.graph_work_model();
}
bool EngineInstrumentSlot::supports_mpe() const noexcept { return instrument_.supports_mpe(); }
bool EngineInstrumentSlot::apply_global_expression(const NoteExpression& expression) noexcept {
  return instrument_.apply_global_expression(expression);
}
bool EngineInstrumentSlot::supports_identified_notes() const noexcept {
  return instrument_.supports_identified_notes();
}
bool EngineInstrumentSlot::is_identified_note_active(std::uint64_t note_id) const noexcept {
  return instrument_.is_identified_note_active(note_id);
}
float EngineInstrumentSlot::latency_samples() const noexcept { return instrument_.latency_samples(); }
void EngineInstrumentSlot::note_off(std::uint8_t key) noexcept { instrument_.note_off(key); }
void EngineInstrumentSlot::set_hold(bool on) noexcept { instrument_.set_hold(on); }
bool EngineInstrumentSlot::handles_hold() const noexcept { return instrument_.handles_hold(); }
bool EngineInstrumentSlot::reuses_voice_for_note_on() const noexcept { return instrument_.reuses_voice_for_note_on(); }
void EngineInstrumentSlot::all_notes_off() noexcept { instrument_.all_notes_off(); }
void EngineInstrumentSlot::all_sound_off() noexcept { instrument_.all_sound_off(); }
void EngineInstrumentSlot::apply_control(const InstrumentControl& control) noexcept {
  instrument_.apply_control(control);
}
void EngineInstrumentSlot::render(std::span<float> left, std::span<float> right) noexcept {
  instrument_.render(left, right);
}
void EngineInstrumentSlot::set_transport(const VoiceTransport&) noexcept {}
bool EngineInstrumentSlot::is_silent() const noexcept { return instrument_.is_silent(); }
std::uint64_t EngineInstrumentSlot::active_voice_count() const noexcept { return instrument_.active_voice_count(); }
bool EngineInstrumentSlot::is_key_sounding(std::uint8_t key) const noexcept { return instrument_.is_key_sounding(key); }
bool EngineInstrumentSlot::reuses_sounding_key() const noexcept { return instrument_.reuses_sounding_key(); }
void EngineInstrumentSlot::reset() noexcept { instrument_.reset(); }

}  // namespace synth
