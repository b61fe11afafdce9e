// The eight-lane guitar string kernel for the baseline instruction set: each
// eight-float vector is two SSE2 registers.
#include <cstddef>

#define GUITAR_LANE_TARGET
#include "instruments/guitar_string/lane_kernel.hpp"

namespace synth {

namespace {
using GuitarLaneSse2Vector = float __attribute__((vector_size(32)));
}  // namespace

std::size_t guitar_lanes_run_sse2(GuitarLaneBlock<8>& block, std::size_t frames) noexcept {
  return guitar_lanes_run<GuitarLaneSse2Vector, 8>(block, frames);
}

}  // namespace synth
