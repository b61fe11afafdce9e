#pragma once
// The compiled modular patch that every voice of an instrument shares: one
// row per node (ports and cables, outputs, modulation plan, laws and
// kind-specific compiled data), the evaluation order, the output node, the
// transport binding of delayed cables, and the voice-wide settings.
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "synth/modular/laws/glide.hpp"
#include "synth/modular/laws/law_names.hpp"
#include "synth/modular/laws/parameter.hpp"
#include "synth/errors/texts.hpp"
#include "synth/instruments/contract/records.hpp"
#include "synth/modular/patch/identities.hpp"
#include "synth/modular/patch/source_transport.hpp"
#include "synth/modular/patch/voice_mode.hpp"
#include "synth/modular/kinds/node_kind.hpp"
#include "synth/modular/settings.hpp"
#include "synth/instruments/voice/adsr.hpp"

namespace synth {

class WavetableBank;
class WavetableTemplate;
struct PreparedSpectrum;
struct PatchSample;
struct PreparedPatchSample;
struct ModularPatch;
struct ModularPatchError;

// What an unconnected input port reads.
enum class PortDefaultKind : std::uint8_t { Zero = 0, Frequency = 1, Gate = 2, One = 3, Input = 4 };

struct PortDefault {
  PortDefaultKind kind = PortDefaultKind::Zero;
  // For `Input`: the other input of the same node whose value is taken.
  std::uint8_t input = 0;

  friend constexpr bool operator==(const PortDefault&, const PortDefault&) = default;
};

// One cable into a port: gain x signal[source_slot] + offset, read
// `delay` samples late through the history (whose slots for the source
// start at `history_base`) when the delay is not 0.
struct CompiledCable {
  std::uint32_t source_slot = 0;
  MappingValue gain = MappingValue::binary32(1.0f);
  MappingValue offset = MappingValue::binary32(0.0f);
  std::uint32_t delay = 0;
  std::uint32_t history_base = 0;
};

// One input port: its run of cables in the node's cable list, and the
// default it takes when it has none. `gate_delay` delays the voice gate
// that an unconnected gate port reads (through the gate history).
struct CompiledPort {
  std::uint32_t first_cable = 0;
  std::uint32_t cable_count = 0;
  PortDefault default_value{};
  std::uint32_t gate_delay = 0;
};

// Whether `ports` has a port `port` with at least one cable.
inline bool cabled(std::span<const CompiledPort> ports, std::size_t port) noexcept {
  return port < ports.size() && ports[port].cable_count != 0;
}

// A node's input ports with the cables they index.
struct InputPorts {
  std::span<const CompiledPort> ports;
  std::span<const CompiledCable> cables;

  std::span<const CompiledCable> cables_of(std::size_t port) const noexcept {
    return cables.subspan(ports[port].first_cable, ports[port].cable_count);
  }
};

// One term of a modulation expression: scale x signal[source] + offset.
struct ModulationTerm {
  MappingValue scale = MappingValue::binary32(1.0f);
  MappingValue offset = MappingValue::binary32(0.0f);
  std::uint32_t source = 0;
};

// An expression is a run of terms in the plan's term list.
struct ModulationExpression {
  std::uint32_t first_term = 0;
  std::uint32_t term_count = 0;
};

// A run of consecutive modulated controls; its members' expressions are
// `length` entries of the plan's dense member list from `first_member`.
struct DenseModulationGroup {
  std::uint32_t first_control = 0;
  std::uint32_t length = 0;
  std::uint32_t first_member = 0;
};

// The modulations of one node, shared by all voices. A plan with dense
// groups uses them; otherwise its direct targets. The target order
// (direct targets, or the members of the groups in order) fixes the order
// of the overlay's bases and bounds.
struct ModulationPlan {
  std::vector<ModulationTarget> direct;
  std::vector<DenseModulationGroup> dense;
  std::vector<ModulationTarget> dense_members;
  std::vector<ModulationExpression> expressions;
  std::vector<ModulationTerm> terms;
  // Binary64 controls take the double-double sum.
  bool double_double = false;

