#pragma once
// The portable and AVX2 kernel paths a test can run on this machine.
#include <span>

#include "base/cpu.hpp"

namespace dsp_test {

inline bool have_avx2() { return base::cpu_features().avx2; }

// false (portable) always, then true (AVX2) where the processor has it.
inline std::span<const bool> kernel_paths() {
  static constexpr bool kBoth[] = {false, true};
  return {kBoth, have_avx2() ? 2u : 1u};
}

}  // namespace dsp_test
