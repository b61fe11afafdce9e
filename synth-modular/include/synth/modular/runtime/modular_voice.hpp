#pragma once
// One voice of the modular instrument: the node records of one compiled
// patch, its signal storage and input scratch, the performance signals, the
// voice envelope, the pitch state with the optional glide, a transport
// clock, the optional binary64 carrier and history buffer, and the output
// return. Everything is allocated when the voice is built; notes, control
// writes and renders allocate nothing.
#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "fx/smoother.hpp"
#include "synth/instruments/contract/records.hpp"
#include "synth/modular/laws/envelope.hpp"
#include "synth/modular/laws/glide.hpp"
#include "synth/modular/performance/signals.hpp"
#include "synth/modular/program/compiled_patch.hpp"
#include "synth/modular/program/inputs.hpp"
#include "synth/modular/runtime/dispatch/node_runtime.hpp"
#include "synth/modular/runtime/graph_return.hpp"
#include "synth/modular/runtime/mapping_install.hpp"
#include "synth/modular/runtime/pitch_delivery.hpp"
#include "synth/modular/runtime/structure_stamp.hpp"
#include "synth/modular/runtime/wide_carrier.hpp"
#include "synth/modular/runtime/wide_epoch.hpp"
#include "synth/modular/storage/voice.hpp"
#include "synth/trigger_delay/clock/transport.hpp"

namespace synth {

// The voice envelope and the two gains as the host last gave them.
struct ModularVoiceSettings {
  AdsrSettings envelope{};
  float velocity_amount = 1.0f;
  float voice_gain = 0.5f;

  friend constexpr bool operator==(const ModularVoiceSettings&, const ModularVoiceSettings&) = default;
};

// A note as the voice bank hands it to a voice.
struct ModularNote {
  std::uint8_t key = 69;
  float bend_cents = 0.0f;
  float velocity = 0.0f;
  // The note's own expression values, when it has any.
  std::optional<PerformanceSignals::Values> expression;
};

// The flags of `ModularVoice::start_note`.
namespace note_start_flags {
inline constexpr std::uint32_t kLegato = 1u << 0;
inline constexpr std::uint32_t kGlideLegato = 1u << 8;
inline constexpr std::uint32_t kKeepVelocity = 1u << 16;
}  // namespace note_start_flags

// A probed signal or control: the value in binary64, whether it came from
// binary64 storage, and the binary32 value of a control that has one.
struct ObservedValue {
  double value = 0.0;
  bool binary64 = false;
  std::optional<float> binary32;

  friend constexpr bool operator==(const ObservedValue&, const ObservedValue&) = default;
};

// A binary32 one-pole smoother that steps plainly.
struct VoiceSmoother {
  float current = 0.0f;
  float target = 0.0f;
  float coefficient = 1.0f;

  float step() noexcept {
    current = current + (target - current) * coefficient;
    return current;
  }
};

// A frame of the checked render: whether the voice was sounding (and the
// frame written).
struct FrameRendered {
  bool sounding = false;
};

// The node whose kernel failed, its fault, and the sub-step (0..3).
struct FrameFault {
  NodeId node = 0;
  InstrumentRenderFault fault;
  std::uint8_t substep = 0;
};

using FrameResult = std::expected<FrameRendered, FrameFault>;

class ModularVoice {
 public:
  // Builds voice `voice` of `voice_count` for `program` at the engine rate
  // (allocates; the preparing thread). The plan must have been built for
  // the program at the resources' internal rate.
  static ModularVoice create(std::shared_ptr<const CompiledPatch> program, float sample_rate, std::uint64_t voice,
                             std::uint64_t voice_count, const PreparedResources& resources,
                             const VoiceStoragePlan& plan);
  // As above, with the overlay kernels chosen for `cpu` instead of this
  // machine's features (a narrower set picks the scalar kernels).
  static ModularVoice create(std::shared_ptr<const CompiledPatch> program, float sample_rate, std::uint64_t voice,
                             std::uint64_t voice_count, const PreparedResources& resources,
                             const VoiceStoragePlan& plan, const base::CpuFeatures& cpu);

  // What building a voice allocates besides the plan's node storage and
  // buffers: the voice's node list and a list of node indices as long, one
  // scratch of initial control values and the output return's blocks (the
  // legacy return's two decimation kernels, or the filtered return's gain
  // delay).
  static dsp::StorageSize record_storage(const CompiledPatch& program, const PreparedResources& resources);

