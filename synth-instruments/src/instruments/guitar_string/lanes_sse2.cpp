// The four-lane guitar string kernel for the baseline instruction set, one
// SSE2 register a quantity. (Eight lanes in pairs of registers would leave
// the comparisons of the state flush to scalar code.)
#include <cstddef>

#define GUITAR_LANE_TARGET
#include "instruments/guitar_string/lane_kernel.hpp"

namespace synth {

namespace {
using GuitarLaneSse2Vector = float __attribute__((vector_size(16)));
}  // namespace

std::size_t guitar_lanes_run_sse2(GuitarLaneBlock<4>& block, std::size_t frames) noexcept {
  return guitar_lanes_run<GuitarLaneSse2Vector, 4>(block, frames);
}

}  // namespace synth
