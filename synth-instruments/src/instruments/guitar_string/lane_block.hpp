#pragma once
// The moving state and the settled coefficients of up to L ringing guitar
// strings, one string a lane, laid out for the lane kernel: every quantity is
// an array over the lanes. Unused lanes hold zeros (their reads too), an
// energy of 1 and an energy coefficient of 0: they compute zeros, ring for
// ever, never end a run and are never read back. Plain data; the kernel and
// the strings' loaders (lane_access.hpp) are the only code that reads it.
#include <cstddef>
#include <initializer_list>

#include "synth/instruments/guitar_string/synth.hpp"

namespace synth {

class Waveguide;

template <std::size_t L>
struct GuitarLaneBlock {
  static constexpr std::size_t kLanes = L;
  // Samples interpolated ahead and filtered between two write-backs.
  static constexpr std::size_t kChunk = 64;
  // The kernel needs every lane's loop energy above the string's own floor
  // before a sample: at or below it the string's loop has rung out.
  static constexpr float kLoopFloor = GuitarStringSynth::kLoopFloor;

  std::size_t lanes = 0;
  Waveguide* loops[L]{};
  float* left[L]{};
  float* right[L]{};

  // The string loop's filters.
  alignas(32) float damping[L]{};
  alignas(32) float undamped[L]{};  // 1 - damping
  alignas(32) float dc_pole[L]{};
  alignas(32) float dc_gain[L]{};
  alignas(32) float allpass[L]{};
  alignas(32) float loop_gain[L]{};
  alignas(32) float energy_coefficient[L]{};
  alignas(32) float lowpass[L]{};
  alignas(32) float dc_input[L]{};
  alignas(32) float dc_output[L]{};
  alignas(32) float allpass_input[L]{};
  alignas(32) float allpass_output[L]{};
  alignas(32) float energy[L]{};

  // The body's five sections; k is read only from the highpass (section 3).
  alignas(32) float a1[5][L]{};
  alignas(32) float a2[5][L]{};
  alignas(32) float a3[5][L]{};
  alignas(32) float state1[5][L]{};
  alignas(32) float state2[5][L]{};
  alignas(32) float highpass_k[L]{};

  // The string's settled gains and its envelope follower.
  alignas(32) float body_mix[L]{};
  alignas(32) float envelope[L]{};
  alignas(32) float envelope_coefficient[L]{};
  alignas(32) float choke[L]{};
  alignas(32) float gain[L]{};
  alignas(32) float left_gain[L]{};
  alignas(32) float right_gain[L]{};

  // Per chunk: the interpolated reads, the loop samples to write back and the
  // two outputs, sample-major (lane l of sample k at k * L + l).
  // Every used lane's rows are written before they are read; an unused
  // lane's reads are zeroed by set_neutral.
  alignas(32) float reads[kChunk * L];
  alignas(32) float samples[kChunk * L];
  alignas(32) float out_left[kChunk * L];
  alignas(32) float out_right[kChunk * L];
  // The eight-lane kernel's lane-major copies of samples, out_left and
  // out_right (lane l of sample k at l * kChunk + k).
  static constexpr std::size_t kTransposed = L == 8 ? kChunk * L : 1;
  alignas(32) float lane_samples[kTransposed];
  alignas(32) float lane_left[kTransposed];
  alignas(32) float lane_right[kTransposed];

  // Gives `lane` the neutral values of an unused lane, whatever it held.
  void set_neutral(std::size_t lane) noexcept {
    for (float* row : {damping, undamped, dc_pole, dc_gain, allpass, loop_gain, energy_coefficient, lowpass,
                       dc_input, dc_output, allpass_input, allpass_output, highpass_k, body_mix, envelope,
                       envelope_coefficient, choke, gain, left_gain, right_gain}) {
      row[lane] = 0.0f;
    }
    for (std::size_t i = 0; i < 5; ++i) {
      a1[i][lane] = a2[i][lane] = a3[i][lane] = 0.0f;
      state1[i][lane] = state2[i][lane] = 0.0f;
    }
    energy[lane] = 1.0f;
    for (std::size_t k = 0; k < kChunk; ++k) reads[k * L + lane] = 0.0f;
    loops[lane] = nullptr;
    left[lane] = right[lane] = nullptr;
  }
};

}  // namespace synth

namespace synth {

// The lane kernel for eight strings compiled for AVX2 (only ever called when
// the processor has it), and for four strings in SSE2.
std::size_t guitar_lanes_run_avx2(GuitarLaneBlock<8>& block, std::size_t frames) noexcept;
std::size_t guitar_lanes_run_sse2(GuitarLaneBlock<4>& block, std::size_t frames) noexcept;

}  // namespace synth
