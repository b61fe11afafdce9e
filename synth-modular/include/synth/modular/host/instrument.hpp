#pragma once
// The modular instrument: plays a compiled modular patch behind the engine's
// instrument interface. All of its synthesis storage is planned when it is
// built (and, when admitted, reserved from a resource pool in one piece);
// parameter, macro and expression changes rewrite that storage in place, and
// nothing on the render path allocates.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>

#include "dsp/memory/resources.hpp"
#include "synth/errors/texts.hpp"
#include "synth/instruments/contract/instrument.hpp"
#include "synth/instruments/contract/records.hpp"
#include "synth/instruments/contract/render_fault.hpp"
#include "synth/instruments/contract/staged.hpp"
#include "synth/modular/control/instrument_parameters.hpp"
#include "synth/modular/host/mapping.hpp"
#include "synth/modular/laws/parameter.hpp"
#include "synth/modular/patch/patch.hpp"
#include "synth/modular/program/compiled_patch.hpp"
#include "synth/modular/provision/recipe.hpp"
#include "synth/modular/storage/voice.hpp"
#include "synth/phase_reconstruction/errors.hpp"
#include "synth/trigger_delay/clock/transport.hpp"
#include "synth/modular/host/voice_bank.hpp"

namespace synth {

struct StagedStorage;

// Frees a staged storage record; defined where the record is complete.
struct StagedStorageDelete {
  void operator()(StagedStorage* storage) const noexcept;
};

// What one render call of the instrument produced: complete (no failure) or
// the failure with its place, the frames rendered and the block's work
// tally. The block-by-block render always reports complete, its frame count
// and an empty tally.
struct RenderReport {
  std::optional<InstrumentRenderFault> failure;
  std::uint64_t frames = 0;
  RenderWorkCounters tally{};

  bool complete() const noexcept { return !failure.has_value(); }
};

// Everything a modular instrument holds. Kept as one plain record so that
// the code of the instrument's other parts (staged rendering, mapping
// installs, the probe) reaches it through `ModularInstrument::state`.
struct ModularInstrumentState {
  // The global expression, sanitized; zero at first.
  NoteExpression expression{};
  // The transport at the engine rate: frame 0, beat 0, tempo 120, advancing.
  VoiceTransport clock{};
  // The voice settings in force.
  VoiceSettings voice{};
  // The staged storage with its cold twin, once created.
  std::unique_ptr<StagedStorage, StagedStorageDelete> staged;
  // What is left of the instrument's reservation (none when built without a
  // pool), and the reservation taken for the staged storage.
  std::optional<dsp::ResourceReservation> live_reservation;
  std::optional<dsp::ResourceReservation> staged_reservation;
  // The pool the instrument was admitted against; none when built unlimited.
  std::optional<dsp::ResourcePool> pool;
  std::shared_ptr<const CompiledPatch> patch;
  // In the patch's mapping precision.
  MacroValues macros{ValuePrecision::Binary32};
  VoiceBank voices;
  // One column per node: the values as set, and after the macro routes and
  // the clamp of the control law.
  ParameterMatrix authored;
  ParameterMatrix effective;
  PreparedResources resources;
  std::optional<ControlMemory> memory;
  TuningControls tuning{};
  // The sanitized engine rate the storage was planned for.
  float sample_rate = 48000.0f;
  bool has_musical_clock = false;
  // Some node reads its phase through the moment law: the patch renders
  // frame by frame through the staged storage.
  bool staged_render = false;
  // The last render's report.
  RenderReport report{};
};

class ModularInstrument final : public InstrumentContract, public StagedBlockRender, public MappingOwner {
 public:
  // Plans the storage of `patch` at `sample_rate` for `voice_count` voices
  // and builds it without a reservation. A patch whose plan fails ends the
  // thread (a compiled patch always plans).
  static ModularInstrument build(std::shared_ptr<const CompiledPatch> patch, float sample_rate,
                                 std::uint64_t voice_count);
  // The same, for a compiled form that was not made here: a plan that
  // fails is refused as `Layout`.
  static std::expected<ModularInstrument, AdmissionError> try_build(std::shared_ptr<const CompiledPatch> patch,
                                                                    float sample_rate, std::uint64_t voice_count);
  // The same, reserving the recipe's whole size from `pool` first: a plan
  // that fails is `Layout`, a refused reservation the pool's error.
  // `checkpoint` asks for staged storage with a cold twin.
  static std::expected<ModularInstrument, AdmissionError> admit(std::shared_ptr<const CompiledPatch> patch,
                                                                float sample_rate, std::uint64_t voice_count,
                                                                const dsp::ResourcePool& pool, bool checkpoint);

