/*
 * Evaluates a periodic function from a table of 1024 cubic segments per unit of phase. A phase is
 * wrapped into 0 to 1 and scaled to a segment index and a remainder, and the segment's cubic is
 * evaluated at the remainder. evaluate32 picks an AVX-512, AVX or scalar path by level, and all
 * three treat wrapping and non-finite phases the same way.
 */
#include "synth/phase_reconstruction/sine.hpp"

// GCC 12's AVX-512 intrinsics read deliberately undefined registers.
#pragma GCC diagnostic ignored "-Wuninitialized"
#include <immintrin.h>

#include <cmath>

namespace synth::sine {

namespace {

// Four phases: the scalar steps lane by lane, the table rows loaded by index
// and transposed into coefficient vectors.
__attribute__((target("avx"))) inline __m256d evaluate4_avx(const double* base, __m256d x) noexcept {
  const __m256d zero = _mm256_setzero_pd();
  const __m256d size = _mm256_set1_pd(1024.0);
  // x - x is 0 for finite values and NaN for infinities and NaN, so the mask is set only in finite
  // lanes.
  const __m256d finite = _mm256_cmp_pd(_mm256_sub_pd(x, x), zero, _CMP_EQ_OQ);
  // Non-finite lanes become phase 0 to keep the table index valid; the mask clears their result at
  // the end.
  const __m256d x0 = _mm256_and_pd(x, finite);
  const __m256d fl = _mm256_round_pd(x0, _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC);
  __m256d f = _mm256_mul_pd(_mm256_sub_pd(x0, fl), size);
  // A tiny negative phase such as -1e-20 has floor -1, and the difference rounds to exactly 1,
  // giving 1024. That is one past the last segment in use, so it goes back to 0.
  f = _mm256_and_pd(f, _mm256_cmp_pd(f, size, _CMP_LT_OQ));
  f = _mm256_max_pd(f, zero);
  const __m128i iv = _mm256_cvttpd_epi32(_mm256_min_pd(f, _mm256_set1_pd(65535.0)));
  const __m256d r = _mm256_sub_pd(f, _mm256_cvtepi32_pd(iv));
  // Each segment must be four adjacent doubles, c0 to c3, for the index times 4 to land on its c0.
  const __m256d r0 = _mm256_loadu_pd(base + 4 * _mm_cvtsi128_si32(iv));
  const __m256d r1 = _mm256_loadu_pd(base + 4 * _mm_extract_epi32(iv, 1));
  const __m256d r2 = _mm256_loadu_pd(base + 4 * _mm_extract_epi32(iv, 2));
  const __m256d r3 = _mm256_loadu_pd(base + 4 * _mm_extract_epi32(iv, 3));
  // Unpacking pairs the c0 values with c2 and the c1 values with c3; the 0x20 permutes then join
  // the low halves and 0x31 the high ones, leaving one coefficient per vector.
  const __m256d t0 = _mm256_unpacklo_pd(r0, r1);
  const __m256d t1 = _mm256_unpackhi_pd(r0, r1);
  const __m256d t2 = _mm256_unpacklo_pd(r2, r3);
  const __m256d t3 = _mm256_unpackhi_pd(r2, r3);
  const __m256d c0 = _mm256_permute2f128_pd(t0, t2, 0x20);
  const __m256d c2 = _mm256_permute2f128_pd(t0, t2, 0x31);
  const __m256d c1 = _mm256_permute2f128_pd(t1, t3, 0x20);
  const __m256d c3 = _mm256_permute2f128_pd(t1, t3, 0x31);
  __m256d y = _mm256_add_pd(_mm256_mul_pd(c3, r), c2);
  y = _mm256_add_pd(_mm256_mul_pd(y, r), c1);
  y = _mm256_add_pd(_mm256_mul_pd(y, r), c0);
  return _mm256_and_pd(y, finite);
}

__attribute__((target("avx"))) void evaluate32_avx(const SineTable& table, const double* phases,
                                                   double* out) noexcept {
  const double* base = &table.segments[0].c0;
  for (int v = 0; v < 32; v += 8) {
    const __m256d a = evaluate4_avx(base, _mm256_loadu_pd(phases + v));
    const __m256d b = evaluate4_avx(base, _mm256_loadu_pd(phases + v + 4));
    _mm256_storeu_pd(out + v, a);
    _mm256_storeu_pd(out + v + 4, b);
  }
}

// AVX2 is in the target for the 256-bit integer shift that scales the indices.
__attribute__((target("avx512f,avx2"))) void evaluate32_avx512(const SineTable& table, const double* phases,
                                                               double* out) noexcept {
  const __m512d zero = _mm512_setzero_pd();
  const __m512d size = _mm512_set1_pd(1024.0);
  const __m512d largest = _mm512_set1_pd(65535.0);
  const double* base = &table.segments[0].c0;
  for (int v = 0; v < 4; ++v) {
    const __m512d x = _mm512_loadu_pd(phases + 8 * v);
    const __mmask8 finite = _mm512_cmp_pd_mask(_mm512_sub_pd(x, x), zero, _CMP_EQ_OQ);
    const __m512d x0 = _mm512_maskz_mov_pd(finite, x);
    const __m512d fl = _mm512_roundscale_pd(x0, _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC);
    __m512d f = _mm512_mul_pd(_mm512_sub_pd(x0, fl), size);
    f = _mm512_maskz_mov_pd(_mm512_cmp_pd_mask(f, size, _CMP_LT_OQ), f);
    f = _mm512_max_pd(f, zero);
    const __m256i iv = _mm512_cvttpd_epi32(_mm512_min_pd(f, largest));
    const __m512d r = _mm512_sub_pd(f, _mm512_cvtepi32_pd(iv));
    // Counts doubles, four per segment, and the gathers scale by 8 bytes: segment 3 gives index
    // 12, or byte 96.
    const __m256i at = _mm256_slli_epi32(iv, 2);
    const __m512d c0 = _mm512_i32gather_pd(at, base + 0, 8);
    const __m512d c1 = _mm512_i32gather_pd(at, base + 1, 8);
    const __m512d c2 = _mm512_i32gather_pd(at, base + 2, 8);
    const __m512d c3 = _mm512_i32gather_pd(at, base + 3, 8);
    __m512d y = _mm512_add_pd(_mm512_mul_pd(c3, r), c2);
    y = _mm512_add_pd(_mm512_mul_pd(y, r), c1);
    y = _mm512_add_pd(_mm512_mul_pd(y, r), c0);
    _mm512_storeu_pd(out + 8 * v, _mm512_maskz_mov_pd(finite, y));
  }
}

}  // namespace

double evaluate_one(const SineTable& table, double x) noexcept {
  if (!(x - x == 0.0)) return 0.0;
  // A phase of 2.25 keeps 0.25 and lands on segment 256 with r = 0; -0.25 wraps to 0.75 and
  // segment 768.
  double f = (x - std::floor(x)) * 1024.0;
  if (!(f < 1024.0)) f = 0.0;
  f = f > 0.0 ? f : 0.0;
  const int i = static_cast<int>(f < 65535.0 ? f : 65535.0);
  const double r = f - double(i);
  const SineSegment& s = table.segments[std::size_t(i)];
  return ((s.c3 * r + s.c2) * r + s.c1) * r + s.c0;
}

void evaluate32(VectorLevel level, const SineTable& table, const double* phases, double* out) noexcept {
  // The level must be one the CPU supports, because it alone chooses the instruction set.
  switch (level) {
    case VectorLevel::Lanes8: return evaluate32_avx512(table, phases, out);
    case VectorLevel::Lanes4: return evaluate32_avx(table, phases, out);
    case VectorLevel::Scalar: break;
  }
  for (int i = 0; i < kSubsamples; ++i) out[i] = evaluate_one(table, phases[i]);
}

}  // namespace synth::sine
