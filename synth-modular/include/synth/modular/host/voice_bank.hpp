#pragma once
// The voices of one modular instrument, in one of two forms fixed at
// construction: a pool of modular voices (polyphonic patches) or one
// monophonic voice that keeps its own held notes. Every voice operation of
// the instrument comes through here and goes to whichever form the bank
// holds; the bank adds no policy of its own, except that pairwise copies
// (checkpoints, cold frame twins) refuse to mix the two forms.
//
// The monophonic form M is `MonoModularVoice` (tests put a recording
// stand-in in its place).
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "base/invariant.hpp"
#include "synth/modular/runtime/mapping_install.hpp"
#include "synth/modular/runtime/modular_voice.hpp"
#include "synth/modular/runtime/mono_voice.hpp"
#include "synth/instruments/voice/pool.hpp"

namespace synth {

template <class M>
class BasicVoiceBank {
 public:
  using Pool = VoicePool<ModularVoice>;

  // A polyphonic bank over `voices`; each bookkeeping array of the pool
  // takes its size from `layout`.
  static BasicVoiceBank poly(const VoicePoolLayout& layout, std::vector<ModularVoice> voices) {
    return BasicVoiceBank(Form(std::in_place_index<0>, Pool::construct_from_layout(layout, std::move(voices))));
  }
  static BasicVoiceBank mono(std::unique_ptr<M> voice) {
    if (!voice) base::invariant_failure_abort("assertion failed: a monophonic bank has its voice");
    return BasicVoiceBank(Form(std::in_place_index<1>, std::move(voice)));
  }

  bool is_poly() const noexcept { return form_.index() == 0; }
  Pool* pool() noexcept { return std::get_if<0>(&form_); }
  const Pool* pool() const noexcept { return std::get_if<0>(&form_); }
  M* mono_voice() noexcept { return is_poly() ? nullptr : std::get<1>(form_).get(); }
  const M* mono_voice() const noexcept { return is_poly() ? nullptr : std::get<1>(form_).get(); }

  // The voices in index order: the pool's, or the one monophonic voice.
  std::span<ModularVoice> voices() noexcept {
    if (Pool* p = pool()) return p->voices();
    return std::span<ModularVoice>(&mono_voice()->voice(), 1);
  }
  std::span<const ModularVoice> voices() const noexcept {
    if (const Pool* p = pool()) return p->voices();
    return std::span<const ModularVoice>(&mono_voice()->voice(), 1);
  }

  // Notes.
  void note_on(std::uint8_t key, float detune_cents, float velocity) noexcept {
    if (Pool* p = pool()) return p->note_on(key, detune_cents, velocity);
    (void)mono_voice()->note_on(key, detune_cents, velocity);
  }
  void note_off(std::uint8_t key) noexcept {
    if (Pool* p = pool()) return p->note_off(key);
    (void)mono_voice()->note_off(key > 127 ? std::uint8_t{127} : key);
  }
  void set_hold(bool on) noexcept {
    if (Pool* p = pool()) return p->set_hold(on);
    mono_voice()->set_hold(on);
  }
  void release_all() noexcept {
    if (Pool* p = pool()) return p->release_all();
    mono_voice()->release_all();
  }
  void choke_all() noexcept {
    if (Pool* p = pool()) return p->choke_all();
    mono_voice()->choke_all();
  }

