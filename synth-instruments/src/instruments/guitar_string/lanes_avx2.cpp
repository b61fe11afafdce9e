// The eight-lane guitar string kernel compiled for AVX2. The dispatcher calls
// it only on a processor that has AVX2; no other code in this file runs.
#include <cstddef>

#define GUITAR_LANE_TARGET __attribute__((target("avx2")))
#include "instruments/guitar_string/lane_kernel.hpp"

namespace synth {

namespace {
using GuitarLaneAvx2Vector = float __attribute__((vector_size(32)));
}  // namespace

__attribute__((target("avx2"))) std::size_t guitar_lanes_run_avx2(GuitarLaneBlock<8>& block,
                                                                   std::size_t frames) noexcept {
  return guitar_lanes_run<GuitarLaneAvx2Vector, 8>(block, frames);
}

}  // namespace synth