  bool uses_dense() const noexcept { return !dense.empty(); }
  // The targets in target order.
  std::span<const ModulationTarget> targets() const noexcept {
    return uses_dense() ? std::span<const ModulationTarget>(dense_members) : std::span<const ModulationTarget>(direct);
  }
  std::size_t target_count() const noexcept { return targets().size(); }
  std::span<const ModulationTerm> terms_of(const ModulationExpression& e) const noexcept {
    return std::span<const ModulationTerm>(terms).subspan(e.first_term, e.term_count);
  }
};

// The laws a node carries from its patch.
struct NodeLaws {
  PhaseSourceLaw phase_source = PhaseSourceLaw::LegacyPoint;
  AccuracyLaw lfo_phase = AccuracyLaw::LegacyF32;
  AccuracyLaw envelope = AccuracyLaw::LegacyF32;
  // The oscillator variant 0..3 from its phase, tuning and precision laws.
  std::uint8_t oscillator_variant = 0;
  NumericPrecision filter_numerics = NumericPrecision::Original;
  NumericPrecision function_numerics = NumericPrecision::Original;
  NumericPrecision fm_numerics = NumericPrecision::Original;
  // 1 for the cubic source-sync filter, 0 for the triangle one.
  std::uint8_t sync_law = 0;
  // `musical_clock`: 1 when its sine and cosine outputs are computed.
  std::uint8_t musical_clock_quadrature = 1;
};

// The grain source of a granular node: its sample, its grain capacity and
// the grain-window slot of the prepared resources its voices read their
// birth bound table from (its own node position; none reads no table). The
// slot holds a window only when the storage recipe gave the node one.
struct GranularPayload {
  std::uint32_t sample = 0;
  std::uint8_t grains = 0;
  std::optional<std::uint32_t> birth_bound_table;
};

struct CompiledNode {
  NodeId identity = 0;
  NodeKind kind{};
  // The nonzero origin of the node's random streams.
  std::uint32_t stochastic_identity = 0;
  NodeLaws laws{};
  // The node runs on binary64 signals where its kind allows.
  bool wide_signals = false;

  std::vector<CompiledPort> ports;
  std::vector<CompiledCable> cables;
  std::uint32_t input_count = 0;
  // The node's outputs are signals[output_offset .. output_offset + output_count).
  std::uint32_t output_offset = 0;
  std::uint32_t output_count = 0;
  // The node's outputs that delayed cables read: patch.histories[first_history
  // .. first_history + history_count).
  std::uint32_t first_history = 0;
  std::uint32_t history_count = 0;

  // Base slots of the modulation overlay (one per target) and the plan.
  std::uint32_t modulation_bases = 0;
  ModulationPlan modulation;
  // The step sequencer's clock input is cabled.
  bool clock_input = false;

  // The authored values in catalogue order, in the patch's target
  // precision.
  ParameterValues parameters;

  // Kind-specific compiled data.
  std::uint32_t wavetable_bank = 0;
  std::uint32_t spectrum = 0;
  std::uint8_t interpolation = 0;
  std::uint32_t sample = 0;
  std::optional<GranularPayload> granular;

  InputPorts input_ports() const noexcept { return {ports, cables}; }
};

// The number of internal phase ticks in one graph run (sub-step).
inline constexpr double kPhaseTicksPerSubStep = 32.0;

// The history of delayed cables and the voice gate: `kind` 1 binds a gate
// history at `gate_slot`; every history slot holds `capacity` samples
// (a power of two) and the buffer `history_length` values. `latency` is
// the delay the transport adds to the instrument's output, in internal
// phase ticks (32 to a graph run).
struct TransportBinding {
  std::uint8_t kind = 0;
  std::uint32_t gate_slot = 0;
  std::uint32_t capacity = 0;
  std::uint32_t history_length = 0;
  InternalPhaseTicks latency{};
};

struct SignalHistory {
  std::uint32_t signal_slot = 0;
  std::uint32_t history_offset = 0;
};

struct MasterTuning {
  bool override_reference = false;
  double reference_hz = 440.0;
  float transpose_semitones = 0.0f;
  float fine_cents = 0.0f;
};

struct MonophonicConfig {
  GlideLaw glide{};
  GlideApplication glide_application = GlideApplication::Always;

