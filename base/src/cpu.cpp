/*
 * Detects which x86 vector extensions both the CPU and the operating system support, and checks
 * the SSE control register. Detection runs once, on the first lookup without an override, and the
 * result is cached. An installed override takes precedence over it.
 */
#include "base/cpu.hpp"

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#include <immintrin.h>
#endif

namespace base {
namespace {

#if defined(__x86_64__) || defined(__i386__)
// Executing xgetbv faults unless CPUID reports OSXSAVE, so detect() tests that bit first and
// otherwise uses 0, which turns off AVX and everything derived from it.
unsigned long long read_xcr0() noexcept {
  unsigned int eax = 0, edx = 0;
  __asm__ volatile("xgetbv" : "=a"(eax), "=d"(edx) : "c"(0));
  return (static_cast<unsigned long long>(edx) << 32) | eax;
}
#endif

CpuFeatures detect() noexcept {
  CpuFeatures f;
#if defined(__x86_64__) || defined(__i386__)
  unsigned int eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx)) return f;
  f.sse2 = (edx & bit_SSE2) != 0;
  const bool osxsave = (ecx & bit_OSXSAVE) != 0;
  const bool avx_cpu = (ecx & bit_AVX) != 0;
  const bool fma_cpu = (ecx & bit_FMA) != 0;
  unsigned long long xcr0 = osxsave ? read_xcr0() : 0;
  // With xcr0 = 0x7, the first test passes and the second fails, so AVX may be reported but
  // AVX-512 may not.
  const bool ymm_saved = (xcr0 & 0x6) == 0x6;            // SSE and AVX state
  const bool zmm_saved = (xcr0 & 0xE6) == 0xE6;          // plus opmask and ZMM
  f.avx = avx_cpu && ymm_saved;
  f.fma = f.avx && fma_cpu;
  unsigned int max_leaf = __get_cpuid_max(0, nullptr);
  if (max_leaf >= 7) {
    __cpuid_count(7, 0, eax, ebx, ecx, edx);
    f.avx2 = f.avx && (ebx & bit_AVX2) != 0;
    f.avx512f = f.avx && zmm_saved && (ebx & bit_AVX512F) != 0;
    f.avx512vl = f.avx512f && (ebx & bit_AVX512VL) != 0;
  }
#endif
  return f;
}

const CpuFeatures* g_override = nullptr;

} // namespace

const CpuFeatures& cpu_features() noexcept {
  if (g_override != nullptr) return *g_override;
  static const CpuFeatures detected = detect();
  return detected;
}

// Stores the pointer without copying, so the object must outlive its use; null restores the
// detected features.
void override_cpu_features_for_testing(const CpuFeatures* features) noexcept { g_override = features; }

bool fp_control_state_is_default() noexcept {
#if defined(__x86_64__) || defined(__i386__)
  // The mask drops the six sticky exception flags, so earlier inexact results don't matter;
  // rounding, exception masks, flush-to-zero and denormals-are-zero must match the defaults.
  return (_mm_getcsr() & 0xFFC0u) == 0x1F80u;
#else
  return true;
#endif
}

} // namespace base
