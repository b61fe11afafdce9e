#pragma once
// The comb resonator node: an excitation enters a delay line whose length
// follows a pitch; the delayed signal passes a one-pole damping filter and
// returns with the feedback coefficient, and the node mixes the resonance
// with the excitation. The delay line is sized once from the comb layout.
//
// Controls: 0 ratio, 1 transpose, 2 fine (cents), 3 feedback (mode 0) or
// decay target (modes 1, 2), 4 damping, 5 excitation gain, 6 output gain,
// 7 mix, 8 clear on note. Inputs: 0 excitation, 1 base frequency, 2 pitch
// offset, 3 frequency offset, 4 feedback offset, 5 damping offset, 6 decay
// offset, 7 mix offset, 8 clear trigger (above 0). Outputs (exactly 10):
// output, delayed read, scaled excitation, value written, damped read,
// feedback term, feedback coefficient, delay, feedback limited, frequency.
#include <cstdint>
#include <limits>
#include <span>

#include "synth/comb/tuning.hpp"

namespace synth {

// The values of one pass through the loop.
struct CombLoopValues {
  double read = 0.0;
  double damped = 0.0;
  double feedback = 0.0;
  double written = 0.0;
};

struct CombResonatorNode {
  CombResonatorState comb;
  // The cached pitch ratio: semitones and 2^(s/12); invalid at first.
  double semitones = std::numeric_limits<double>::quiet_NaN();
  double ratio = 1.0;
  std::uint8_t clear_latched = 0;

  // The default design on the layout, then the controls applied with every
  // input 0. The history is the one allocation.
  static CombResonatorNode create(const CombLayout& layout, CombMode mode, std::span<const float> controls);
  // One frame.
  static void process(CombResonatorNode& node, std::span<const float> inputs, std::span<const float> controls,
                      std::span<float> outputs) noexcept;
  // One pass of the loop on a prepared state with the scaled excitation x:
  // read, damp, feed back and write.
  static CombLoopValues loop(CombResonatorState& state, double x) noexcept;
  // Voice reset, the clear trigger and a note start with "Clear resonance
  // on note": damping state, write index and fill count to 0.
  static void clear(CombResonatorNode& node) noexcept;
  void copy_from_checkpoint(const CombResonatorNode& twin) noexcept;
};

}  // namespace synth
