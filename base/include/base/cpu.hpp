#pragma once
// What the processor (and the operating system) can run, asked once.
// Vector paths are compiled per function and chosen at run time from this.
namespace base {

struct CpuFeatures {
  bool sse2 = false;
  bool avx = false;      // AVX with the OS saving the YMM state (XGETBV)
  bool avx2 = false;     // AVX2 and AVX both usable
  bool fma = false;      // FMA3, only with usable AVX
  bool avx512f = false;  // AVX-512F with the OS saving ZMM and opmask state
  bool avx512vl = false; // AVX-512VL (EVEX on 128/256-bit, 32 registers), with avx512f
};

// The features of this machine, detected on first use.
const CpuFeatures& cpu_features() noexcept;

// Tests and benchmarks force the portable paths by hiding vector features.
// Not for use while other threads read the features.
void override_cpu_features_for_testing(const CpuFeatures* features) noexcept;

// True when the SSE control state is the default one that bit-exact results
// need: round to nearest, no flush-to-zero, no denormals-are-zero, every
// exception masked (MXCSR & 0xFFC0 == 0x1F80). Always true off x86.
bool fp_control_state_is_default() noexcept;

} // namespace base
