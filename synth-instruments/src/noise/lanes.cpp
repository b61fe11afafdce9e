/*
 * Transposes 4x4 and 8x8 blocks of doubles, so that field k of record r ends up at row k, lane r.
 * The public functions ask the CPU at run time and use a vector version where the feature exists,
 * else the scalar loops.
 */
#include "synth/noise/lanes.hpp"

#include "base/cpu.hpp"

#if defined(__x86_64__) || defined(__i386__)
// GCC 12's AVX-512 intrinsics read deliberately undefined registers.
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>
#define SYNTH_NOISE_X86 1
#endif

namespace synth::noise_lanes {

// Writes out while still reading in, so the two arrays must not overlap.
void transpose4_scalar(const double (&in)[4][4], double (&out)[4][4]) noexcept {
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 4; ++c) out[c][r] = in[r][c];
}

void transpose8_scalar(const double (&in)[8][8], double (&out)[8][8]) noexcept {
  for (int r = 0; r < 8; ++r)
    for (int c = 0; c < 8; ++c) out[c][r] = in[r][c];
}

#ifdef SYNTH_NOISE_X86
namespace {
__attribute__((target("avx"))) void transpose4_avx(const double (&in)[4][4], double (&out)[4][4]) noexcept {
  const __m256d r0 = _mm256_loadu_pd(in[0]);
  const __m256d r1 = _mm256_loadu_pd(in[1]);
  const __m256d r2 = _mm256_loadu_pd(in[2]);
  const __m256d r3 = _mm256_loadu_pd(in[3]);
  const __m256d t0 = _mm256_unpacklo_pd(r0, r1);
  const __m256d t1 = _mm256_unpackhi_pd(r0, r1);
  const __m256d t2 = _mm256_unpacklo_pd(r2, r3);
  const __m256d t3 = _mm256_unpackhi_pd(r2, r3);
  // With a to d as the rows, t0 holds a0 b0 a2 b2 and t2 holds c0 d0 c2 d2. 0x20 joins the low
  // halves into a0 b0 c0 d0; 0x31 below joins the high halves into column 2.
  _mm256_storeu_pd(out[0], _mm256_permute2f128_pd(t0, t2, 0x20));
  _mm256_storeu_pd(out[1], _mm256_permute2f128_pd(t1, t3, 0x20));
  _mm256_storeu_pd(out[2], _mm256_permute2f128_pd(t0, t2, 0x31));
  _mm256_storeu_pd(out[3], _mm256_permute2f128_pd(t1, t3, 0x31));
}

__attribute__((target("avx512f"))) void transpose8_avx512(const double (&in)[8][8], double (&out)[8][8]) noexcept {
  const __m512i stride = _mm512_set_epi64(56, 48, 40, 32, 24, 16, 8, 0);
  for (int c = 0; c < 8; ++c) {
    // Lane r reads the double 8 * r places after in[0][c], which is in[r][c].
    _mm512_storeu_pd(out[c], _mm512_i64gather_pd(stride, &in[0][c], 8));
  }
}
}  // namespace
#endif

void transpose4(const double (&in)[4][4], double (&out)[4][4]) noexcept {
#ifdef SYNTH_NOISE_X86
  if (base::cpu_features().avx) return transpose4_avx(in, out);
#endif
  transpose4_scalar(in, out);
}

void transpose8(const double (&in)[8][8], double (&out)[8][8]) noexcept {
#ifdef SYNTH_NOISE_X86
  if (base::cpu_features().avx512f) return transpose8_avx512(in, out);
#endif
  transpose8_scalar(in, out);
}

}  // namespace synth::noise_lanes