  // The configuration the voice's glide reads: the law and where it
  // applies; the other fields keep their defaults.
  MonoConfig config() const noexcept {
    MonoConfig c;
    c.glide = glide;
    c.glide_application = glide_application;
    return c;
  }
};

// A macro route resolved to a node position and parameter slot.
struct CompiledMacroRoute {
  MappingValue depth = MappingValue::binary32(0.0f);
  std::uint64_t node_index = 0;
  std::uint64_t parameter_slot = 0;
};

// A macro of the patch: its identity, the value it starts at, the slot of
// the instrument's macro bank it reads (0..7), and its routes sorted by
// (node index, parameter slot) so that the routes of one parameter form a
// run that a binary search finds.
struct CompiledMacro {
  std::uint32_t id = 0;
  MappingValue initial = MappingValue::binary32(0.0f);
  std::uint8_t slot = 0;
  std::vector<CompiledMacroRoute> routes;
};

struct PatchPrecision {
  ValuePrecision signals = ValuePrecision::Binary32;
  ValuePrecision parameters = ValuePrecision::Binary32;
  ValuePrecision targets = ValuePrecision::Binary32;
  ValuePrecision mappings = ValuePrecision::Binary32;
  ControlPrecision control = ControlPrecision::LegacyF32;
};

// How many wavetable banks, spectra and samples the patch prepares; a node
// binds one by its index.
struct AssetCounts {
  std::uint32_t wavetables = 0;
  std::uint32_t spectra = 0;
  std::uint32_t samples = 0;
};

// The largest number of wavetable entries a patch may hold.
inline constexpr std::size_t kMaximumWavetableEntries = 16;

// The moment-law template of a wavetable, or the one-byte code of why it
// could not be prepared (a `WavetableMixtureError`). `installed_source`
// names the installed source its mixture plan was prepared for.
struct WavetableTemplateEntry {
  std::shared_ptr<const WavetableTemplate> prepared;
  std::uint8_t failure = 0;
  std::uint64_t installed_source = 0;

  bool failed() const noexcept { return prepared == nullptr; }
};

// One wavetable of the patch, by its index: the point-law bank every
// reader uses and, present only when a `moment20` node reads it, the
// moment-law entry. `installed_source` names the installed source that
// owns the asset (0: the patch's own), `frames_source` the one its frames
// were installed for. The entry is present when it has a bank or a
// moment-law entry.
struct CompiledWavetable {
  WavetableId id{};
  std::shared_ptr<const WavetableBank> bank;
  std::optional<WavetableTemplateEntry> entry;
  std::uint64_t installed_source = 0;
  std::uint64_t frames_source = 0;

  bool present() const noexcept { return bank != nullptr || entry.has_value(); }
};

// An asset that refers to another asset: the installed source it carries
// itself and the one the asset it refers to carries.
struct CompiledAssetBinding {
  std::uint64_t installed_source = 0;
  std::uint64_t referred_source = 0;
};

struct CompiledSpectrum {
  SpectrumId id{};
  std::shared_ptr<const PreparedSpectrum> prepared;
  std::uint64_t installed_source = 0;
};

struct CompiledSample {
  SampleId id{};
  std::shared_ptr<const PatchSample> source;
  std::uint64_t installed_source = 0;
  // Its reading levels, shared by every voice that plays it.
  std::shared_ptr<const PreparedPatchSample> prepared;
};

// The base output latency in frames of a patch without a transport, by
// quality (one, two or four graph runs per output frame).
inline constexpr std::array<double, 3> kBaseLatencyFrames{0.0, 19.0, 24.5};

// Graph runs per output frame for a quality byte: 1, 2 or 4.
constexpr std::uint32_t quality_sub_steps(std::uint8_t quality) noexcept {
  return quality >= 2 ? 4 : quality == 1 ? 2 : 1;
}

// The output latency in frames: the quality's base, plus a transport's
// latency ticks turned into graph runs and then into output frames.
constexpr double output_latency_frames(std::uint8_t quality, const std::optional<TransportBinding>& transport) noexcept {
  const std::uint8_t q = quality > 2 ? 2 : quality;
  double frames = kBaseLatencyFrames[q];
  if (transport) {
    frames += static_cast<double>(transport->latency.value) * (1.0 / kPhaseTicksPerSubStep) /
              static_cast<double>(quality_sub_steps(q));
  }
  return frames;
}

struct CompiledPatch {
  // Checks the patch against its schema and its own rules and compiles it
  // (synth/modular/compile/compile.hpp has the rules). A refusal names the
  // node, port, parameter or asset at fault.
  static std::expected<std::shared_ptr<const CompiledPatch>, ModularPatchError> compile(const ModularPatch& patch);

