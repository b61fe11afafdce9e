#pragma once
// The modular patch document: everything one modular instrument is made of
// (nodes, cables, modulations, macros, the voice block, play mode, tuning,
// remembered global controls, assets, quality and the precision laws of its
// arithmetic), stamped with the schema version it claims. Records keep the
// field order of the saved form. Patches are built in memory; there is no
// reader for them.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "synth/comb/tuning.hpp"
#include "synth/errors/texts.hpp"
#include "synth/instruments/oscillator/waveform.hpp"
#include "synth/modular/kinds/node_kind.hpp"
#include "synth/modular/laws/law_names.hpp"
#include "synth/modular/laws/parameter.hpp"
#include "synth/modular/patch/identities.hpp"
#include "synth/modular/patch/parameter_text.hpp"
#include "synth/modular/patch/source_transport.hpp"
#include "synth/modular/patch/voice_mode.hpp"
#include "synth/sample/prepared.hpp"
#include "synth/sync/entry.hpp"

namespace synth {

// The newest schema version a patch may claim.
inline constexpr std::uint32_t MAXIMUM_PATCH_SCHEMA = 46;
inline constexpr std::uint32_t kMaximumPatchSchema = MAXIMUM_PATCH_SCHEMA;

// The laws of a patch and its nodes, by the names the document uses. The
// first value of each is the legacy one that older schemas imply.
using EnvelopeLaw = AccuracyLaw;
using PrecisionLaw = OscillatorTuningLaw;
using TuningLaw = OscillatorTuningLaw;
using NumericsMode = NumericPrecision;
using SyncFilter = SyncFilterLaw;
using SampleEdge = sample::SampleEdge;

enum class LfoShape : std::uint8_t { Sine = 0, Triangle = 1 };
enum class FilterMode : std::uint8_t { Lowpass = 0, Bandpass = 1, Highpass = 2 };
enum class LadderMode : std::uint8_t { Lowpass = 0, Highpass = 1 };
enum class MorphInterpolation : std::uint8_t { Polar = 0, Cartesian = 1 };
enum class SumReduction : std::uint8_t { OrderedF64 = 0, BalancedF64 = 1 };
enum class PatchQuality : std::uint8_t { X1 = 0, X2 = 1, X4 = 2 };

// ---- Node kinds ----

namespace node_kind {
// The kind a patch stores for each node type, with its configuration
// fields; every field the type does not carry stays 0.
constexpr NodeKind plain(NodeType type) noexcept { return NodeKind{type}; }
constexpr NodeKind oscillator(Waveform waveform) noexcept {
  return NodeKind{.type = NodeType::Oscillator, .waveform = static_cast<std::uint8_t>(waveform)};
}
constexpr NodeKind sync_oscillator(Waveform waveform) noexcept {
  return NodeKind{.type = NodeType::SyncOscillator, .waveform = static_cast<std::uint8_t>(waveform)};
}
constexpr NodeKind comb_resonator(std::uint16_t minimum_frequency_hz, CombMode mode) noexcept {
  return NodeKind{.type = NodeType::CombResonator,
                  .mode = static_cast<std::uint8_t>(mode),
                  .minimum_frequency_hz = minimum_frequency_hz};
}
constexpr NodeKind unison(Waveform waveform, std::uint8_t oscillators) noexcept {
  return NodeKind{.type = NodeType::Unison, .waveform = static_cast<std::uint8_t>(waveform), .count = oscillators};
}
constexpr NodeKind additive(std::uint8_t partials) noexcept {
  return NodeKind{.type = NodeType::Additive, .count = partials};
}
constexpr NodeKind wavetable(WavetableId bank) noexcept {
  return NodeKind{.type = NodeType::Wavetable, .asset = bank.value};
}
constexpr NodeKind lfo(LfoShape shape) noexcept {
  return NodeKind{.type = NodeType::Lfo, .mode = static_cast<std::uint8_t>(shape)};
}
constexpr NodeKind filter(FilterMode mode) noexcept {
  return NodeKind{.type = NodeType::Filter, .mode = static_cast<std::uint8_t>(mode)};
}
constexpr NodeKind ladder_filter(LadderMode mode) noexcept {
  return NodeKind{.type = NodeType::LadderFilter, .mode = static_cast<std::uint8_t>(mode)};
}
constexpr NodeKind math(MathOperation operation) noexcept {
  return NodeKind{.type = NodeType::Math, .mode = static_cast<std::uint8_t>(operation)};
}
constexpr NodeKind colored_noise(std::uint8_t sections) noexcept {
  return NodeKind{.type = NodeType::ColoredNoise, .count = sections};
}
constexpr NodeKind physical_noise(std::uint8_t sections) noexcept {
  return NodeKind{.type = NodeType::PhysicalNoise, .count = sections};
}
constexpr NodeKind sample_hold_bank(std::uint8_t channels) noexcept {
  return NodeKind{.type = NodeType::SampleHoldBank, .count = channels};
}
constexpr NodeKind trigger_delay(std::uint8_t channels) noexcept {
  return NodeKind{.type = NodeType::TriggerDelay, .count = channels};
}
constexpr NodeKind slew(SlewMode mode) noexcept {
  return NodeKind{.type = NodeType::Slew, .mode = static_cast<std::uint8_t>(mode)};
}
constexpr NodeKind sequential_switch(std::uint8_t channels) noexcept {
  return NodeKind{.type = NodeType::SequentialSwitch, .count = channels};
}
constexpr NodeKind control_sequencer(std::uint8_t steps) noexcept {
  return NodeKind{.type = NodeType::ControlSequencer, .count = steps};
}
constexpr NodeKind function_generator(std::uint8_t segments, FunctionGeneratorMode mode) noexcept {
  return NodeKind{.type = NodeType::FunctionGenerator, .mode = static_cast<std::uint8_t>(mode), .count = segments};
}
constexpr NodeKind spectral_morph(std::uint8_t partials, SpectrumId bank, MorphInterpolation interpolation) noexcept {
  return NodeKind{.type = NodeType::SpectralMorph,
                  .count = partials,
                  .asset = bank.value,
                  .interpolation = static_cast<std::uint8_t>(interpolation)};
}
constexpr NodeKind sample_player(SampleId sample) noexcept {
  return NodeKind{.type = NodeType::SamplePlayer, .asset = sample.value};
}
constexpr NodeKind granular(SampleId sample, std::uint8_t grains) noexcept {
  return NodeKind{.type = NodeType::Granular, .count = grains, .asset = sample.value};
}
}  // namespace node_kind

// ---- Records ----

// A node's authored parameter values in one precision, in stored order.
struct NodeParameters {
  struct Binary32Entry {
    ParameterId id{};
    float value = 0.0f;
  };
  struct Binary64Entry {
    ParameterId id{};
    double value = 0.0;
  };

