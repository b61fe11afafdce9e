// The vector forms of the dense overlay clamp, and of the single-term
// evaluation in front of it. Each lane does exactly what the scalar routine
// does: offset + scale x signal as a separate binary64 multiply and add,
// widen the base and bounds, add the value in binary64, replace a sum below
// min by min and above max by max (a NaN sum fails both compares and stays
// NaN), keep the base where the value is exactly 0, and round to binary32
// with the default rounding.
//
// Four members a step (both vector kernels; see choose_dense_kernel). A
// length that is not a multiple of four ends with one step over the last
// four members, overlapping the step before: its inputs are read before
// anything it overlaps is written, so the members done twice get the same
// bits both times. No scalar tail, and nothing left in the upper halves of
// the vector registers when a kernel returns.
#include "synth/modular/runtime/modulation/overlay.hpp"

#include "base/num.hpp"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace synth::overlay_kernels {

namespace {

// The scalar evaluation of single terms, for groups shorter than four
// members. Always inlined, so that inside a vector kernel it is compiled
// with that kernel's encoding: a call out to code built for the baseline
// processor (which the compiler makes without a vzeroupper in front when
// the callee is local to this file) would run it, and the voice after it,
// with the upper halves of the vector registers dirty, which makes every
// later scalar floating-point instruction wait on them.
template <typename Signal>
[[gnu::always_inline]] inline void single_term_plain(float* controls, float* bases, const SingleTerms& t,
                                                    const Signal* signals, std::size_t from, std::size_t n) noexcept {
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

// The clamp of four members: base + value clamped to the bounds, the base
// kept where the value is exactly 0.
__attribute__((target("avx2"))) inline __m128 clamp4(__m128 b32, __m256d v, __m256d lo, __m256d hi) noexcept {
  const __m256d sum = _mm256_add_pd(_mm256_cvtps_pd(b32), v);
  __m256d r = _mm256_blendv_pd(sum, lo, _mm256_cmp_pd(sum, lo, _CMP_LT_OQ));
  r = _mm256_blendv_pd(r, hi, _mm256_cmp_pd(sum, hi, _CMP_GT_OQ));
  const __m128 out = _mm256_cvtpd_ps(r);
  // The keep-base mask, narrowed to four 32-bit lanes.
  const __m256d keep = _mm256_cmp_pd(v, _mm256_setzero_pd(), _CMP_EQ_OQ);
  const __m128i keep32 = _mm256_castsi256_si128(
      _mm256_permutevar8x32_epi32(_mm256_castpd_si256(keep), _mm256_setr_epi32(0, 2, 4, 6, 0, 2, 4, 6)));
  return _mm_blendv_ps(out, b32, _mm_castsi128_ps(keep32));
}

// Four {min, max} pairs, widened: the minimums gathered into the low half
// and the maximums into the high half first.
__attribute__((target("avx2"))) inline void bounds4(const OverlayBounds* bounds, __m256d& lo, __m256d& hi) noexcept {
  const __m256 pairs = _mm256_loadu_ps(reinterpret_cast<const float*>(bounds));
  const __m256 split = _mm256_permutevar8x32_ps(pairs, _mm256_setr_epi32(0, 2, 4, 6, 1, 3, 5, 7));
  lo = _mm256_cvtps_pd(_mm256_castps256_ps128(split));
  hi = _mm256_cvtps_pd(_mm256_extractf128_ps(split, 1));
}

__attribute__((target("avx2"))) inline __m128 clamp4_at(const float* base, const double* value,
                                                       const OverlayBounds* bounds, std::size_t i) noexcept {
  __m256d lo, hi;
  bounds4(bounds + i, lo, hi);
  return clamp4(_mm_loadu_ps(base + i), _mm256_loadu_pd(value + i), lo, hi);
}

// Four signals widened to binary64 (widening is exact, as the scalar cast
// is). Separate loads: the hardware gathers are slower than these on the
// processors measured.
__attribute__((target("avx2"))) inline __m256d gather4(const float* signals, const std::int32_t* index) noexcept {
  return _mm256_cvtps_pd(_mm_setr_ps(signals[index[0]], signals[index[1]], signals[index[2]], signals[index[3]]));
}
__attribute__((target("avx2"))) inline __m256d gather4(const double* signals, const std::int32_t* index) noexcept {
  return _mm256_setr_pd(signals[index[0]], signals[index[1]], signals[index[2]], signals[index[3]]);
}

// The modulated controls of four members from their bases `b32`, their
// values offset + scale x signal.
template <typename Signal>
__attribute__((target("avx2"))) inline __m128 single_term4_at(__m128 b32, const SingleTerms& t, const Signal* signals,
                                                             std::size_t i) noexcept {
  const __m256d s = gather4(signals, t.source + i);
  const __m256d v = _mm256_add_pd(_mm256_loadu_pd(t.offset + i), _mm256_mul_pd(_mm256_loadu_pd(t.scale + i), s));
  return clamp4(b32, v, _mm256_loadu_pd(t.min + i), _mm256_loadu_pd(t.max + i));
}

// Single terms, n >= 4.
template <typename Signal>
__attribute__((target("avx2"))) inline void single_terms4(float* controls, float* bases, const SingleTerms t,
                                                         const Signal* signals, std::size_t n) noexcept {
  const std::size_t last = n - 4;
  const __m128 last_bases = _mm_loadu_ps(controls + last);
  for (std::size_t i = 0; i < last; i += 4) {
    const __m128 b32 = _mm_loadu_ps(controls + i);
    _mm_storeu_ps(bases + i, b32);
    _mm_storeu_ps(controls + i, single_term4_at(b32, t, signals, i));
  }
  _mm_storeu_ps(bases + last, last_bases);
  _mm_storeu_ps(controls + last, single_term4_at(last_bases, t, signals, last));
}

// Groups shorter than four members take the scalar form.
template <typename Signal>
__attribute__((target("avx2"))) inline void single_terms(float* controls, float* bases, const SingleTerms& t,
                                                        const Signal* signals, std::size_t n) noexcept {
  if (n >= 4) {
    single_terms4(controls, bases, t, signals, n);
  } else {
    single_term_plain(controls, bases, t, signals, 0, n);
  }
}

}  // namespace

// The clamp reads bases and values from arrays it does not write.
__attribute__((target("avx2"))) void clamp_avx2(const float* base, const double* value, const OverlayBounds* bounds,
                                                float* out, std::size_t n) noexcept {
  if (n < 4) return clamp_scalar(base, value, bounds, out, n);
  const std::size_t last = n - 4;
  for (std::size_t i = 0; i < last; i += 4) _mm_storeu_ps(out + i, clamp4_at(base, value, bounds, i));
  _mm_storeu_ps(out + last, clamp4_at(base, value, bounds, last));
}

__attribute__((target("avx2"))) void single_term_avx2(float* controls, float* bases, const SingleTerms& terms,
                                                      const float* signals, std::size_t n) noexcept {
  single_terms(controls, bases, terms, signals, n);
}
__attribute__((target("avx2"))) void single_term_avx2(float* controls, float* bases, const SingleTerms& terms,
                                                      const double* signals, std::size_t n) noexcept {
  single_terms(controls, bases, terms, signals, n);
}

#else

void clamp_avx2(const float* base, const double* value, const OverlayBounds* bounds, float* out,
                std::size_t n) noexcept {
  clamp_scalar(base, value, bounds, out, n);
}

void single_term_avx2(float* controls, float* bases, const SingleTerms& terms, const float* signals, std::size_t n) noexcept {
  single_term_plain(controls, bases, terms, signals, 0, n);
}
void single_term_avx2(float* controls, float* bases, const SingleTerms& terms, const double* signals, std::size_t n) noexcept {
  single_term_plain(controls, bases, terms, signals, 0, n);
}

#endif

}  // namespace synth::overlay_kernels
