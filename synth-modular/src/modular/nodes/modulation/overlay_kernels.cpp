// The vector forms of the dense overlay clamp, and of the single-term
// evaluation in front of it. Each lane does exactly what the scalar routine
// does: offset + scale x signal as a separate binary64 multiply and add,
// widen the base and bounds, add the value in binary64, replace a sum below min by min and above max by max (a NaN sum
// fails both compares and stays NaN), keep the base where the value is
// exactly 0, and round to binary32 with the default rounding.
#include "synth/modular/nodes/modulation/overlay.hpp"

#include "base/num.hpp"

#if defined(__x86_64__)
// GCC 12's AVX-512 intrinsics read deliberately undefined registers.
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>
#endif

namespace synth::overlay_kernels {

namespace {

// The scalar evaluation of single terms, for the tails. Always inlined, so
// that inside a vector kernel the tail is compiled with that kernel's
// encoding: a call out to code built for the baseline processor would run
// it, and everything after it until the next vzeroupper, with the upper
// halves of the vector registers still dirty (the compiler leaves out the
// vzeroupper before a tail call to a local function), which on the
// processors measured slows every later scalar floating-point instruction
// of the voice.
template <typename Signal>
[[gnu::always_inline]] inline void single_term_plain(float* controls, float* bases, const SingleTerms& t, const Signal* signals, std::size_t from,
                       std::size_t n) noexcept {
  for (std::size_t i = from; i < n; ++i) {
    const float b = controls[i];
    bases[i] = b;
    const double value = t.offset[i] + t.scale[i] * static_cast<double>(signals[t.source[i]]);
    if (value != 0.0) controls[i] = static_cast<float>(base::fclamp(static_cast<double>(b) + value, t.min[i], t.max[i]));
  }
}


}  // namespace

#if defined(__x86_64__)

namespace {

__attribute__((target("avx2"))) inline __m128 clamp4(const float* base, __m256d v,
                                                    const OverlayBounds* bounds) noexcept {
  const __m128 b32 = _mm_loadu_ps(base);
  const __m256d b = _mm256_cvtps_pd(b32);
  // Four {min, max} pairs: gather the minimums into the low half and the
  // maximums into the high half.
  const __m256 pairs = _mm256_loadu_ps(reinterpret_cast<const float*>(bounds));
  const __m256 split = _mm256_permutevar8x32_ps(pairs, _mm256_setr_epi32(0, 2, 4, 6, 1, 3, 5, 7));
  const __m256d lo = _mm256_cvtps_pd(_mm256_castps256_ps128(split));
  const __m256d hi = _mm256_cvtps_pd(_mm256_extractf128_ps(split, 1));
  const __m256d sum = _mm256_add_pd(b, v);
  __m256d r = _mm256_blendv_pd(sum, lo, _mm256_cmp_pd(sum, lo, _CMP_LT_OQ));
  r = _mm256_blendv_pd(r, hi, _mm256_cmp_pd(sum, hi, _CMP_GT_OQ));
  const __m128 out = _mm256_cvtpd_ps(r);
  // The keep-base mask, narrowed to four 32-bit lanes.
  const __m256d keep = _mm256_cmp_pd(v, _mm256_setzero_pd(), _CMP_EQ_OQ);
  const __m128i keep32 = _mm256_castsi256_si128(
      _mm256_permutevar8x32_epi32(_mm256_castpd_si256(keep), _mm256_setr_epi32(0, 2, 4, 6, 0, 2, 4, 6)));
  return _mm_blendv_ps(out, b32, _mm_castsi128_ps(keep32));
}

__attribute__((target("avx512f,avx2"))) inline __m256 clamp8(const float* base, __m512d v,
                                                           const OverlayBounds* bounds) noexcept {
  const __m512i split_index = _mm512_setr_epi32(0, 2, 4, 6, 8, 10, 12, 14, 1, 3, 5, 7, 9, 11, 13, 15);
  const __m256 b32 = _mm256_loadu_ps(base);
  const __m512d b = _mm512_cvtps_pd(b32);
  const __m512 pairs = _mm512_loadu_ps(reinterpret_cast<const float*>(bounds));
  const __m512 split = _mm512_permutexvar_ps(split_index, pairs);
  const __m512d lo = _mm512_cvtps_pd(_mm512_castps512_ps256(split));
  const __m512d hi = _mm512_cvtps_pd(_mm256_castpd_ps(_mm512_extractf64x4_pd(_mm512_castps_pd(split), 1)));
  const __m512d sum = _mm512_add_pd(b, v);
  __m512d r = _mm512_mask_blend_pd(_mm512_cmp_pd_mask(sum, lo, _CMP_LT_OQ), sum, lo);
  r = _mm512_mask_blend_pd(_mm512_cmp_pd_mask(sum, hi, _CMP_GT_OQ), r, hi);
  const __m256 narrowed = _mm512_cvtpd_ps(r);
  const __mmask8 keep = _mm512_cmp_pd_mask(v, _mm512_setzero_pd(), _CMP_EQ_OQ);
  // Eight lanes of binary32: blend with a 256-bit mask built from the
  // 8-bit one (AVX-512F alone has no 256-bit masked blend).
  const __m256i bits = _mm256_setr_epi32(1, 2, 4, 8, 16, 32, 64, 128);
  const __m256i lanes = _mm256_cmpeq_epi32(_mm256_and_si256(_mm256_set1_epi32(keep), bits), bits);
  return _mm256_blendv_ps(narrowed, b32, _mm256_castsi256_ps(lanes));
}

// Four or eight signals widened to binary64 (widening is exact, as the
// scalar cast is). Separate loads: the hardware gathers are slower than
// these on the processors measured.
__attribute__((target("avx2"))) inline __m256d gather4(const float* signals, const std::int32_t* index) noexcept {
  return _mm256_cvtps_pd(_mm_setr_ps(signals[index[0]], signals[index[1]], signals[index[2]], signals[index[3]]));
}
__attribute__((target("avx2"))) inline __m256d gather4(const double* signals, const std::int32_t* index) noexcept {
  return _mm256_setr_pd(signals[index[0]], signals[index[1]], signals[index[2]], signals[index[3]]);
}
__attribute__((target("avx512f,avx2"))) inline __m512d gather8(const float* signals, const std::int32_t* index) noexcept {
  return _mm512_cvtps_pd(_mm256_setr_ps(signals[index[0]], signals[index[1]], signals[index[2]], signals[index[3]],
                                        signals[index[4]], signals[index[5]], signals[index[6]], signals[index[7]]));
}
__attribute__((target("avx512f,avx2"))) inline __m512d gather8(const double* signals, const std::int32_t* index) noexcept {
  return _mm512_setr_pd(signals[index[0]], signals[index[1]], signals[index[2]], signals[index[3]], signals[index[4]],
                        signals[index[5]], signals[index[6]], signals[index[7]]);
}

// The modulated controls of four members from their bases `b32`: offset +
// scale x signal, base + value clamped to the bounds, the base kept where
// the value is exactly 0.
template <typename Signal>
__attribute__((target("avx2"))) inline __m128 single_term4_result(__m128 b32, const SingleTerms& t,
                                                                 const Signal* signals, std::size_t i) noexcept {
  const __m256d s = gather4(signals, t.source + i);
  const __m256d v = _mm256_add_pd(_mm256_loadu_pd(t.offset + i), _mm256_mul_pd(_mm256_loadu_pd(t.scale + i), s));
  const __m256d lo = _mm256_loadu_pd(t.min + i);
  const __m256d hi = _mm256_loadu_pd(t.max + i);
  const __m256d sum = _mm256_add_pd(_mm256_cvtps_pd(b32), v);
  __m256d r = _mm256_blendv_pd(sum, lo, _mm256_cmp_pd(sum, lo, _CMP_LT_OQ));
  r = _mm256_blendv_pd(r, hi, _mm256_cmp_pd(sum, hi, _CMP_GT_OQ));
  const __m128 out = _mm256_cvtpd_ps(r);
  const __m256d keep = _mm256_cmp_pd(v, _mm256_setzero_pd(), _CMP_EQ_OQ);
  const __m128i keep32 = _mm256_castsi256_si128(
      _mm256_permutevar8x32_epi32(_mm256_castpd_si256(keep), _mm256_setr_epi32(0, 2, 4, 6, 0, 2, 4, 6)));
  return _mm_blendv_ps(out, b32, _mm_castsi128_ps(keep32));
}

// The same for eight members.
template <typename Signal>
__attribute__((target("avx512f,avx2"))) inline __m256 single_term8_result(__m256 b32, const SingleTerms& t,
                                                                        const Signal* signals, std::size_t i) noexcept {
  const __m512d s = gather8(signals, t.source + i);
  const __m512d v = _mm512_add_pd(_mm512_loadu_pd(t.offset + i), _mm512_mul_pd(_mm512_loadu_pd(t.scale + i), s));
  const __m512d lo = _mm512_loadu_pd(t.min + i);
  const __m512d hi = _mm512_loadu_pd(t.max + i);
  const __m512d sum = _mm512_add_pd(_mm512_cvtps_pd(b32), v);
  __m512d r = _mm512_mask_blend_pd(_mm512_cmp_pd_mask(sum, lo, _CMP_LT_OQ), sum, lo);
  r = _mm512_mask_blend_pd(_mm512_cmp_pd_mask(sum, hi, _CMP_GT_OQ), r, hi);
  const __m256 narrowed = _mm512_cvtpd_ps(r);
  const __mmask8 keep = _mm512_cmp_pd_mask(v, _mm512_setzero_pd(), _CMP_EQ_OQ);
  const __m256i bits = _mm256_setr_epi32(1, 2, 4, 8, 16, 32, 64, 128);
  const __m256i lanes = _mm256_cmpeq_epi32(_mm256_and_si256(_mm256_set1_epi32(keep), bits), bits);
  return _mm256_blendv_ps(narrowed, b32, _mm256_castsi256_ps(lanes));
}

// A group of n >= 4 members four at a time. A length that is not a
// multiple of four ends with one step over the last four members, which
// overlaps the step before: its bases are read before any control is
// written, so the members done twice get the same bases, values and bits
// both times. No scalar tail, and no masks.
template <typename Signal>
__attribute__((target("avx2"))) inline void single_term4(float* controls, float* bases, const SingleTerms t,
                                                        const Signal* signals, std::size_t n) noexcept {
  const std::size_t last = n - 4;
  const __m128 last_bases = _mm_loadu_ps(controls + last);
  for (std::size_t i = 0; i < last; i += 4) {
    const __m128 b32 = _mm_loadu_ps(controls + i);
    _mm_storeu_ps(bases + i, b32);
    _mm_storeu_ps(controls + i, single_term4_result(b32, t, signals, i));
  }
  _mm_storeu_ps(bases + last, last_bases);
  _mm_storeu_ps(controls + last, single_term4_result(last_bases, t, signals, last));
}

// Eight at a time for n >= 8, the same way.
template <typename Signal>
__attribute__((target("avx512f,avx2"))) inline void single_term8(float* controls, float* bases, const SingleTerms t,
                                                               const Signal* signals, std::size_t n) noexcept {
  const std::size_t last = n - 8;
  const __m256 last_bases = _mm256_loadu_ps(controls + last);
  for (std::size_t i = 0; i < last; i += 8) {
    const __m256 b32 = _mm256_loadu_ps(controls + i);
    _mm256_storeu_ps(bases + i, b32);
    _mm256_storeu_ps(controls + i, single_term8_result(b32, t, signals, i));
  }
  _mm256_storeu_ps(bases + last, last_bases);
  _mm256_storeu_ps(controls + last, single_term8_result(last_bases, t, signals, last));
}

// Groups shorter than the kernel's width: the next narrower form, scalar
// below four members.
template <typename Signal>
__attribute__((target("avx2"))) inline void single_term_by4(float* controls, float* bases, const SingleTerms& t,
                                                           const Signal* signals, std::size_t n) noexcept {
  if (n >= 4) {
    single_term4(controls, bases, t, signals, n);
  } else {
    single_term_plain(controls, bases, t, signals, 0, n);
  }
}

template <typename Signal>
__attribute__((target("avx512f,avx2"))) inline void single_term_by8(float* controls, float* bases,
                                                                  const SingleTerms& t, const Signal* signals,
                                                                  std::size_t n) noexcept {
  if (n >= 8) {
    single_term8(controls, bases, t, signals, n);
  } else {
    single_term_by4(controls, bases, t, signals, n);
  }
}

}  // namespace

// The clamp reads bases and values from arrays it does not write, so a
// length that is not a multiple of the width ends with one overlapping step
// over the last members, as the single-term kernels do.
__attribute__((target("avx2"))) void clamp_avx2(const float* base, const double* value, const OverlayBounds* bounds,
                                                float* out, std::size_t n) noexcept {
  if (n < 4) {
    clamp_scalar(base, value, bounds, out, n);
    return;
  }
  const std::size_t last = n - 4;
  for (std::size_t i = 0; i < last; i += 4) {
    _mm_storeu_ps(out + i, clamp4(base + i, _mm256_loadu_pd(value + i), bounds + i));
  }
  _mm_storeu_ps(out + last, clamp4(base + last, _mm256_loadu_pd(value + last), bounds + last));
}

__attribute__((target("avx512f,avx2"))) void clamp_avx512(const float* base, const double* value,
                                                          const OverlayBounds* bounds, float* out,
                                                          std::size_t n) noexcept {
  if (n < 8) {
    clamp_avx2(base, value, bounds, out, n);
    return;
  }
  const std::size_t last = n - 8;
  for (std::size_t i = 0; i < last; i += 8) {
    _mm256_storeu_ps(out + i, clamp8(base + i, _mm512_loadu_pd(value + i), bounds + i));
  }
  _mm256_storeu_ps(out + last, clamp8(base + last, _mm512_loadu_pd(value + last), bounds + last));
}

__attribute__((target("avx2"))) void single_term_avx2(float* controls, float* bases, const SingleTerms& terms,
                                                      const float* signals, std::size_t n) noexcept {
  single_term_by4(controls, bases, terms, signals, n);
}
__attribute__((target("avx2"))) void single_term_avx2(float* controls, float* bases, const SingleTerms& terms,
                                                      const double* signals, std::size_t n) noexcept {
  single_term_by4(controls, bases, terms, signals, n);
}
__attribute__((target("avx512f,avx2"))) void single_term_avx512(float* controls, float* bases, const SingleTerms& terms,
                                                                const float* signals, std::size_t n) noexcept {
  single_term_by8(controls, bases, terms, signals, n);
}
__attribute__((target("avx512f,avx2"))) void single_term_avx512(float* controls, float* bases, const SingleTerms& terms,
                                                                const double* signals, std::size_t n) noexcept {
  single_term_by8(controls, bases, terms, signals, n);
}

#else

void clamp_avx2(const float* base, const double* value, const OverlayBounds* bounds, float* out,
                std::size_t n) noexcept {
  clamp_scalar(base, value, bounds, out, n);
}
void clamp_avx512(const float* base, const double* value, const OverlayBounds* bounds, float* out,
                  std::size_t n) noexcept {
  clamp_scalar(base, value, bounds, out, n);
}

void single_term_avx2(float* controls, float* bases, const SingleTerms& terms, const float* signals, std::size_t n) noexcept {
  single_term_plain(controls, bases, terms, signals, 0, n);
}
void single_term_avx2(float* controls, float* bases, const SingleTerms& terms, const double* signals, std::size_t n) noexcept {
  single_term_plain(controls, bases, terms, signals, 0, n);
}
void single_term_avx512(float* controls, float* bases, const SingleTerms& terms, const float* signals, std::size_t n) noexcept {
  single_term_plain(controls, bases, terms, signals, 0, n);
}
void single_term_avx512(float* controls, float* bases, const SingleTerms& terms, const double* signals, std::size_t n) noexcept {
  single_term_plain(controls, bases, terms, signals, 0, n);
}

#endif

}  // namespace synth::overlay_kernels