  ModularVoice(ModularVoice&&) noexcept;
  ModularVoice& operator=(ModularVoice&&) noexcept;
  ~ModularVoice();

  // Setters of the host; non-finite values leave the previous targets.
  void set_voice_settings(const ModularVoiceSettings& settings) noexcept;
  void set_global_expression(const PerformanceSignals::Values& values) noexcept;
  void set_note_expression(const PerformanceSignals::Values& values) noexcept;
  void set_note_expression_layer(const PerformanceSignals::Values& values, bool jump) noexcept;
  // A law that fails validation changes nothing.
  void set_glide_law(const GlideLaw& law) noexcept;
  // The master tuning offset in semitones the voice glides to over 5 ms.
  void set_tuning_offset(double semitones) noexcept;

  // One control of one node takes `value`, clamped to the control's range
  // at the voice's sample rate, as its target and is marked moving (a value
  // that is not finite changes nothing); an envelope node reconfigures at
  // once from its first four targets when one of them is written.
  void write_control(std::size_t node, std::size_t control, ParameterValue value) noexcept;

  // A full start, or with `note_start_flags::kLegato` a legato one.
  void start_note(const ModularNote& note, std::uint32_t flags) noexcept;
  void note_on(std::uint8_t key, float bend_cents, float velocity) noexcept;
  void note_on_identified(const ModularNote& note) noexcept;
  // A note start in a wide voice's pitch delivery: the frequency is 440
  // unless finite in [1e-6, 1e6], the detune clamped to [-96, 96] (0 when
  // not finite), the pitch min(key, 127) + detune. A glide glides from the
  // pitch sounding now (mid-glide included) to the new one once a note has
  // started, when the law is on and the note overlaps or the glide applies
  // to every note; otherwise it starts at the new pitch.
  static void apply_master_tuning(PitchDelivery& delivery, std::uint8_t key, double frequency, double detune,
                                  bool overlap) noexcept;
  // What the voice bank does on a key release and on a choke.
  void release() noexcept;
  void choke() noexcept;

  // The voice falls silent and every node returns to rest.
  void reset() noexcept;
  // The full note start shared by the note starts.
  void restart_note(std::uint8_t key, float bend_cents, float velocity,
                    const std::optional<PerformanceSignals::Values>& expression) noexcept;

  // Adds min(left, right) frames into both buffers.
  void render_block(std::span<float> left, std::span<float> right) noexcept;
  // The block kernel of one topology and timing.
  template <bool Mono, bool Timed>
  void render_ordinary(std::span<float> left, std::span<float> right) noexcept;

  // One output frame of any graph, checked sources included, written (not
  // added) to the two places. A node's fault ends the frame: the places keep
  // their contents, what ran before the fault stays advanced and the output
  // stage does not run. `work` receives the checked sources' work.
  FrameResult render_checked_frame(float& left, float& right, RenderWorkCounters* work = nullptr) noexcept;

  // Whether this voice can take `record` of a mapping prepared against
  // `old_program` for `new_program`: it runs the old program, the record
  // belongs to the new one, it holds `backing` (both none, or the same
  // block), rates and node counts agree, the list has `expected` entries,
  // and each listed node's current overlay fits the old plan while the
  // record's fits the new one.
  bool preflight_mapping(const CompiledPatch* old_program, const CompiledPatch* new_program,
                         const MappingInstallRecord& record, std::span<const std::uint32_t> nodes, std::size_t expected,
                         float sample_rate, float internal_rate,
                         const dsp::SharedBacking<PoolHandleCell>* backing) const noexcept;
  // Whether the voice holds `backing`: both none, or the same block.
  bool holds_backing(const dsp::SharedBacking<PoolHandleCell>* backing) const noexcept;

  // The voice as the voice pool drives it: sounding, held (gate open and not
  // choked), plain and identified starts, the three per-note expression
  // paths, block render, and the checkpoint copy and match.
  bool sounding() const noexcept { return is_sounding(); }
  bool held() const noexcept { return is_sounding() && gate_ && !fading_; }
  void start(std::uint8_t key, float detune_cents, float velocity) noexcept { note_on(key, detune_cents, velocity); }
  void start_identified(const IdentifiedNoteOn& record) noexcept;
  void set_expression_at_once(const NoteExpression& expression) noexcept;
  void update_expression(const NoteExpression& expression) noexcept;
  void update_expression_smoothed(const NoteExpression& expression) noexcept;
  void render(std::span<float> left, std::span<float> right) noexcept { render_block(left, right); }
  // Copies the whole voice from `twin` (its node records and its own
  // state); false, copying nothing, when the twin's binding differs.
  bool copy_from_checkpoint(const ModularVoice& twin) noexcept;
  // Both voices run the same compiled program at the same engine and
  // internal rates.
  bool matches_checkpoint(const ModularVoice& twin) const noexcept;

