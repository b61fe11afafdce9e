#pragma once
// A modular patch played monophonically: one modular voice and the table of
// the notes still held. Each note operation decides which held note sounds
// (by the note priority), whether a change of note is a legato transition
// or a new attack, whether the pitch glides, and when the gate closes. Also
// the sweeps that set the clock of, or write a control into, a pool of
// modular voices. Nothing here allocates after construction.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "synth/instruments/contract/records.hpp"
#include "synth/modular/patch/voice_mode.hpp"
#include "synth/modular/runtime/modular_voice.hpp"
#include "synth/trigger_delay/clock/transport.hpp"
#include "synth/instruments/voice/mono/held.hpp"
#include "synth/instruments/voice/probe.hpp"

namespace synth {

// A note by key (0..127) or by note identity.
using NoteRef = HeldKey;

// The note that sounds, with what it was started with.
struct MonoCurrentNote {
  NoteRef note{};
  std::uint8_t key = 0;
  float detune_cents = 0.0f;
  float velocity = 0.0f;
};

class MonoModularVoice {
 public:
  // Takes a built voice. A configuration whose glide law fails validation
  // is replaced whole by the fallback configuration.
  static MonoModularVoice create(ModularVoice voice, MonoConfig config) noexcept;

  // A key (limited to 127) with its detune and velocity; a velocity whose
  // level rounds to 0 releases the key. False when the table refuses it.
  bool note_on(std::uint8_t key, float detune_cents, float velocity) noexcept;
  // A release of the plain key (limited to 127) without a latch.
  bool note_off(std::uint8_t key) noexcept;
  // False when the identity is already held, or sounds as the current
  // note, or the table refuses it; a velocity level of 0 releases it.
  bool identified_note_on(const IdentifiedNoteOn& note) noexcept;
  // Releases a held note; with a latch key the note stays (sustained) until
  // `release_latch_key` of that key. True when the note was held, or is the
  // current note and still sounds.
  bool release(const NoteRef& note, float release_velocity, std::optional<std::uint8_t> latch_key) noexcept;
  // The held note of the identity takes the new expression; the current
  // note's takes effect in the voice too: as an expression update, or (for
  // `update_identified_note`) as a new smoothing target. True when found.
  bool update_identified_expression(std::uint64_t note_id, const NoteExpression& expression) noexcept;
  bool update_identified_note(std::uint64_t note_id, const NoteExpression& expression) noexcept;
  bool is_identified_note_active(std::uint64_t note_id) const noexcept;
  // Turning hold off drops the released notes nothing else keeps.
  void set_hold(bool on) noexcept;
  // Ends the latch of every note latched to `key`.
  void release_latch_key(std::uint8_t key) noexcept;
  // False (nothing changes) when the glide law fails validation.
  bool set_config(const MonoConfig& config) noexcept;
  // The current note when the voice sounds and it matches the query: the
  // newest, index 0, or its identity.
  std::optional<VoiceProbe> probe(const VoiceQuery& query) const noexcept;
  // The voice's clock becomes `clock` at the patch's internal rate.
  void set_clock(const VoiceTransport& clock) noexcept;
  // Adds the voice's output while it sounds.
  void render(std::span<float> left, std::span<float> right) noexcept;

  // All notes off: the table empties and a held voice is released.
  void release_all() noexcept;
  // All sound off: the table empties and a sounding voice is choked.
  void choke_all() noexcept;
  // The table empties and no note is current; the voice is not touched.
  void reset() noexcept;
  // Takes the whole state of a twin built alike: the voice's node states,
  // then the held notes, current note, hold and configuration.
  void copy_from_checkpoint(const MonoModularVoice& twin) noexcept;
  // The voice into `twin`'s before an attempted frame, and back after a
  // discarded one, as `modular_voices::capture_frame_twin` and
  // `restore_frame_twin` do for a pool of one voice. The held notes are not
  // copied: nothing changes them within a frame.
  std::uint64_t capture_frame_twin(MonoModularVoice& twin, bool capture_mode) const noexcept;
  void restore_frame_twin(const MonoModularVoice& twin, std::uint64_t flags, bool capture_mode) noexcept;

  // The voice sounds, its gate is open and the current note is still held.
  bool was_sounding() const noexcept;
  bool is_sounding() const noexcept { return voice_.is_sounding(); }

  ModularVoice& voice() noexcept { return voice_; }
  const ModularVoice& voice() const noexcept { return voice_; }
  const HeldNotes& held() const noexcept { return held_; }
  const std::optional<MonoCurrentNote>& current() const noexcept { return current_; }
  const MonoConfig& config() const noexcept { return config_; }
  bool hold() const noexcept { return hold_; }
  std::uint8_t current_key() const noexcept { return current_key_; }
  // The current note's key when it is a plain key (not an identified note).
  std::optional<std::uint8_t> current_plain_key() const noexcept {
    if (!current_ || current_->note.kind != HeldKeyKind::Midi) return std::nullopt;
    return current_->note.midi_key;
  }

 private:
  explicit MonoModularVoice(ModularVoice voice) noexcept;

  void choose_and_sound(const std::optional<NoteRef>& previous, bool was_sounding) noexcept;
  // The voice's glide follows `config_`.
  void apply_glide() noexcept;
  bool is_current(const NoteRef& note) const noexcept;

  ModularVoice voice_;
  HeldNotes held_;
  std::optional<MonoCurrentNote> current_;
  MonoConfig config_{};
  bool hold_ = false;
  std::uint8_t current_key_ = 0;
};

namespace modular_voices {
// `clock` at a patch's internal rate: the frame count and the rate times
// the quality factor (1, 2 or 4 for quality 0, 1, 2); tempo, beat base and
// running flag kept. A count that would overflow 128 bits is first folded
// into the beat base and restarts at 0.
VoiceTransport clock_at_internal_rate(const VoiceTransport& clock, std::uint8_t quality) noexcept;
// Every voice takes `clock` at its program's internal rate.
void set_clock(std::span<ModularVoice> voices, const VoiceTransport& clock) noexcept;
// Voices into their cold frame twins before an attempted frame: a sounding
// voice in full, another only its transport, and that only in capture mode.
// Answers one flag per voice (the first 64): captured in full. Unequal
// counts end the thread ("cold frame voice counts"), and so does a twin
// voice that cannot take the copy.
std::uint64_t capture_frame_twin(std::span<const ModularVoice> voices, std::span<ModularVoice> twins,
                                 bool capture_mode) noexcept;
// One voice into its twin as `capture_frame_twin` does it: true when the
// voice sounds and was captured in full; else its transport only, and that
// only in capture mode.
bool capture_voice_twin(const ModularVoice& voice, ModularVoice& twin, bool capture_mode) noexcept;
// The twins back into the voices after a discarded frame, by the flags and
// mode of the capture.
void restore_frame_twin(std::span<const ModularVoice> twins, std::span<ModularVoice> voices, std::uint64_t flags,
                        bool capture_mode) noexcept;
// One twin back into its voice as `restore_frame_twin` does it: in full
// when the capture took the voice in full (`captured`), else its transport
// only, and that only in capture mode.
void restore_voice_twin(const ModularVoice& twin, ModularVoice& voice, bool captured, bool capture_mode) noexcept;
// One control write into every voice.
void write_control(std::span<ModularVoice> voices, std::size_t node, std::size_t control,
                   ParameterValue value) noexcept;
}  // namespace modular_voices

}  // namespace synth
