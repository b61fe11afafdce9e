// The monophonic modular voice. Every note operation first notes whether
// the voice was sounding its current note, changes the held table, then
// lets the table's priority pick the note to sound: the same note keeps
// sounding, another one starts (legato and glide when the voice was
// sounding), none closes the gate.
#include "synth/modular/runtime/mono_voice.hpp"

#include <utility>

namespace synth {

namespace {

// Held notes are stored under the limited key, so presses of 127 and 200 name the same note.
std::uint8_t limit_key(std::uint8_t key) noexcept { return key > 127 ? 127 : key; }

std::uint8_t priority_code(NotePriority priority) noexcept { return static_cast<std::uint8_t>(priority); }

}  // namespace

MonoModularVoice::MonoModularVoice(ModularVoice voice) noexcept : voice_(std::move(voice)) {}

// The config passes through `voice_mode::take` before it is stored, so `config_` and the law given
// to both glides are the same one.
MonoModularVoice MonoModularVoice::create(ModularVoice voice, MonoConfig config) noexcept {
  MonoModularVoice mono(std::move(voice));
  voice_mode::take(config);
  mono.config_ = config;
  mono.apply_glide();
  return mono;
}

// Both glides take the law and where it applies; a voice of a polyphonic
// program has neither.
void MonoModularVoice::apply_glide() noexcept {
  if (MonoGlide* glide = voice_.glide()) glide->set_law(config_);
  if (Binary64Carrier* carrier = voice_.wide_carrier()) carrier->pitch.set_law(config_);
}

// `current_` outlives the note's release and is emptied only by `reset` or a checkpoint copy.
// Being current therefore does not mean held or audible, and callers add `is_sounding` where that
// matters.
bool MonoModularVoice::is_current(const NoteRef& note) const noexcept {
  return current_ && current_->note.same_note(note);
}

// True only while the gate is open and the current note is still in the held table. Call it before
// changing that table: once the current note is taken out this turns false, and the next note
// would lose its legato and glide.
bool MonoModularVoice::was_sounding() const noexcept {
  return voice_.is_sounding() && voice_.gate() && current_ && mono_held::find(held_, current_->note).has_value();
}

// `previous` is the note just pressed, or empty when the table changed for another reason. It
// tells a repeated press from an unchanged choice: pressing 60 again while 60 is current starts it
// anew, while releasing 64 with 60 current leaves 60 running.
void MonoModularVoice::choose_and_sound(const std::optional<NoteRef>& previous, bool was_sounding) noexcept {
  const std::optional<HeldNote> selected = mono_held::select(held_, priority_code(config_.priority));
  if (!selected) {
    if (voice_.is_sounding() && voice_.gate()) voice_.release();
    return;
  }
  const bool repressed = previous && previous->same_note(selected->key);
  // This also covers a press that loses on priority: the selected note is then still the current
  // one and not the pressed one, so the sound goes on undisturbed.
  if (is_current(selected->key) && !repressed) return;

  const bool legato = was_sounding && config_.legato;
  std::uint32_t flags = 0;
  if (legato) flags |= note_start_flags::kLegato;
  // Set for overlapping notes even when the config has legato off, so a note that restarts its
  // envelope can still glide under the overlap-only rule.
  if (was_sounding) flags |= note_start_flags::kGlideLegato;
  if (legato && config_.velocity == VelocityMode::KeepInitial) flags |= note_start_flags::kKeepVelocity;
  const HeldPress& press = selected->press;
  voice_.start_note(ModularNote{press.key_number, press.carried, press.velocity, press.settings}, flags);
  // A note's later smoothed updates are its update layer, taken at once.
  if (selected->key.kind == HeldKeyKind::Identified) voice_.set_note_expression_layer(selected->control, true);
  // Records the velocity of the press, even when the keep-velocity flag left the voice at an
  // earlier one.
  current_ = MonoCurrentNote{selected->key, press.key_number, press.carried, press.velocity};
  current_key_ = press.key_number;
}

// A velocity whose byte is 0 counts as a note off, and the result is then that of the release.
// Otherwise false means that the held table refused the note and the sounding one was not touched.
bool MonoModularVoice::note_on(std::uint8_t key, float detune_cents, float velocity) noexcept {
  const std::uint8_t k = limit_key(key);
  if (velocity_byte(velocity) == 0) return release(NoteRef::midi(k), 0.0f, std::nullopt);
  const bool sounding = was_sounding();
  const NoteRef note = NoteRef::midi(k);
  if (!mono_held::insert(held_, note, HeldPress{std::nullopt, detune_cents, velocity, k}, HeldNoteBlock{})) {
    return false;
  }
  choose_and_sound(note, sounding);
  return true;
}

bool MonoModularVoice::note_off(std::uint8_t key) noexcept {
  return release(NoteRef::midi(limit_key(key)), 0.0f, std::nullopt);
}

// An id can be started only once while it is in use. A second start is refused while the note is
// held, and also while its tail still sounds after leaving the table, because expression updates
// find their note by this id.
bool MonoModularVoice::identified_note_on(const IdentifiedNoteOn& start) noexcept {
  const NoteRef note = NoteRef::identified(start.note_id);
  if (velocity_byte(start.velocity) == 0) return release(note, 0.0f, std::nullopt);
  if (mono_held::find(held_, note)) return false;
  if (is_current(note) && voice_.is_sounding()) return false;
  const bool sounding = was_sounding();
  const std::uint8_t k = limit_key(start.key);
  const HeldPress press{note_expression::values(note_expression::sanitize(start.expression)), start.detune_cents,
                        start.velocity, k};
  if (!mono_held::insert(held_, note, press, HeldNoteBlock{})) return false;
  choose_and_sound(note, sounding);
  return true;
}

// True when the table took the release, or when the note is current and still sounding, as in its
// tail. The choice of note runs again only in the first case, and with no pressed note, so a
// current note that stays selected is not restarted.
bool MonoModularVoice::release(const NoteRef& note, float release_velocity,
                               std::optional<std::uint8_t> latch_key) noexcept {
  // The release velocity does not shape the modular voice's release.
  (void)release_velocity;
  const bool sounding = was_sounding();
  if (mono_held::release(held_, note, hold_, latch_key.has_value(), latch_key.value_or(0))) {
    choose_and_sound(std::nullopt, sounding);
    return true;
  }
  return is_current(note) && voice_.is_sounding();
}

// The values go to the held table and, for the current note, to the voice too. A held note waiting
// behind another changes only in the table, and the result is still true.
bool MonoModularVoice::update_identified_expression(std::uint64_t note_id, const NoteExpression& expression) noexcept {
  const NoteRef note = NoteRef::identified(note_id);
  const HeldNoteBlock values = note_expression::values(note_expression::sanitize(expression));
  const bool held = mono_held::set_note_settings(held_, note, values);
  const bool current = is_current(note) && voice_.is_sounding();
  if (current) voice_.set_note_expression(values);
  return held || current;
}

// Works on the update layer instead of the note's own settings. The `false` lets the voice smooth
// the change, whereas a newly selected note takes its layer at once.
bool MonoModularVoice::update_identified_note(std::uint64_t note_id, const NoteExpression& expression) noexcept {
  const NoteRef note = NoteRef::identified(note_id);
  const HeldNoteBlock values = note_expression::values(note_expression::sanitize(expression));
  const bool held = mono_held::set_note_control(held_, note, values);
  const bool current = is_current(note) && voice_.is_sounding();
  if (current) voice_.set_note_expression_layer(values, false);
  return held || current;
}

bool MonoModularVoice::is_identified_note_active(std::uint64_t note_id) const noexcept {
  const NoteRef note = NoteRef::identified(note_id);
  return mono_held::find(held_, note).has_value() || (is_current(note) && voice_.is_sounding());
}

// Turning hold on only sets the flag. Turning it off drops the entries already released and
// chooses again, which closes the gate when nothing is left. `was_sounding` is read before the
// purge, which may remove the current note.
void MonoModularVoice::set_hold(bool on) noexcept {
  if (on == hold_) return;
  const bool sounding = was_sounding();
  hold_ = on;
  if (on) return;
  mono_held::purge_released(held_);
  choose_and_sound(std::nullopt, sounding);
}

void MonoModularVoice::release_latch_key(std::uint8_t key) noexcept {
  const bool sounding = was_sounding();
  mono_held::release_sustain_group(held_, key, hold_);
  choose_and_sound(std::nullopt, sounding);
}

// An invalid glide is refused before anything changes. After that the choice runs under the new
// priority, so a different held note may start at once, with legato decided by the new config.
bool MonoModularVoice::set_config(const MonoConfig& config) noexcept {
  if (!glide_law::validate(config.glide)) return false;
  const bool sounding = was_sounding();
  config_ = config;
  apply_glide();
  choose_and_sound(std::nullopt, sounding);
  return true;
}

// Answers for the one voice, so only index 0 matches, and an identity query cannot match a plain
// MIDI note. A note in its tail is still reported, marked as releasing.
std::optional<VoiceProbe> MonoModularVoice::probe(const VoiceQuery& query) const noexcept {
  if (!current_ || !voice_.is_sounding()) return std::nullopt;
  const bool identified = current_->note.kind == HeldKeyKind::Identified;
  bool matches = false;
  switch (query.kind) {
    case VoiceQuery::Kind::Newest: matches = true; break;
    case VoiceQuery::Kind::Index: matches = query.index == 0; break;
    case VoiceQuery::Kind::Identity: matches = identified && current_->note.identity == query.note_id; break;
  }
  if (!matches) return std::nullopt;
  VoiceProbe probe;
  if (identified) probe.note_id = current_->note.identity;
  probe.releasing = !voice_.gate() || voice_.fading();
  probe.index = 0;
  probe.key = current_key_;
  return probe;
}

void MonoModularVoice::set_clock(const VoiceTransport& clock) noexcept {
  voice_.transport() = modular_voices::clock_at_internal_rate(clock, voice_.program().quality);
}

// A silent voice leaves both buffers as they were.
void MonoModularVoice::render(std::span<float> left, std::span<float> right) noexcept {
  if (voice_.is_sounding()) voice_.render_block(left, right);
}

// The table is emptied first, so no held note can take over. `current_` stays, which lets `probe`
// report the tail.
void MonoModularVoice::release_all() noexcept {
  mono_held::clear(held_);
  voice_.release();
}

void MonoModularVoice::choke_all() noexcept {
  mono_held::clear(held_);
  if (voice_.is_sounding()) voice_.choke();
}

// Forgets the notes only: the inner voice, the config and the hold flag stay as they are.
void MonoModularVoice::reset() noexcept {
  mono_held::clear(held_);
  current_.reset();
}

namespace modular_voices {

// Frames and rate grow by the same factor, so the elapsed time is unchanged: 48000 frames at 48000
// with a factor of 2 become 96000 at 96000, still one second.
VoiceTransport clock_at_internal_rate(const VoiceTransport& clock, std::uint8_t quality) noexcept {
  const unsigned factor = quality_sub_steps(quality);
  VoiceTransport out = clock;
  unsigned __int128 frames = 0;
  // If the product does not fit in 128 bits, the position reached so far becomes the anchor and
  // counting restarts from 0 frames.
  if (__builtin_mul_overflow(clock.frames, static_cast<unsigned __int128>(factor), &frames)) {
    out.anchor = clock.position();
    frames = 0;
  }
  out.frames = frames;
  out.rate = clock.rate * static_cast<double>(factor);
  return out;
}

// Converted per voice, as the factor comes from each voice's own program.
void set_clock(std::span<ModularVoice> voices, const VoiceTransport& clock) noexcept {
  for (ModularVoice& voice : voices) voice.transport() = clock_at_internal_rate(clock, voice.program().quality);
}

void write_control(std::span<ModularVoice> voices, std::size_t node, std::size_t control,
                   ParameterValue value) noexcept {
  for (ModularVoice& voice : voices) voice.write_control(node, control, value);
}

}  // namespace modular_voices
}  // namespace synth
