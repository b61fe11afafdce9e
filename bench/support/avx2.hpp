#pragma once
// The AVX2 arm of a benchmark is skipped on a machine without it.
#include <benchmark/benchmark.h>

#include "base/cpu.hpp"

namespace bench_support {

inline bool skipped_without_avx2(benchmark::State& state, bool avx2) {
  if (avx2 && !base::cpu_features().avx2) {
    state.SkipWithError("no AVX2");
    return true;
  }
  return false;
}

}  // namespace bench_support
