#pragma once
// The kinds of modular patch nodes with the configuration each carries, and
// the kind word (kind byte and one count or mode byte) by which the
// parameter catalogue is keyed.
#include <array>
#include <cstdint>
#include <string_view>

namespace synth {

// Stable kind numbers of a patch node.
enum class NodeType : std::uint8_t {
  Performance = 0,
  Oscillator = 1,
  SyncOscillator = 2,
  MultiWaveOscillator = 3,
  Wavefolder = 4,
  CombResonator = 5,
  Unison = 6,
  FmOperator = 7,
  Additive = 8,
  Wavetable = 9,
  Lfo = 10,
  Envelope = 11,
  Filter = 12,
  StateVariableFilter = 13,
  LadderFilter = 14,
  FilterBank = 15,
  Mixer = 16,
  Vca = 17,
  Math = 18,
  Noise = 19,
  ColoredNoise = 20,
  PhysicalNoise = 21,
  SampleHold = 22,
  SampleHoldBank = 23,
  TriggerDelay = 24,
  Slew = 25,
  StepSequencer = 26,
  MusicalClock = 27,
  SequentialSwitch = 28,
  ControlSequencer = 29,
  UnitDelay = 30,
  Constant = 31,
  Output = 32,
  ContourEnvelope = 33,
  FunctionGenerator = 34,
  SpectralMorph = 35,
  SamplePlayer = 36,
  Granular = 37,
};

inline constexpr std::uint8_t kNodeTypeCount = 38;

// The name a patch document gives each kind, by kind number.
inline constexpr std::array<std::string_view, kNodeTypeCount> kNodeTypeNames = {
    "performance",     "oscillator",       "sync_oscillator", "multi_wave_oscillator", "wavefolder",
    "comb_resonator",  "unison",           "fm_operator",     "additive",              "wavetable",
    "lfo",             "envelope",         "filter",          "state_variable_filter", "ladder_filter",
    "filter_bank",     "mixer",            "vca",             "math",                  "noise",
    "colored_noise",   "physical_noise",   "sample_hold",     "sample_hold_bank",      "trigger_delay",
    "slew",            "step_sequencer",   "musical_clock",   "sequential_switch",     "control_sequencer",
    "unit_delay",      "constant",         "output",          "contour_envelope",      "function_generator",
    "spectral_morph",  "sample_player",    "granular"};

enum class MathOperation : std::uint8_t { Add = 0, Subtract = 1, Multiply = 2, Minimum = 3, Maximum = 4, Absolute = 5, Clamp = 6 };
enum class SlewMode : std::uint8_t { Linear = 0, Exponential = 1 };
enum class FunctionGeneratorMode : std::uint8_t { OneShot = 0, Gated = 1 };

// What the catalogue is keyed by: the kind and, for the counted kinds, the
// count (unison oscillators, partials, channels, steps, segments) or, for
// `comb_resonator` and `slew`, the mode.
struct NodeKindWord {
  NodeType type = NodeType::Performance;
  std::uint8_t count = 0;

  friend constexpr bool operator==(const NodeKindWord&, const NodeKindWord&) = default;
};

// A node kind with its configuration fields. Fields a kind does not carry
// stay 0.
struct NodeKind {
  NodeType type = NodeType::Performance;
  // `oscillator`, `sync_oscillator`, `unison`: the waveform (sine, saw,
  // pulse, triangle).
  std::uint8_t waveform = 0;
  // The kind's mode: comb mode, LFO shape, filter mode, ladder mode, math
  // operation, slew mode, function generator mode.
  std::uint8_t mode = 0;
  // Unison oscillators, partials, noise sections, channels, steps,
  // segments or grains.
  std::uint8_t count = 0;
  // `comb_resonator`: the lowest tunable frequency, which sizes the delay.
  std::uint16_t minimum_frequency_hz = 0;
  // `wavetable`, `spectral_morph`: the bank id; `sample_player`,
  // `granular`: the sample id.
  std::uint32_t asset = 0;
  // `spectral_morph`: polar (0) or Cartesian (1) interpolation.
  std::uint8_t interpolation = 0;

  // The catalogue key: the count for the counted kinds, the mode for comb
  // resonators and slews, 0 otherwise.
  NodeKindWord word() const noexcept;
  // Same type and equal configuration fields of that type (the fields it
  // does not carry play no part).
  static bool eq(const NodeKind& a, const NodeKind& b) noexcept;

  friend constexpr bool operator==(const NodeKind&, const NodeKind&) = default;
};

}  // namespace synth
