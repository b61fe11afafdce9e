#pragma once
// The wavefolder: a triangle folding law of period 4 between -1 and +1,
// anti-aliased to first order. Each sample outputs the exact mean of the
// law over the straight line from the previous fold argument to the
// current one; that mean lags by half a sample, so the dry signal of the
// mix is the mean of the previous and the current input.
//
// Controls: 0 drive, 1 bias, 2 threshold, 3 mix, 4 output gain, 5 output
// offset, 6 reset history on note. Inputs: 0 signal, 1..4 offsets of
// controls 0..3, 5 reset trigger. Outputs (exactly 4): 0 mixed, 1 folded
// part times threshold, 2 aligned dry, 3 slope sign of the fold.
#include <array>
#include <cstdint>
#include <span>

namespace synth {

// drive, bias, threshold, mix, output gain, offset.
using WavefolderSettings = std::array<float, 6>;

struct WavefolderState {
  WavefolderSettings settings{2.0f, 0.0f, 1.0f, 1.0f, 1.0f, 0.0f};
  double previous_input = 0.0;
  double previous_argument = 0.0;
  std::uint8_t reset_latch = 0;
};

namespace wavefolder {

// The folding law on x reduced modulo 4 (the remainder keeps x's sign).
double fold(double x) noexcept;
// Its antiderivative, even and of period 4.
double fold_integral(double x) noexcept;
// The mean of the law over the line between g and r.
double folded_mean(double g, double r) noexcept;

// Controls plus input offsets (inputs 1..4 on controls 0..3).
WavefolderSettings form_settings(std::span<const float> controls, std::span<const float> inputs) noexcept;
// A non-finite value takes its default, any other is clamped to its range.
WavefolderSettings sanitize_settings(const WavefolderSettings& raw) noexcept;

}  // namespace wavefolder

namespace wavefolder_node {

// Settings from the controls with every input 0; history clear.
WavefolderState construct(std::span<const float> controls) noexcept;
// One sample; at least 6 inputs, 7 controls and exactly 4 outputs.
void process(WavefolderState& state, std::span<const float> inputs, std::span<const float> controls,
             std::span<float> outputs) noexcept;
// Voice reset and note start: history and latch clear.
void clear(WavefolderState& state) noexcept;

}  // namespace wavefolder_node

}  // namespace synth
