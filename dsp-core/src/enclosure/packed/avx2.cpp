// Four-lane AVX2 paths. Each group of four intervals is loaded as one vector
// of lower ends and one of upper ends (lanes in the order 0, 2, 1, 3, the
// same for every operand). Products and sums are separate instructions.
#include <algorithm>

#include "base/invariant.hpp"
#include "dsp/enclosure/packed.hpp"

#if defined(__x86_64__)
#include <immintrin.h>

#define DSP_AVX2 __attribute__((target("avx2")))

namespace dsp::packed {
namespace {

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

DSP_AVX2 inline __m256d step_down(__m256d v) {
  const __m256i bits = _mm256_castpd_si256(v);
  const __m256i one = _mm256_set1_epi64x(1);
  const __m256d toward_neg_inf_neg = _mm256_castsi256_pd(_mm256_add_epi64(bits, one));
  const __m256d toward_neg_inf_pos = _mm256_castsi256_pd(_mm256_sub_epi64(bits, one));
  const __m256d z = _mm256_setzero_pd();
  __m256d r = _mm256_blendv_pd(toward_neg_inf_pos, toward_neg_inf_neg,
                               _mm256_cmp_pd(v, z, _CMP_LT_OQ));
  r = _mm256_blendv_pd(r, v, _mm256_cmp_pd(v, _mm256_set1_pd(-Interval::kInf), _CMP_EQ_OQ));
  return _mm256_blendv_pd(r, _mm256_set1_pd(-Interval::kTiny), _mm256_cmp_pd(v, z, _CMP_EQ_OQ));
}

DSP_AVX2 inline __m256d step_up(__m256d v) {
  const __m256i bits = _mm256_castpd_si256(v);
  const __m256i one = _mm256_set1_epi64x(1);
  const __m256d away_pos = _mm256_castsi256_pd(_mm256_add_epi64(bits, one));
  const __m256d toward_zero_neg = _mm256_castsi256_pd(_mm256_sub_epi64(bits, one));
  const __m256d z = _mm256_setzero_pd();
  __m256d r = _mm256_blendv_pd(toward_zero_neg, away_pos, _mm256_cmp_pd(v, z, _CMP_GT_OQ));
  r = _mm256_blendv_pd(r, v, _mm256_cmp_pd(v, _mm256_set1_pd(Interval::kInf), _CMP_EQ_OQ));
  return _mm256_blendv_pd(r, _mm256_set1_pd(Interval::kTiny), _mm256_cmp_pd(v, z, _CMP_EQ_OQ));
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
  const __m256d bad = _mm256_cmp_pd(hi, lo, _CMP_NGE_UQ);
  const __m256d nan = _mm256_set1_pd(std::numeric_limits<double>::quiet_NaN());
  return {_mm256_blendv_pd(step_down(lo), nan, bad), _mm256_blendv_pd(step_up(hi), nan, bad)};
}

// Sum with the exact-zero rules: a zero addend keeps the accumulator, a zero
// accumulator takes the addend.
DSP_AVX2 inline Lanes add_or_identity(Lanes a, Lanes b) {
  Lanes r = add(a, b);
  r = blend(r, a, zero_mask(b));
  return blend(r, b, zero_mask(a));
}

DSP_AVX2 inline Lanes zero_lanes() { return {_mm256_setzero_pd(), _mm256_setzero_pd()}; }

}  // namespace

DSP_AVX2 void accumulate_scaled_avx2(Interval x, std::span<const Interval> input,
                                     std::span<Interval> output) noexcept {
  if (x.is_exact_zero()) return;
  if (!x.is_finite()) return accumulate_scaled_portable(x, input, output);
  const std::size_t n = std::min(input.size(), output.size());
  const Lanes xs = splat(x);
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    const Lanes in = load4(&input[i]);
    const Lanes out = load4(&output[i]);
    if (all_set(_mm256_and_pd(finite_both(in), finite_both(out)))) {
      const __m256d in_zero = zero_mask(in);
      if (all_set(in_zero)) continue;
      const Lanes p = blend(mul(xs, in), zero_lanes(), in_zero);
      Lanes r = add(out, p);
      r = blend(r, p, zero_mask(out));
      r = blend(r, out, in_zero);
      if (all_set(sound_mask(r))) {
        store4(&output[i], r);
        continue;
      }
    }
    accumulate_scaled_portable(x, input.subspan(i, 4), output.subspan(i, 4));
  }
  accumulate_scaled_portable(x, input.subspan(i, n - i), output.subspan(i, n - i));
}