  ModularInstrument(ModularInstrument&&) noexcept;
  ModularInstrument& operator=(ModularInstrument&&) noexcept;
  ~ModularInstrument() override;

  // Values. Each answers true when stored; a refusal changes nothing.
  bool set_parameter(const ParameterKey& key, ParameterValue value) noexcept;
  bool set_macro(std::uint32_t macro, MappingValue value) noexcept;
  // Recomputes one effective value and, when it changed, hands it to every
  // voice.
  void refresh_parameter(std::size_t node, std::size_t slot) noexcept;
  bool apply_parameters(const InstrumentParameters& record) noexcept;
  InstrumentParameters parameters() const noexcept;
  // One modular control update, by its kind.
  void apply_control(const ModularControl& control) noexcept;

  // The report of the last render call.
  const RenderReport& last_render_report() const noexcept { return state_.report; }

  ModularInstrumentState& state() noexcept { return state_; }
  const ModularInstrumentState& state() const noexcept { return state_; }

  // The instrument interface. Slot 0 is the instrument as a mapping
  // owner; slots 7 and 8 check and apply mapping installs
  // (src/modular/host/mapping.cpp). Slots 1 to 3 create the staged storage
  // and offer the instrument's staged renderer (src/modular/host/staging/).
  const MappingOwner* mapping_owner() const noexcept override;
  bool admit_staged_storage() noexcept override;
  std::expected<bool, AdmissionError> try_admit_staged_storage() noexcept override;
  StagedBlockRender* staged_block_render() noexcept override;
  std::expected<void, MappingContinuationError> preflight_mapping(
      const MappingContinuation& continuation) noexcept override;
  std::expected<void, MappingContinuationError> apply_mapping(const MappingContinuation& continuation) noexcept override;
  std::expected<void, ProbeError> probe(const ProbeRequest& request, CompactProbeRecord& result) const noexcept override;
  std::expected<void, ProbeError> probe_full(const ProbeRequest& request, ProbeRecord& record) const noexcept override;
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
  // A control of kind 0 that carries a modular control update applies it;
  // other controls are ignored.
  void apply_control(const InstrumentControl& control) noexcept override;
  void render(std::span<float> left, std::span<float> right) noexcept override;
  void set_transport(const VoiceTransport& transport) noexcept override;
  bool is_silent() const noexcept override;
  std::uint64_t active_voice_count() const noexcept override;
  bool is_key_sounding(std::uint8_t key) const noexcept override;
  bool reuses_sounding_key() const noexcept override;
  void reset() noexcept override;

  // The staged renderer; each operation needs the staged storage.
  void begin_block(const VoiceTransport& clock, std::uint32_t frames) noexcept override;
  StagedFrameResult attempt_frame() noexcept override;
  void commit_frame() noexcept override;
  void discard_frame() noexcept override;
  StagedFrames rendered_frames() const noexcept override;

 private:
  explicit ModularInstrument(ModularInstrumentState state) noexcept;
  // Assembly from a planned recipe, with the whole reservation when
  // admitted.
  static ModularInstrument assemble(const StorageRecipe& recipe, const dsp::ResourcePool* pool,
                                    std::optional<dsp::ResourceReservation> reservation);
  bool is_polyphonic() const noexcept { return state_.voices.is_poly(); }
  void hand_voice_settings() noexcept;

  ModularInstrumentState state_;
};

}  // namespace synth