  ObservedValue probe_signal(std::size_t node, std::size_t output) const noexcept;
  ObservedValue probe_control(std::size_t node, std::size_t control) const noexcept;
  bool is_sounding() const noexcept;

  // Read access for the host, the binary64 step and tests.
  const CompiledPatch& program() const noexcept { return *program_; }
  const std::shared_ptr<const CompiledPatch>& shared_program() const noexcept { return program_; }
  // The node records, read-only: their structure is what the checkpoint
  // copy's proof of a pair rests on.
  std::span<const NodeRuntime> nodes() const noexcept { return nodes_; }
  // The node records for a change in place. The voice takes a new structure
  // stamp, so a checkpoint pair proved before checks its records again;
  // hold the span only for the change.
  std::span<NodeRuntime> edit_nodes() noexcept {
    structure_.renew();
    return nodes_;
  }
  std::span<float> signals() noexcept { return signals_; }
  std::span<const float> signals() const noexcept { return signals_; }
  std::span<float> input_scratch() noexcept { return scratch_; }
  PortCarry& port_carry() noexcept { return port_carry_; }
  const PortCarry& port_carry() const noexcept { return port_carry_; }
  TimingState* timing() noexcept { return timing_ ? &*timing_ : nullptr; }
  const TimingState* timing() const noexcept { return timing_ ? &*timing_ : nullptr; }
  Binary64Carrier* wide_carrier() noexcept { return carrier_ ? &*carrier_ : nullptr; }
  const Binary64Carrier* wide_carrier() const noexcept { return carrier_ ? &*carrier_ : nullptr; }
  MonoGlide* glide() noexcept { return glide_ ? &*glide_ : nullptr; }
  // The view of this voice that the binary64 graph step reads and advances.
  WideGraphVoice wide_view() noexcept;
  GraphReturn& output_return() noexcept { return output_; }
  const GraphReturn& output_return() const noexcept { return output_; }
  VoiceEnvelope& envelope() noexcept { return envelope_; }
  const VoiceEnvelope& envelope() const noexcept { return envelope_; }
  PerformanceSignals& performance() noexcept { return performance_; }
  VoiceTransport& transport() noexcept { return transport_; }
  const VoiceTransport& transport() const noexcept { return transport_; }
  fx::OnePoleSmoother& tuning_smoother() noexcept { return tuning_; }
  const fx::OnePoleSmoother& tuning_smoother() const noexcept { return tuning_; }
  double tuning_offset() const noexcept { return tuning_offset_; }
  bool tuning_offset_active() const noexcept { return tuning_active_; }
  void set_tuning_offset_active(bool active) noexcept { tuning_active_ = active; }
  const ModularVoiceSettings& settings() const noexcept { return settings_; }
  const VoiceSmoother& voice_gain_smoother() const noexcept { return gain_smoother_; }
  const VoiceSmoother& velocity_amount_smoother() const noexcept { return velocity_smoother_; }

  float sample_rate() const noexcept { return sample_rate_; }
  float internal_rate() const noexcept { return internal_rate_; }
  std::uint64_t voice_index() const noexcept { return voice_; }
  std::uint64_t start_count() const noexcept { return start_count_; }
  bool start_count_exact() const noexcept { return start_count_exact_; }
  float note_pitch() const noexcept { return note_pitch_; }
  double key_frequency() const noexcept { return key_frequency_; }
  double bend() const noexcept { return bend_; }
  float velocity() const noexcept { return velocity_; }
  bool gate() const noexcept { return gate_; }
  bool fading() const noexcept { return fading_; }
  float fade_gain() const noexcept { return fade_gain_; }
  float fade_factor() const noexcept { return fade_factor_; }
  // The per-frame factor of the choke fade (tests set it directly).
  void set_fade_factor(float factor) noexcept { fade_factor_ = factor; }
  bool rendered() const noexcept { return rendered_; }
  void clear_rendered() noexcept { rendered_ = false; }
  bool has_tempo_node() const noexcept { return has_tempo_node_; }
  // The output node's left slot (the right one follows it).
  std::uint32_t output_slot() const noexcept { return output_left_; }

 private:
  friend struct MappingInstall;
  friend struct NodeStates;
  ModularVoice(GraphReturn output, VoiceEnvelope envelope, PerformanceSignals performance) noexcept;

