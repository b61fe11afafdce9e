/*
 * Checks that the reported CPU features agree with each other, that an override hides and restores
 * them, and that changed floating-point control bits are noticed on x86-64.
 */
#include "base/cpu.hpp"

#include <gtest/gtest.h>
#if defined(__x86_64__)
#include <immintrin.h>
#endif

TEST(CpuFeatures, VectorFeaturesImplyTheirPrerequisites) {
  const auto& f = base::cpu_features();
  if (f.avx2 || f.fma || f.avx512f) {
    EXPECT_TRUE(f.avx);
  }
  if (f.avx512vl) {
    EXPECT_TRUE(f.avx512f);
  }
#if defined(__x86_64__)
  EXPECT_TRUE(f.sse2);
  EXPECT_EQ(f.avx2, __builtin_cpu_supports("avx2") && f.avx);
  EXPECT_EQ(f.avx512vl, __builtin_cpu_supports("avx512vl") && f.avx512f);
#endif
}

TEST(CpuFeatures, OverrideHidesAndRestores) {
  const base::CpuFeatures none{};
  const bool real_avx2 = base::cpu_features().avx2;
  base::override_cpu_features_for_testing(&none);
  EXPECT_FALSE(base::cpu_features().avx2);
  base::override_cpu_features_for_testing(nullptr);
  EXPECT_EQ(base::cpu_features().avx2, real_avx2);
}

#if defined(__x86_64__)
TEST(FpControlState, DefaultStateAndFlushToZeroAreTold) {
  EXPECT_TRUE(base::fp_control_state_is_default());
  const unsigned saved = _mm_getcsr();
  _mm_setcsr(saved | 0x8000u);  // flush-to-zero
  EXPECT_FALSE(base::fp_control_state_is_default());
  // Both rounding bits are cleared first, so the field holds exactly the round-down value whatever
  // it was before.
  _mm_setcsr((saved & ~0x6000u) | 0x2000u);  // round down
  EXPECT_FALSE(base::fp_control_state_is_default());
  // The register belongs to the thread, so later tests would otherwise round down too.
  _mm_setcsr(saved);
  EXPECT_TRUE(base::fp_control_state_is_default());
}
#endif