  ValuePrecision precision = ValuePrecision::Binary32;
  // Only the list of `precision` is used.
  std::vector<Binary32Entry> binary32;
  std::vector<Binary64Entry> binary64;

  static NodeParameters of(ValuePrecision precision) { return NodeParameters{precision, {}, {}}; }
  std::size_t size() const noexcept;
  ParameterId id_at(std::size_t index) const noexcept;
  // Appends in the list's precision; a binary32 list narrows the value.
  void add(ParameterId id, double value);
};

struct PatchNode {
  NodeId id = 0;
  NodeKind kind{};
  std::optional<std::uint32_t> stochastic_identity;
  std::optional<SyncFilter> sync_filter;
  PhaseSourceLaw phase_source_law = PhaseSourceLaw::LegacyPoint;
  EnvelopeLaw lfo_phase_law = EnvelopeLaw::LegacyF32;
  EnvelopeLaw oscillator_phase_law = EnvelopeLaw::LegacyF32;
  TuningLaw oscillator_tuning_law = TuningLaw::LegacyF32;
  NumericsMode oscillator_precision = NumericsMode::Original;
  EnvelopeLaw envelope_law = EnvelopeLaw::LegacyF32;
  NumericsMode filter_numerics = NumericsMode::Original;
  NumericsMode function_numerics = NumericsMode::Original;
  NumericsMode fm_numerics = NumericsMode::Original;
  NodeParameters parameters;
};

struct Cable {
  NodePort from{};
  NodePort to{};
  MappingValue scale = MappingValue::binary32(1.0f);
  MappingValue offset = MappingValue::binary32(0.0f);
};

struct Modulation {
  NodePort from{};
  ParameterKey target{};
  MappingValue scale = MappingValue::binary32(1.0f);
  MappingValue offset = MappingValue::binary32(0.0f);
};

struct MacroRoute {
  ParameterKey target{};
  MappingValue depth = MappingValue::binary32(0.0f);
};

struct Macro {
  std::uint32_t id = 0;
  std::string name;
  MappingValue value = MappingValue::binary32(0.0f);
  std::vector<MacroRoute> routes;
};

// The voice's amplitude envelope as the patch stores it (its runtime state is
// the envelope law's VoiceEnvelope).
struct VoiceEnvelopeSettings {
  float attack_ms = 5.0f;
  float decay_ms = 150.0f;
  float sustain = 0.7f;
  float release_ms = 250.0f;
  friend constexpr bool operator==(const VoiceEnvelopeSettings&, const VoiceEnvelopeSettings&) = default;
};

struct VoiceSettings {
  VoiceEnvelopeSettings envelope{};
  float velocity_amount = 1.0f;
  float gain = 0.5f;
  friend constexpr bool operator==(const VoiceSettings&, const VoiceSettings&) = default;
};

struct PatchWavetable {
  WavetableId id{};
  std::vector<std::vector<float>> frames;
};

struct SpectrumPartial {
  float ratio = 1.0f;
  float level = 0.0f;
  float phase = 0.0f;
  friend constexpr bool operator==(const SpectrumPartial&, const SpectrumPartial&) = default;
};

struct PatchSpectrum {
  SpectrumId id{};
  std::vector<std::vector<SpectrumPartial>> frames;
};

struct PatchSample {
  SampleId id{};
  std::uint32_t sample_rate = 48000;
  float root_frequency = 440.0f;
  std::uint8_t channels = 1;
  std::vector<float> pcm;
  SampleEdge edge = SampleEdge::Clamp;
  SumReduction reduction = SumReduction::OrderedF64;
};

// ---- Tuning ----

struct ScaleInterval {
  struct Ratio {
    std::uint64_t numerator = 1;
    std::uint64_t denominator = 1;
    friend constexpr bool operator==(const Ratio&, const Ratio&) = default;
  };
  struct Cents {
    double value = 0.0;
    friend constexpr bool operator==(const Cents&, const Cents&) = default;
  };
  std::variant<Ratio, Cents> value;
  friend bool operator==(const ScaleInterval&, const ScaleInterval&) = default;
};

struct ScaleDefinition {
  std::string name;
  std::vector<ScaleInterval> intervals;
};

struct KeyboardMapping {
  std::uint8_t first_key = 0;
  std::uint8_t last_key = 127;
  std::uint8_t middle_key = 60;
  std::uint8_t reference_key = 69;
  double reference_hz = 440.0;
  std::int32_t formal_octave = 0;
  std::vector<std::optional<std::int32_t>> degrees;
};

struct PatchTuning {
  struct EqualTemperament {};
  struct Scale {
    ScaleDefinition scale;
    KeyboardMapping mapping;
  };
  struct KeyFrequencies {
    std::string name;
    std::uint8_t reference_key = 69;
    std::vector<std::optional<double>> frequencies_hz;
  };
  std::variant<EqualTemperament, Scale, KeyFrequencies> value;