  // Identified notes, event kinds 0..6.
  bool identified_retrigger(const IdentifiedNoteOn& record) noexcept {
    if (Pool* p = pool()) return p->identified_retrigger(record);
    IdentifiedNoteOn plain = record;
    plain.expression = NoteExpression{};
    return mono_voice()->identified_note_on(plain);
  }
  bool release_identified(std::uint64_t note_id) noexcept { return release_identified_with(note_id, false, 0); }
  bool update_identified_expression(std::uint64_t note_id, const NoteExpression& expression) noexcept {
    if (Pool* p = pool()) return p->update_identified_expression(note_id, expression);
    return mono_voice()->update_identified_expression(note_id, expression);
  }
  // The monophonic voice starts the note, then takes `expression` as an
  // update at once.
  bool identified_note_on(const IdentifiedNoteOn& record, const NoteExpression& expression) noexcept {
    if (Pool* p = pool()) return p->identified_note_on(record, expression);
    M& m = *mono_voice();
    if (!m.identified_note_on(record)) return false;
    (void)m.update_identified_expression(record.note_id, expression);
    return true;
  }
  bool update_identified_note(std::uint64_t note_id, const NoteExpression& expression) noexcept {
    if (Pool* p = pool()) return p->update_identified_note(note_id, expression);
    return mono_voice()->update_identified_note(note_id, expression);
  }
  bool release_identified_with(std::uint64_t note_id, bool latch, std::uint8_t latch_key) noexcept {
    if (Pool* p = pool()) return p->release_identified(note_id, latch, latch_key);
    return mono_voice()->release(NoteRef::identified(note_id), 0.0f,
                                 latch ? std::optional<std::uint8_t>(latch_key) : std::nullopt);
  }
  void release_key(std::uint8_t latch_key) noexcept {
    if (Pool* p = pool()) return p->release_key(latch_key);
    mono_voice()->release_latch_key(latch_key);
  }
  bool is_identified_note_active(std::uint64_t note_id) const noexcept {
    if (const Pool* p = pool()) return p->is_identified_note_active(note_id).first;
    return mono_voice()->is_identified_note_active(note_id);
  }

  // Queries.
  std::uint64_t active_voices() const noexcept {
    if (const Pool* p = pool()) return p->active_voice_count();
    return mono_voice()->voice().sounding() ? 1 : 0;
  }
  // The monophonic form answers for a plain current note only.
  bool is_key_sounding(std::uint8_t key) const noexcept {
    if (const Pool* p = pool()) return p->is_key_sounding(key);
    const M& m = *mono_voice();
    const std::optional<std::uint8_t> current = m.current_plain_key();
    return current && *current == (key > 127 ? std::uint8_t{127} : key) && m.voice().sounding();
  }
  std::optional<VoiceProbe> probe_note(const VoiceQuery& query) const noexcept {
    if (const Pool* p = pool()) return p->probe_note(query);
    return mono_voice()->probe(query);
  }

  // Every sounding voice adds into both blocks.
  void render(std::span<float> left, std::span<float> right) noexcept {
    if (Pool* p = pool()) return p->render(left, right);
    mono_voice()->render(left, right);
  }
  // Every voice takes the instrument's transport at its internal rate.
  void sync_transport(const VoiceTransport& transport) noexcept {
    if (Pool* p = pool()) return modular_voices::set_clock(p->voices(), transport);
    mono_voice()->set_clock(transport);
  }

  // Voice `position` alone takes the transport, as `sync_transport` gives
  // it to every voice.
  void sync_voice_transport(std::size_t position, const VoiceTransport& transport) noexcept {
    if (Pool* p = pool()) return modular_voices::set_clock(p->voices().subspan(position, 1), transport);
    mono_voice()->set_clock(transport);
  }

  // Per-voice settings, to every voice in index order.
  void dispatch_control(const PerformanceSignals::Values& values) noexcept {
    for (ModularVoice& voice : voices()) voice.set_global_expression(values);
  }
  void set_tuning_offset(double semitones) noexcept {
    for (ModularVoice& voice : voices()) voice.set_tuning_offset(semitones);
  }
  void update_modular_voices(const ModularVoiceSettings& settings) noexcept {
    for (ModularVoice& voice : voices()) voice.set_voice_settings(settings);
  }
  void apply_control_update(std::size_t node, std::size_t control, ParameterValue value) noexcept {
    modular_voices::write_control(voices(), node, control, value);
  }
  void reset_modular_voices() noexcept {
    for (ModularVoice& voice : voices()) voice.reset();
  }

