#pragma once
// Four-lane AVX2 helpers shared by the vector interval kernels. A group of
// four intervals is held as one vector of lower ends and one of upper ends
// (lanes in the order 0, 2, 1, 3, the same for every operand). Products and
// sums are separate instructions; the rounding and exact-zero rules are
// those of the scalar interval operations.
#if defined(__x86_64__)
#include <immintrin.h>

#include <limits>

#include "dsp/enclosure/interval.hpp"

#define DSP_AVX2 __attribute__((target("avx2")))

namespace dsp::lanes {


struct Lanes {
  __m256d lo;
  __m256d hi;
};

DSP_AVX2 inline Lanes load4(const Interval* p) {
  const double* d = reinterpret_cast<const double*>(p);
  const __m256d a = _mm256_loadu_pd(d);
  const __m256d b = _mm256_loadu_pd(d + 4);
  return {_mm256_unpacklo_pd(a, b), _mm256_unpackhi_pd(a, b)};
}

DSP_AVX2 inline void store4(Interval* p, Lanes v) {
  double* d = reinterpret_cast<double*>(p);
  _mm256_storeu_pd(d, _mm256_unpacklo_pd(v.lo, v.hi));
  _mm256_storeu_pd(d + 4, _mm256_unpackhi_pd(v.lo, v.hi));
}

DSP_AVX2 inline Lanes splat(Interval x) {
  return {_mm256_set1_pd(x.lower), _mm256_set1_pd(x.upper)};
}

DSP_AVX2 inline __m256d finite_mask(__m256d v) {
  return _mm256_cmp_pd(_mm256_sub_pd(v, v), _mm256_setzero_pd(), _CMP_EQ_OQ);
}

DSP_AVX2 inline bool all_set(__m256d mask) { return _mm256_movemask_pd(mask) == 0xF; }

DSP_AVX2 inline __m256d finite_both(Lanes v) {
  return _mm256_and_pd(finite_mask(v.lo), finite_mask(v.hi));
}

DSP_AVX2 inline __m256d zero_mask(Lanes v) {
  const __m256d z = _mm256_setzero_pd();
  return _mm256_and_pd(_mm256_cmp_pd(v.lo, z, _CMP_EQ_OQ), _mm256_cmp_pd(v.hi, z, _CMP_EQ_OQ));
}

// Lanes that are finite and ordered.
DSP_AVX2 inline __m256d sound_mask(Lanes v) {
  return _mm256_and_pd(finite_both(v), _mm256_cmp_pd(v.lo, v.hi, _CMP_LE_OQ));
}

DSP_AVX2 inline Lanes blend(Lanes a, Lanes b, __m256d take_b) {
  return {_mm256_blendv_pd(a.lo, b.lo, take_b), _mm256_blendv_pd(a.hi, b.hi, take_b)};
}

// One representable step toward -inf / +inf; zero of either sign steps to the
// smallest subnormal. Infinite ends step to NaN patterns, which every result
// guard refuses, so those lanes are left to the scalar path.
DSP_AVX2 inline __m256d step_down(__m256d v) {
  const __m256i bits = _mm256_castpd_si256(v);
  const __m256i negative = _mm256_cmpgt_epi64(_mm256_setzero_si256(), bits);
  const __m256i r = _mm256_sub_epi64(bits, _mm256_or_si256(negative, _mm256_set1_epi64x(1)));
  return _mm256_blendv_pd(_mm256_castsi256_pd(r), _mm256_set1_pd(-Interval::kTiny),
                          _mm256_cmp_pd(v, _mm256_setzero_pd(), _CMP_EQ_OQ));
}

DSP_AVX2 inline __m256d step_up(__m256d v) {
  const __m256i bits = _mm256_castpd_si256(v);
  const __m256i negative = _mm256_cmpgt_epi64(_mm256_setzero_si256(), bits);
  const __m256i r = _mm256_add_epi64(bits, _mm256_or_si256(negative, _mm256_set1_epi64x(1)));
  return _mm256_blendv_pd(_mm256_castsi256_pd(r), _mm256_set1_pd(Interval::kTiny),
                          _mm256_cmp_pd(v, _mm256_setzero_pd(), _CMP_EQ_OQ));
}

// Outward product of finite lanes (no NaN can arise).
DSP_AVX2 inline Lanes mul(Lanes a, Lanes b) {
  const __m256d p1 = _mm256_mul_pd(a.lo, b.lo);
  const __m256d p2 = _mm256_mul_pd(a.lo, b.hi);
  const __m256d p3 = _mm256_mul_pd(b.lo, a.hi);
  const __m256d p4 = _mm256_mul_pd(b.hi, a.hi);
  const __m256d mn = _mm256_min_pd(_mm256_min_pd(p1, p2), _mm256_min_pd(p3, p4));
  const __m256d mx = _mm256_max_pd(_mm256_max_pd(p1, p2), _mm256_max_pd(p3, p4));
  return {step_down(mn), step_up(mx)};
}

// Outward sum; a reversed or undefined pair becomes NaN ends, which the
// result guard refuses, so the portable path decides those lanes.
DSP_AVX2 inline Lanes add(Lanes a, Lanes b) {
  const __m256d lo = _mm256_add_pd(a.lo, b.lo);
  const __m256d hi = _mm256_add_pd(a.hi, b.hi);
  const __m256d bad = _mm256_cmp_pd(hi, lo, _CMP_NGE_UQ);  // all ones: a NaN pattern
  return {_mm256_or_pd(step_down(lo), bad), _mm256_or_pd(step_up(hi), bad)};
}

// Sum with the exact-zero rules: a zero addend keeps the accumulator, a zero
// accumulator takes the addend.
DSP_AVX2 inline Lanes add_or_identity(Lanes a, Lanes b) {
  Lanes r = add(a, b);
  r = blend(r, a, zero_mask(b));
  return blend(r, b, zero_mask(a));
}

DSP_AVX2 inline Lanes zero_lanes() { return {_mm256_setzero_pd(), _mm256_setzero_pd()}; }


}  // namespace dsp::lanes

#endif
