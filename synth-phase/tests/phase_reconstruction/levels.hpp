#pragma once
// The feature sets that give vector levels 0, 1 and 2, for the levels this
// machine runs.
#include <vector>

#include "base/cpu.hpp"

namespace synth_test {

struct LevelFeatures {
  int level;
  base::CpuFeatures features;
};

inline std::vector<LevelFeatures> machine_levels() {
  const base::CpuFeatures& m = base::cpu_features();
  std::vector<LevelFeatures> out;
  base::CpuFeatures none;
  none.sse2 = m.sse2;
  out.push_back({0, none});
  if (m.avx) {
    base::CpuFeatures one = none;
    one.avx = true;
    out.push_back({1, one});
  }
  if (m.avx && m.avx2 && m.avx512f) out.push_back({2, m});
  return out;
}

}  // namespace synth_test