  // The per-voice part of a mapping, slot `slot`: each voice is checked
  // (against `backing`, the shared backing of the bank's resources), then
  // takes its record; false at the first voice that cannot take it, leaving
  // it and the voices after it untouched.
  bool apply_mapping_voice(PreparedMapping& mapping, std::size_t slot,
                           const dsp::SharedBacking<PoolHandleCell>* backing) noexcept {
    const std::span<ModularVoice> all = voices();
    if (mapping.voices_per_slot != all.size() || mapping.records.size() < (slot + 1) * all.size()) return false;
    for (std::size_t i = 0; i < all.size(); ++i) {
      MappingInstallRecord& record = mapping_record(mapping, slot, i);
      if (!all[i].preflight_mapping(mapping.old_program.get(), mapping.new_program.get(), record, mapping.nodes,
                                    mapping.nodes.size(), mapping.sample_rate, mapping.internal_rate, backing)) {
        return false;
      }
      MappingInstall::apply_targets(all[i], record, mapping.nodes, mapping.nodes.size());
    }
    return true;
  }

  // The bank's bookkeeping back to its state after construction; the
  // voices' own runtime state stays (`reset_modular_voices`).
  void reset() noexcept {
    if (Pool* p = pool()) return p->reset();
    mono_voice()->reset();
  }

  // Checkpoints and cold frame twins: both banks hold the same form.
  void checkpoint_copy(const BasicVoiceBank& checkpoint) noexcept {
    if (is_poly() != checkpoint.is_poly()) base::invariant_failure_abort("checkpoint bank modes must match");
    if (Pool* p = pool()) return p->copy_from_checkpoint(*checkpoint.pool());
    mono_voice()->copy_from_checkpoint(*checkpoint.mono_voice());
  }
  bool checkpoint_matches(const BasicVoiceBank& checkpoint) const noexcept {
    if (is_poly() != checkpoint.is_poly()) return false;
    if (const Pool* p = pool()) return p->checkpoint_matches(*checkpoint.pool());
    return mono_voice()->voice().matches_checkpoint(checkpoint.mono_voice()->voice());
  }
  // This bank's voices into `twin`'s, before an attempted frame: a sounding
  // voice in full, another only its transport, and that only in capture
  // mode. Answers one flag per voice (the first 64): captured in full.
  std::uint64_t capture_cold_twin(BasicVoiceBank& twin, bool capture_mode) const noexcept {
    return modular_voices::capture_frame_twin(voices(), cold_twin_voices(twin), capture_mode);
  }
  // `twin`'s voices, for a capture one voice at a time
  // (`modular_voices::capture_voice_twin`), with the checks of
  // `capture_cold_twin`: one form, one voice count.
  std::span<ModularVoice> cold_twin_voices(BasicVoiceBank& twin) const noexcept {
    check_cold_twin_form(twin);
    const std::span<ModularVoice> twins = twin.voices();
    if (twins.size() != voices().size()) base::invariant_failure_abort("assertion failed: cold frame voice counts");
    return twins;
  }
  // `twin`'s voices back into this bank's after a discarded frame, by the
  // flags and mode of the capture.
  void restore_cold_twin(const BasicVoiceBank& twin, std::uint64_t flags, bool capture_mode) noexcept {
    check_cold_twin_form(twin);
    modular_voices::restore_frame_twin(twin.voices(), voices(), flags, capture_mode);
  }

 private:
  // A cold frame twin has this bank's form.
  void check_cold_twin_form(const BasicVoiceBank& twin) const noexcept {
    if (is_poly() != twin.is_poly()) {
      base::invariant_failure_abort(
          "internal error: entered unreachable code: cold frame twins retain one bank topology");
    }
  }

  using Form = std::variant<Pool, std::unique_ptr<M>>;
  explicit BasicVoiceBank(Form form) : form_(std::move(form)) {}

  static MappingInstallRecord& mapping_record(PreparedMapping& mapping, std::size_t slot, std::size_t voice) noexcept {
    const std::size_t index = slot * static_cast<std::size_t>(mapping.voices_per_slot) + voice;
    if (index >= mapping.records.size()) base::invariant_failure_abort("preflighted mapping voice record");
    return mapping.records[index];
  }

  Form form_;
};

using VoiceBank = BasicVoiceBank<MonoModularVoice>;
// Built once, in src/modular/host/voice_bank.cpp.
extern template class BasicVoiceBank<MonoModularVoice>;

}  // namespace synth
