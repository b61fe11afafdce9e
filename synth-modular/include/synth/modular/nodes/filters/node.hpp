#pragma once
// The filter nodes of a voice: `filter` (a binary32 two-pole
// state-variable section with one selected response), the state-variable
// filter (every response out, mixable, with input and output gain; its
// state in binary64) and the four-stage ladder. The state-variable and
// ladder filters also have a precise form on binary64 signals and
// controls. Key tracking is cached on the bits of its semitone value, the
// dB conversions on their values, so steady controls cost no
// transcendental per sample.
//
// Controls: `filter` 0 cutoff, 1 resonance, 2 key tracking. State-variable
// 0 cutoff, 1 Q, 2 key tracking, 3 lowpass mix, 4 bandpass mix, 5 highpass
// mix, 6 input gain dB, 7 output gain dB. Ladder 0 cutoff, 1 resonance,
// 2 key tracking, 3 drive dB, 4 saturation, 5 compensation, 6 slope, 7
// output gain dB. Input 1 of every kind offsets the cutoff in semitones.
#include <cstdint>
#include <span>

#include "filter/ladder.hpp"
#include "filter/svf.hpp"

namespace synth {

// A cached conversion: the argument last seen and its result.
template <class T>
struct CachedFactor {
  T argument = T(0);
  T factor = T(1);
};

struct FilterNodeState {
  CachedFactor<float> key{};
  filter::SvfSection section{};
  // 0 lowpass, 1 bandpass, 2 highpass.
  std::uint8_t mode = 0;
};

// Both state-variable kinds (the binary32 kind keeps it boxed).
struct StateVariableNodeState {
  filter::SvfSection64 section{};
  CachedFactor<double> key{};
  CachedFactor<double> input_gain{};
  CachedFactor<double> output_gain{};
};

// Both ladder kinds.
struct LadderNodeState {
  filter::LadderFilter ladder{};
  CachedFactor<double> key{};
  CachedFactor<double> output_gain{};
  // 0 lowpass, 1 highpass.
  std::uint8_t group = 0;
};

namespace filter_node {

FilterNodeState construct_filter(float sample_rate, std::uint8_t mode) noexcept;
StateVariableNodeState construct_state_variable(float sample_rate) noexcept;
LadderNodeState construct_ladder(float sample_rate, std::uint8_t mode) noexcept;

// One sample each. `note` is the voice's note pitch.
float process(FilterNodeState& state, std::span<const float> inputs, std::span<const float> controls,
              float note) noexcept;
void process(StateVariableNodeState& state, std::span<const float> inputs, std::span<const float> controls,
             float note, std::span<float> outputs) noexcept;
void process(LadderNodeState& state, std::span<const float> inputs, std::span<const float> controls, float note,
             std::span<float> outputs) noexcept;
// The precise forms, on binary64 controls.
void process_precise(StateVariableNodeState& state, std::span<const double> inputs, std::span<const double> controls,
                     double note, std::span<double> outputs) noexcept;
void process_precise(LadderNodeState& state, std::span<const double> inputs, std::span<const double> controls,
                     double note, std::span<double> outputs) noexcept;

// Voice reset: the filter memories clear; designs and cached conversions
// stay.
void clear(FilterNodeState& state) noexcept;
void clear(StateVariableNodeState& state) noexcept;
void clear(LadderNodeState& state) noexcept;

}  // namespace filter_node

}  // namespace synth