  PatchPrecision precision{};
  PlayMode play_mode{};
  // Sorted by identity.
  std::vector<CompiledNode> nodes;
  std::vector<std::uint32_t> evaluation_order;
  // Evaluated before and after the node pass.
  std::vector<std::uint32_t> unit_delays;
  std::uint32_t output_node = 0;
  std::optional<TransportBinding> transport;
  // Sorted by signal slot, so that each node's pairs form one run.
  std::vector<SignalHistory> histories;
  std::uint32_t signal_count = 0;
  // Input slots a voice keeps for the node being computed: at least the
  // largest port count of any node.
  std::uint32_t input_width = 0;

  // The graph returns its sub-samples through the legacy law (every node a
  // `legacy_point` source) or the filtered one. `latency_frames` is the
  // output latency (`output_latency_frames`): the quality's base latency,
  // plus the transport's.
  bool legacy_return = true;
  double latency_frames = 0.0;

  // 0, 1, 2: one, two or four graph runs per output frame.
  std::uint8_t quality = 0;
  bool standard_key_table = true;
  std::array<double, 128> key_frequencies{};
  AdsrSettings voice_envelope{};
  AccuracyLaw voice_envelope_law = AccuracyLaw::LegacyF32;
  float velocity_amount = 1.0f;
  float voice_gain = 0.5f;
  MasterTuning master_tuning{};
  double tuning_reference_hz = 440.0;
  // The patch's remembered controls (settings not in force).
  std::optional<ControlMemory> control_memory;
  std::optional<MonophonicConfig> monophonic;

  // In macro order.
  std::vector<CompiledMacro> macros;
  // The work of one voice for one output frame.
  GraphWork work_model{};
  AssetCounts assets{};
  // By index: at most `kMaximumWavetableEntries` wavetables, the spectra and
  // the samples the nodes bind.
  std::vector<CompiledWavetable> wavetables;
  std::vector<CompiledSpectrum> spectra;
  std::vector<CompiledSample> samples;
  // The assets that refer to other assets.
  std::vector<CompiledAssetBinding> asset_bindings;

  std::size_t node_count() const noexcept { return nodes.size(); }
  std::span<const SignalHistory> histories_of(const CompiledNode& node) const noexcept {
    return std::span<const SignalHistory>(histories).subspan(node.first_history, node.history_count);
  }
};

struct ParameterLocation {
  std::size_t node = 0;
  std::size_t slot = 0;

  friend constexpr bool operator==(const ParameterLocation&, const ParameterLocation&) = default;
};

// 440 x 2^((k - 69) / 12) for every key k.
std::array<double, 128> equal_temperament_keys() noexcept;

// Finds a parameter in a patch's node table (sorted by identity).
class ParameterMap {
 public:
  explicit ParameterMap(std::span<const CompiledNode> nodes) noexcept : nodes_(nodes) {}
  explicit ParameterMap(const CompiledPatch& patch) noexcept : nodes_(patch.nodes) {}

  // The node's position and the parameter's slot, or nothing when either
  // is absent.
  std::optional<ParameterLocation> lookup(ParameterKey key) const noexcept;

 private:
  std::span<const CompiledNode> nodes_;
};

// The noise salt of a node in a voice: (s x 0x85EBCA6B) XOR ((v + 1) x
// 0x9E3779B9) with the lowest bit set, in 32-bit wrapping arithmetic.
std::uint32_t node_salt(std::uint32_t stochastic_identity, std::uint64_t voice) noexcept;

}  // namespace synth
