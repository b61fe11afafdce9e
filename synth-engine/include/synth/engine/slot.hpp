#pragma once
// The engine's short-lived view of one track's instrument. Every operation
// goes to the instrument, except that a note-on needing a new voice is first
// held against the engine's voice limit and the graph-work budget; a note-on
// that fails either is dropped and counted. The slot owns nothing and lives
// for one command or one sequencer step.
#include <cstdint>
#include <limits>

#include "synth/instruments/contract/graph_work.hpp"
#include "synth/instruments/contract/instrument.hpp"

namespace synth {

class EngineInstrumentSlot final : public InstrumentContract {
 public:
  EngineInstrumentSlot(const VoiceWorkAdmission& admission, InstrumentContract& instrument,
                       std::uint64_t voices_elsewhere, std::uint64_t voice_limit) noexcept
      : admission_(admission), instrument_(instrument), voices_elsewhere_(voices_elsewhere), voice_limit_(voice_limit) {}

  // The view that releases held keys when the sequencer wraps its loop: no
  // limit and no budget, so it never refuses.
  static EngineInstrumentSlot loop_wrap_view(InstrumentContract& instrument) noexcept {
    return EngineInstrumentSlot(VoiceWorkAdmission{}, instrument, 0, std::numeric_limits<std::uint64_t>::max());
  }

  // True when one more voice of the instrument fits the budget; a refusal
  // counts in both counters.
  bool admit_voice_work() noexcept;

  std::uint32_t refused_notes() const noexcept { return refused_notes_; }
  std::uint32_t refused_by_budget() const noexcept { return refused_by_budget_; }

  const MappingOwner* mapping_owner() const noexcept override;
  std::optional<GraphWork> graph_work_model() const noexcept override;
  bool supports_mpe() const noexcept override;
  bool apply_global_expression(const NoteExpression& expression) noexcept override;
  bool supports_identified_notes() const noexcept override;
  bool handle_identified_event(const IdentifiedNoteEvent& event) noexcept override;
  bool is_identified_note_active(std::uint64_t note_id) const noexcept override;
  float latency_samples() const noexcept override;
  void note_on(std::uint8_t key, float detune_cents, float velocity) noexcept override;
  void note_off(std::uint8_t key) noexcept override;
  void set_hold(bool on) noexcept override;
  bool handles_hold() const noexcept override;
  bool reuses_voice_for_note_on() const noexcept override;
  void all_notes_off() noexcept override;
  void all_sound_off() noexcept override;
  void apply_control(const InstrumentControl& control) noexcept override;
  void render(std::span<float> left, std::span<float> right) noexcept override;
  // The engine sets the transport on the instrument itself; through a slot
  // it does nothing.
  void set_transport(const VoiceTransport& transport) noexcept override;
  bool is_silent() const noexcept override;
  std::uint64_t active_voice_count() const noexcept override;
  bool is_key_sounding(std::uint8_t key) const noexcept override;
  bool reuses_sounding_key() const noexcept override;
  void reset() noexcept override;

 private:
  // The voice limit, then the work budget; false (and counted) when refused.
  bool admit_new_voice() noexcept;

  VoiceWorkAdmission admission_;
  InstrumentContract& instrument_;
  std::uint64_t voices_elsewhere_;
  std::uint64_t voice_limit_;
  std::uint32_t refused_notes_ = 0;
  std::uint32_t refused_by_budget_ = 0;
};

}  // namespace synth