  bool is_equal_temperament() const noexcept { return std::holds_alternative<EqualTemperament>(value); }
};

struct TuningControls {
  float transpose_semitones = 0.0f;
  float fine_cents = 0.0f;
  std::optional<double> reference_hz;
};

// ControlMemory: synth/modular/patch/voice_mode.hpp.

// ---- The patch ----

struct ModularPatch {
  std::uint32_t schema_version = MAXIMUM_PATCH_SCHEMA;
  ControlPrecision control_precision = ControlPrecision::LegacyF32;
  PrecisionLaw signal_precision = PrecisionLaw::LegacyF32;
  PrecisionLaw parameter_precision = PrecisionLaw::LegacyF32;
  PrecisionLaw target_precision = PrecisionLaw::LegacyF32;
  PrecisionLaw mapping_precision = PrecisionLaw::LegacyF32;
  std::string name;
  std::vector<PatchNode> nodes;
  std::vector<Cable> cables;
  std::vector<Modulation> modulations;
  NodeId output = 0;
  VoiceSettings voice{};
  EnvelopeLaw voice_envelope_law = EnvelopeLaw::LegacyF32;
  PlayMode play_mode{};
  std::vector<Macro> macros;
  PatchQuality quality = PatchQuality::X1;
  std::vector<PatchWavetable> wavetables;
  PatchTuning tuning{};
  TuningControls tuning_controls{};
  std::optional<ControlMemory> control_memory;
  std::vector<PatchSpectrum> spectra;
  std::vector<PatchSample> samples;
};

// The value precision a precision law stores.
constexpr ValuePrecision value_precision(PrecisionLaw law) noexcept {
  return law == PrecisionLaw::Binary64 ? ValuePrecision::Binary64 : ValuePrecision::Binary32;
}

// Puts a patch together: nodes take their parameter lists in the patch's
// target precision and mapping scalars the mapping precision. Set the
// precision laws before adding anything.
class PatchBuilder {
 public:
  explicit PatchBuilder(std::uint32_t schema_version = MAXIMUM_PATCH_SCHEMA);

