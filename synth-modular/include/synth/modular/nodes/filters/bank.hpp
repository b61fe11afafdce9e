#pragma once
// The filter-bank node: a lowpass, twelve bandpasses and a highpass in
// parallel, each weighted by its level and mixed against the dry signal.
// The bank is transposed by the global tuning and key tracking around
// MIDI 60; it is re-designed only when a design input changes.
//
// Controls (exactly 34): 0 tuning, 1 Q, 2 spacing, 3 low cutoff, 4 high
// cutoff, 5 output gain dB, 6 mix, 7 key tracking, 8..21 band levels,
// 22..33 band centres. Inputs: 0 signal, 1 tuning offset, 2 Q offset, 3
// mix offset, 4..17 level offsets. Outputs: 0 mix, 1..14 weighted bands.
#include <span>

#include "filter/bank.hpp"

namespace synth {

struct FilterBankNodeState {
  filter::FilterBank bank{};
  float gain_db = 0.0f;
  float gain = 1.0f;
};

namespace filter_bank_node {

// The default design at the rate; output gain 0 dB.
FilterBankNodeState construct(float sample_rate) noexcept;
// One sample; `note` is the voice's note pitch.
void process(FilterBankNodeState& state, std::span<const float> controls, std::span<const float> inputs, float note,
             std::span<float> outputs) noexcept;
// Voice reset: the bank's memories clear.
void clear(FilterBankNodeState& state) noexcept;

}  // namespace filter_bank_node

}  // namespace synth