  // The gain of one output frame (advances both gain smoothers and the
  // envelope) and the return, fade and mix of the frame.
  float frame_gain() noexcept;
  void finish_frame(std::span<const float> left_sub, std::span<const float> right_sub, float& left,
                    float& right) noexcept;
  template <bool Mono, bool Timed, bool Checked>
  WideStepResult substep(RenderWorkCounters* work) noexcept;
  template <bool Mono, bool Timed>
  FrameResult checked_frame(float& left, float& right, RenderWorkCounters* work) noexcept;
  // The binary32 frequency of one sub-step.
  float mono_frequency(float signal0) noexcept;
  float poly_frequency(float signal0) noexcept;
  float equal_tempered(float pitch) noexcept;
  float offset_frequency(double reference, double semitones) noexcept;
  void record(TimingState& timing, std::span<const SignalHistory> pairs) noexcept;
  void count_start() noexcept;
  void set_pitch(std::uint8_t key, float bend_cents) noexcept;

  std::shared_ptr<const CompiledPatch> program_;
  // A counted reference to the shared backing of the prepared resources
  // the voice was built with (none for resources without one).
  std::optional<dsp::SharedBacking<PoolHandleCell>> backing_;
  // Names the structure of this voice's records; the structures of this
  // voice and of a twin when a checkpoint copy between the two last checked
  // them against each other (0 before any).
  StructureStamp structure_;
  std::uint64_t proved_own_ = 0;
  std::uint64_t proved_twin_ = 0;
  // With that proof, the records that hold changing parts outside the
  // block (an overlay, or a node state kept in the record or boxed; room
  // for every record is reserved when the voice is built), and which of the
  // carrier, the timing history and the glide the two voices have.
  std::vector<std::uint32_t> apart_;
  std::uint8_t proved_parts_ = 0;
  std::uint64_t voice_ = 0;
  float sample_rate_ = 48000.0f;
  float internal_rate_ = 48000.0f;
  std::uint32_t output_left_ = 0;
  std::uint32_t output_right_ = 1;
  std::uint8_t sub_steps_ = 1;
  bool has_tempo_node_ = false;

  // Every node's changing arrays, node after node (see blocks/voice_block.hpp).
  VoiceBlock block_;
  std::vector<NodeRuntime> nodes_;
  std::vector<float> signals_;
  std::vector<float> scratch_;
  PortCarry port_carry_;

  // The output return: its frame fields at its start, the law's index at
  // its end, next to the fields below.
  GraphReturn output_;

  // The voice's own changing fields, side by side: the checkpoint copy
  // takes them all.
  VoiceEnvelope envelope_;
  VoiceTransport transport_{};
  PerformanceSignals performance_;
  std::uint64_t start_count_ = 0;
  // The binary32 equal-temperament cache and the offset frequency cache;
  // NaN keys make the first use recompute.
  std::uint64_t cache_reference_bits_ = 0x7FF8000000000000ull;
  std::uint64_t cache_offset_bits_ = 0x7FF8000000000000ull;
  std::uint32_t et_pitch_bits_ = 0x7FC00000u;
  float et_frequency_ = 440.0f;
  float cache_frequency_ = 440.0f;
  fx::OnePoleSmoother tuning_{};
  double tuning_offset_ = 0.0;
  double key_frequency_ = 440.0;
  double bend_ = 0.0;
  ModularVoiceSettings settings_{};
  VoiceSmoother gain_smoother_{};
  VoiceSmoother velocity_smoother_{};
  float note_pitch_ = 69.0f;
  float velocity_ = 0.0f;
  float fade_gain_ = 1.0f;
  float fade_factor_ = 1.0f;
  bool start_count_exact_ = true;
  bool rendered_ = false;
  bool tuning_active_ = false;
  bool gate_ = false;
  bool fading_ = false;

  // The parts only some patches have.
  std::optional<TimingState> timing_;
  std::optional<Binary64Carrier> carrier_;
  std::optional<MonoGlide> glide_;
};

extern template void ModularVoice::render_ordinary<false, false>(std::span<float>, std::span<float>) noexcept;
extern template void ModularVoice::render_ordinary<true, false>(std::span<float>, std::span<float>) noexcept;
extern template void ModularVoice::render_ordinary<false, true>(std::span<float>, std::span<float>) noexcept;
extern template void ModularVoice::render_ordinary<true, true>(std::span<float>, std::span<float>) noexcept;

}  // namespace synth