  PatchBuilder& precision(PrecisionLaw signals, PrecisionLaw parameters, PrecisionLaw targets, PrecisionLaw mappings,
                          ControlPrecision control = ControlPrecision::LegacyF32);
  PatchBuilder& node(NodeId id, NodeKind kind);
  // An authored value of the last node added.
  PatchBuilder& parameter(ParameterId id, double value);
  PatchBuilder& cable(NodePort from, NodePort to, double scale = 1.0, double offset = 0.0);
  PatchBuilder& modulation(NodePort from, ParameterKey target, double scale = 1.0, double offset = 0.0);
  PatchBuilder& macro(std::uint32_t id, double value);
  // A route of the last macro added.
  PatchBuilder& route(ParameterKey target, double depth);
  PatchBuilder& output(NodeId id);

  // The mapping scalar in the patch's mapping precision.
  MappingValue mapping_value(double value) const noexcept;
  // The patch so far, for fields the builder has no step for.
  ModularPatch& patch() noexcept { return patch_; }
  PatchNode& last_node();
  ModularPatch build() const { return patch_; }

 private:
  ModularPatch patch_;
};

// ---- Errors ----

struct ModularPatchError {
  struct InvalidPatch {
    std::string message;
    friend bool operator==(const InvalidPatch&, const InvalidPatch&) = default;
  };
  struct InvalidParameter {
    ParameterKey key{};
    float value = 0.0f;
  };
  struct InvalidParameterBinary64 {
    ParameterKey key{};
    double value = 0.0;
  };
  struct InvalidTuning {
    std::string message;
  };
  struct InvalidSampledSource {
    std::string message;
  };
  using Kind = std::variant<AdmissionError, InvalidPatch, InvalidParameter, InvalidParameterBinary64, PatchJsonError,
                            InvalidTuning, SpectralFrameError, InvalidSampledSource, SourceTransportError>;

  Kind kind;

  static ModularPatchError invalid_patch(std::string message) { return {InvalidPatch{std::move(message)}}; }
  // The message of an `InvalidPatch`, or nothing.
  const std::string* invalid_patch_message() const noexcept;
};

std::string display_text(const ModularPatchError& error);

}  // namespace synth