DSP_AVX2 void horner_step_x86(Interval x, std::span<const Interval> coefficients,
                              std::span<Interval> acc) noexcept {
  if (x.is_exact_zero() || !x.is_finite()) return horner_step_portable(x, coefficients, acc);
  const std::size_t n = std::min(coefficients.size(), acc.size());
  const Lanes xs = splat(x);
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    const Lanes a = load4(&acc[i]);
    const Lanes c = load4(&coefficients[i]);
    if (all_set(_mm256_and_pd(finite_both(a), finite_both(c)))) {
      const Lanes p = blend(mul(a, xs), zero_lanes(), zero_mask(a));
      const Lanes r = add_or_identity(p, c);
      if (all_set(sound_mask(r))) {
        store4(&acc[i], r);
        continue;
      }
    }
    horner_step_portable(x, coefficients.subspan(i, 4), acc.subspan(i, 4));
  }
  horner_step_portable(x, coefficients.subspan(i, n - i), acc.subspan(i, n - i));
}

DSP_AVX2 void horner_lanes_x86(std::span<const Interval> xs, std::span<const Interval> coefficients,
                               std::span<Interval> acc) {
  if (xs.size() < acc.size() || coefficients.size() < acc.size()) {
    base::invariant_failure("per-lane Horner step needs xs and coefficients as long as acc");
  }
  const std::size_t n = acc.size();
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    const Lanes a = load4(&acc[i]);
    const Lanes c = load4(&coefficients[i]);
    const Lanes x = load4(&xs[i]);
    if (all_set(_mm256_and_pd(_mm256_and_pd(finite_both(a), finite_both(c)), finite_both(x)))) {
      const Lanes p =
          blend(mul(a, x), zero_lanes(), _mm256_or_pd(zero_mask(a), zero_mask(x)));
      const Lanes r = add_or_identity(p, c);
      if (all_set(sound_mask(r))) {
        store4(&acc[i], r);
        continue;
      }
    }
    horner_lanes_portable(xs.subspan(i, 4), coefficients.subspan(i, 4), acc.subspan(i, 4));
  }
  horner_lanes_portable(xs.subspan(i, n - i), coefficients.subspan(i, n - i),
                        acc.subspan(i, n - i));
}

DSP_AVX2 void symmetric_x86(double w, std::span<const Interval> u, std::span<const Interval> v,
                            std::span<Interval> output) {
  if (!(w - w == 0.0)) return symmetric_portable(w, u, v, output);
  const std::size_t n = output.size();
  const __m256d ws = _mm256_set1_pd(w);
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    if (u.size() < i + 4 || v.size() < i + 4) {
      base::invariant_failure("symmetric taps shorter than the output");
    }
    const Lanes a = load4(&u[i]);
    const Lanes b = load4(&v[i]);
    const Lanes out = load4(&output[i]);
    if (all_set(_mm256_and_pd(_mm256_and_pd(sound_mask(a), sound_mask(b)), sound_mask(out)))) {
      const Lanes s = add_or_identity(a, b);
      // An overflowing pair sum is left to the portable path.
      if (all_set(finite_both(s))) {
        const __m256d p = _mm256_mul_pd(s.lo, ws);
        const __m256d q = _mm256_mul_pd(s.hi, ws);
        const Lanes t = blend({step_down(_mm256_min_pd(p, q)), step_up(_mm256_max_pd(p, q))},
                              zero_lanes(), zero_mask(s));
        const Lanes r = add_or_identity(out, t);
        if (all_set(sound_mask(r))) {
          store4(&output[i], r);
          continue;
        }
      }
    }
    symmetric_portable(w, u.subspan(i, 4), v.subspan(i, 4), output.subspan(i, 4));
  }
  if (i < n) {
    symmetric_portable(w, u.subspan(std::min(i, u.size())), v.subspan(std::min(i, v.size())),
                       output.subspan(i));
  }
}

}  // namespace dsp::packed

#endif
