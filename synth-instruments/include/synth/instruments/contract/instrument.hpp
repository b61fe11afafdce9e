#pragma once
// The interface through which the engine drives every instrument: thirty
// operations, declared in slot order (0..29). Operations that not every
// instrument takes part in have their shared default here, so a model
// overrides only what it implements. Everything runs on the thread that
// renders audio and never allocates, blocks or locks.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>

#include "synth/errors/texts.hpp"
#include "synth/instruments/hold/deferred_releases.hpp"
#include "synth/instruments/contract/mapping_error.hpp"
#include "synth/instruments/contract/records.hpp"

namespace synth {

struct VoiceTransport;

// Records that only the modular instrument produces or consumes; they are
// defined with it and cross this interface by reference.
struct MappingOwner;
struct MappingContinuation;
struct ProbeRequest;
struct ProbeRecord;
struct CompactProbeRecord;
class StagedBlockRender;

class InstrumentContract : public IdentifiedNoteQueries {
 public:
  virtual ~InstrumentContract() = default;

  // 0: the instrument as a mapping target; null when it is none.
  virtual const MappingOwner* mapping_owner() const noexcept;
  // 1: true when the instrument renders through staged storage and that
  // storage is now admitted.
  virtual bool admit_staged_storage() noexcept;
  // 2: as slot 1, or the admission error of the staged storage.
  virtual std::expected<bool, AdmissionError> try_admit_staged_storage() noexcept;
  // 3: the staged renderer once staged storage exists; null before.
  virtual StagedBlockRender* staged_block_render() noexcept;
  // 4: fills `result` with the compact observation, or answers a probe error.
  virtual std::expected<void, ProbeError> probe(const ProbeRequest& request, CompactProbeRecord& result) const noexcept;
  // 5: fills `record` with the full observation, or answers a probe error.
  virtual std::expected<void, ProbeError> probe_full(const ProbeRequest& request, ProbeRecord& record) const noexcept;
  // 6: the per-voice work model.
  virtual std::optional<GraphWork> graph_work_model() const noexcept;
  // 7: checks that the continuation can be installed; changes nothing.
  virtual std::expected<void, MappingContinuationError> preflight_mapping(
      const MappingContinuation& continuation) noexcept;
  // 8: the check of slot 7, then the install.
  virtual std::expected<void, MappingContinuationError> apply_mapping(const MappingContinuation& continuation) noexcept;
  // 9
  virtual bool supports_mpe() const noexcept;
  // 10: true when accepted.
  virtual bool apply_global_expression(const NoteExpression& expression) noexcept;
  // 11
  bool supports_identified_notes() const noexcept override;
  // 12: true when accepted.
  virtual bool handle_identified_event(const IdentifiedNoteEvent& event) noexcept;
  // 13
  bool is_identified_note_active(std::uint64_t note_id) const noexcept override;
  // 14: output latency in samples.
  virtual float latency_samples() const noexcept;
  // 15: a velocity byte of 0 (see velocity_byte) is a release of the key.
  virtual void note_on(std::uint8_t key, float detune_cents, float velocity) noexcept = 0;
  // 16: releases the key's note, or marks it released under hold.
  virtual void note_off(std::uint8_t key) noexcept = 0;
  // 17: on makes later releases wait; off releases what waited.
  virtual void set_hold(bool on) noexcept;
  // 18: true when the instrument implements hold itself.
  virtual bool handles_hold() const noexcept;
  // 19: true when the next note start takes no additional voice.
  virtual bool reuses_voice_for_note_on() const noexcept;
  // 20: releases every note and clears hold.
  virtual void all_notes_off() noexcept = 0;
  // 21: chokes every note within a few milliseconds and clears hold.
  virtual void all_sound_off() noexcept = 0;
  // 22: applies settings of the instrument's own kind; others are ignored.
  virtual void apply_control(const InstrumentControl& control) noexcept = 0;
  // 23: ADDS min(left.size(), right.size()) frames of output to the buffers.
  virtual void render(std::span<float> left, std::span<float> right) noexcept = 0;
  // 24: the transport that applies to the frames rendered next.
  virtual void set_transport(const VoiceTransport& transport) noexcept;
  // 25: true when a render would add nothing.
  virtual bool is_silent() const noexcept = 0;
  // 26: voices now producing sound.
  virtual std::uint64_t active_voice_count() const noexcept = 0;
  // 27
  virtual bool is_key_sounding(std::uint8_t key) const noexcept = 0;
  // 28: true when a start on a sounding key reuses that key's voice.
  virtual bool reuses_sounding_key() const noexcept;
  // 29: back to the freshly built state with the current settings.
  virtual void reset() noexcept = 0;

 protected:
  InstrumentContract() = default;
  InstrumentContract(const InstrumentContract&) = default;
  InstrumentContract& operator=(const InstrumentContract&) = default;
};

}  // namespace synth
