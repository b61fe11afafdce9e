/*
 * Recomputes the biquad coefficients of a row of noise filter sections, each from a pole frequency
 * and a zero frequency that is a fixed ratio of it. select_kernel names a kernel for a count and
 * the CPU, and run dispatches on it. The vector kernels process whole groups of 8 or 4 sections
 * and leave the rest to retune_from, the scalar routine. Pole records live in the caller's array:
 * they are rewritten when rebuild_poles is set and read as they stand otherwise.
 */
#include "synth/noise/retuner.hpp"

#include <cmath>
#include <numbers>

#include "base/cpu.hpp"
#include "base/invariant.hpp"
#include "synth/noise/lanes.hpp"

#if defined(__x86_64__) || defined(__i386__)
// GCC 12's AVX-512 intrinsics read deliberately undefined registers.
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
// The lane helpers pass vectors by value; they are only ever inlined into the
// kernels compiled for the matching target (`flatten`), never called across the ABI.
#pragma GCC diagnostic ignored "-Wpsabi"
#include <immintrin.h>
#define SYNTH_NOISE_X86 1
#endif

namespace synth::noise_retuner {

namespace {
// The constants are tied together: up to rounding, kS1 is 1 - kH1 and kS0 is 1 - kM + kH0. That
// makes the square of s in matched_section equal squared_magnitude at x = 1, so changing one alone
// breaks the match.
constexpr double kS1 = 0.16827744039039283;
constexpr double kS0 = 0.07598850481752528;
constexpr double kH0 = 0.26062022079755076;
constexpr double kH1 = 0.8317225596096072;
constexpr double kM = 1.1846317159800255;

void check_count(std::size_t count) {
  if (count > kNoiseMaxSections) base::invariant_failure("noise retuning count exceeds capacity");
}

// One section of the scalar routine; the vector kernels repeat this arithmetic
// in this order, lane by lane.
void retune_section(const NoiseRetuneRequest& r, MatchedSection* poles, SpectrumBiquad* biquads, std::size_t i) noexcept {
  const double f = r.poles[i];
  // Without a rebuild the existing record is used, so poles must already hold records for the same
  // frequencies and rate.
  if (r.rebuild_poles) poles[i] = matched_section(f, r.rate);
  const MatchedSection p = poles[i];
  const MatchedSection z = matched_section(f * r.zero_ratio, r.rate);
  // Scales the numerator so that its squared magnitude at r.x equals the denominator's, which
  // gives the section unit gain there.
  const double c = std::sqrt(squared_magnitude(p.q, r.x) / squared_magnitude(z.q, r.x));
  SpectrumBiquad& b = biquads[i];
  b.a1 = p.a1 / p.a0;
  b.a2 = p.a2 / p.a0;
  // Equal q means the zeros sit on the poles. Copying the denominator gives an exact pass-through
  // and keeps c out of it, which would be NaN if both magnitudes were 0 or infinite.
  if (p.q == z.q) {
    b.b0 = 1.0;
    b.b1 = b.a1;
    b.b2 = b.a2;
  } else {
    b.b0 = c * z.a0 / p.a0;
    b.b1 = c * z.a1 / p.a0;
    b.b2 = c * z.a2 / p.a0;
  }
}
}  // namespace

// Solves for coefficients that sum to 1 and whose alternating sum a0 - a1 + a2 is s. a0 and a2 are
// the two roots of y*y - g*y - h/4 = 0, so they add up to g, and g plus a1 is 1. The frequency
// must be nonzero, as it is a divisor.
MatchedSection matched_section(double frequency, double rate) noexcept {
  const double t = rate / (std::numbers::pi * frequency);
  const double q = t * t;
  const double s = std::sqrt(kS1 * q + kS0);
  const double g = (1.0 + s) / 2.0;
  const double h = -(kH0 - kH1 * q) / 4.0;
  MatchedSection m;
  m.a0 = (g + std::sqrt(g * g + h)) / 2.0;
  m.a1 = (1.0 - s) / 2.0;
  // Taken from the product of the roots, -h/4, and not as g - a0, which would lose digits when a0
  // is close to g.
  m.a2 = -h / (4.0 * m.a0);
  m.q = q;
  return m;
}

// x is the squared sine of half the angular frequency: x = 0 gives 1, the squared coefficient sum,
// and x = 1 gives s squared. The polynomial therefore needs only q, not a0 to a2.
double squared_magnitude(double q, double x) noexcept { return 1.0 + (q - kM) * x + (kH0 - kH1 * q) * (x * x); }

void retune_from(const NoiseRetuneRequest& request, MatchedSection* poles, SpectrumBiquad* biquads, std::size_t first) {
  check_count(request.count);
  for (std::size_t i = first; i < request.count; ++i) retune_section(request, poles, biquads, i);
}

#ifdef SYNTH_NOISE_X86
namespace {

struct Avx {
  using V = __m256d;
  static constexpr std::size_t kLanes = 4;
  __attribute__((target("avx"))) static V set1(double v) { return _mm256_set1_pd(v); }
  __attribute__((target("avx"))) static V load(const double* p) { return _mm256_loadu_pd(p); }
  __attribute__((target("avx"))) static void store(double* p, V v) { _mm256_storeu_pd(p, v); }
  __attribute__((target("avx"))) static V add(V a, V b) { return _mm256_add_pd(a, b); }
  __attribute__((target("avx"))) static V sub(V a, V b) { return _mm256_sub_pd(a, b); }
  __attribute__((target("avx"))) static V mul(V a, V b) { return _mm256_mul_pd(a, b); }
  __attribute__((target("avx"))) static V div(V a, V b) { return _mm256_div_pd(a, b); }
  __attribute__((target("avx"))) static V sqrt(V a) { return _mm256_sqrt_pd(a); }
  __attribute__((target("avx"))) static V neg(V a) { return _mm256_xor_pd(a, _mm256_set1_pd(-0.0)); }
  // where p == z take `yes`, else `no`
  __attribute__((target("avx"))) static V select_eq(V p, V z, V yes, V no) {
    // The mask picks the second operand, hence no before yes. The ordered compare is false for
    // NaN, so a NaN q takes no, as == does in the scalar code.
    return _mm256_blendv_pd(no, yes, _mm256_cmp_pd(p, z, _CMP_EQ_OQ));
  }
};

struct Avx512 {
  using V = __m512d;
  static constexpr std::size_t kLanes = 8;
  __attribute__((target("avx512f"))) static V set1(double v) { return _mm512_set1_pd(v); }
  __attribute__((target("avx512f"))) static V load(const double* p) { return _mm512_loadu_pd(p); }
  __attribute__((target("avx512f"))) static void store(double* p, V v) { _mm512_storeu_pd(p, v); }
  __attribute__((target("avx512f"))) static V add(V a, V b) { return _mm512_add_pd(a, b); }
  __attribute__((target("avx512f"))) static V sub(V a, V b) { return _mm512_sub_pd(a, b); }
  __attribute__((target("avx512f"))) static V mul(V a, V b) { return _mm512_mul_pd(a, b); }
  __attribute__((target("avx512f"))) static V div(V a, V b) { return _mm512_div_pd(a, b); }
  __attribute__((target("avx512f"))) static V sqrt(V a) { return _mm512_sqrt_pd(a); }
  // A floating-point xor on 512 bits needs AVX512DQ, beyond this target, so the sign is flipped by
  // subtraction. Starting from -0.0 rather than 0.0 turns +0 into -0 too.
  __attribute__((target("avx512f"))) static V neg(V a) { return _mm512_sub_pd(_mm512_set1_pd(-0.0), a); }
  __attribute__((target("avx512f"))) static V select_eq(V p, V z, V yes, V no) {
    return _mm512_mask_blend_pd(_mm512_cmp_pd_mask(p, z, _CMP_EQ_OQ), no, yes);
  }
};

// Lane-major pole records of one group: a0, a1, a2, q rows of `L` lanes.
template <std::size_t L>
struct Lanes {
  double a0[L], a1[L], a2[L], q[L];
};

template <class S>
struct Matched {
  typename S::V a0, a1, a2, q;
};

// Must stay in step with matched_section, since the sections left over from the groups are
// computed there.
template <class S>
inline Matched<S> matched_v(typename S::V f, typename S::V rate) {
  using V = typename S::V;
  const V t = S::div(rate, S::mul(S::set1(std::numbers::pi), f));
  const V q = S::mul(t, t);
  const V s = S::sqrt(S::add(S::mul(S::set1(kS1), q), S::set1(kS0)));
  const V g = S::div(S::add(S::set1(1.0), s), S::set1(2.0));
  const V h = S::div(S::neg(S::sub(S::set1(kH0), S::mul(S::set1(kH1), q))), S::set1(4.0));
  Matched<S> m;
  m.a0 = S::div(S::add(g, S::sqrt(S::add(S::mul(g, g), h))), S::set1(2.0));
  m.a1 = S::div(S::sub(S::set1(1.0), s), S::set1(2.0));
  m.a2 = S::div(S::neg(h), S::mul(S::set1(4.0), m.a0));
  m.q = q;
  return m;
}

template <class S>
inline typename S::V magnitude_v(typename S::V q, typename S::V x, typename S::V xx) {
  return S::add(S::add(S::set1(1.0), S::mul(S::sub(q, S::set1(kM)), x)),
                S::mul(S::sub(S::set1(kH0), S::mul(S::set1(kH1), q)), xx));
}

// Moves `L` records of 4 fields between section-major and lane-major order.
template <std::size_t L>
void records_to_lanes(const MatchedSection* rec, Lanes<L>& out) noexcept {
  // The transpose turns rows of one section's four fields into rows of one field across four
  // sections, so t[3] holds the four q values.
  if constexpr (L == 4) {
    double in[4][4];
    double t[4][4];
    for (std::size_t i = 0; i < 4; ++i) {
      in[i][0] = rec[i].a0;
      in[i][1] = rec[i].a1;
      in[i][2] = rec[i].a2;
      in[i][3] = rec[i].q;
    }
    noise_lanes::transpose4(in, t);
    for (std::size_t i = 0; i < 4; ++i) {
      out.a0[i] = t[0][i];
      out.a1[i] = t[1][i];
      out.a2[i] = t[2][i];
      out.q[i] = t[3][i];
    }
  } else {
    for (std::size_t i = 0; i < L; ++i) {
      out.a0[i] = rec[i].a0;
      out.a1[i] = rec[i].a1;
      out.a2[i] = rec[i].a2;
      out.q[i] = rec[i].q;
    }
  }
}

template <class S>
inline void retune_group(const NoiseRetuneRequest& r, MatchedSection* poles,
                                                        SpectrumBiquad* biquads, std::size_t first) {
  using V = typename S::V;
  constexpr std::size_t L = S::kLanes;
  const V rate = S::set1(r.rate);
  const V f = S::load(r.poles + first);
  Matched<S> p;
  if (r.rebuild_poles) {
    p = matched_v<S>(f, rate);
    alignas(64) double a0[L], a1[L], a2[L], q[L];
    S::store(a0, p.a0);
    S::store(a1, p.a1);
    S::store(a2, p.a2);
    S::store(q, p.q);
    // Written back so that a later call without rebuild_poles finds current records.
    for (std::size_t i = 0; i < L; ++i) poles[first + i] = MatchedSection{a0[i], a1[i], a2[i], q[i]};
  } else {
    Lanes<L> lanes;
    records_to_lanes<L>(poles + first, lanes);
    p.a0 = S::load(lanes.a0);
    p.a1 = S::load(lanes.a1);
    p.a2 = S::load(lanes.a2);
    p.q = S::load(lanes.q);
  }
  const Matched<S> z = matched_v<S>(S::mul(f, S::set1(r.zero_ratio)), rate);
  const V x = S::set1(r.x);
  const V xx = S::mul(x, x);
  const V c = S::sqrt(S::div(magnitude_v<S>(p.q, x, xx), magnitude_v<S>(z.q, x, xx)));
  const V a1 = S::div(p.a1, p.a0);
  const V a2 = S::div(p.a2, p.a0);
  // Both alternatives are computed for every lane and select_eq drops the unused one, so a NaN in
  // c cannot reach a lane whose q values match.
  const V b0 = S::select_eq(p.q, z.q, S::set1(1.0), S::div(S::mul(c, z.a0), p.a0));
  const V b1 = S::select_eq(p.q, z.q, a1, S::div(S::mul(c, z.a1), p.a0));
  const V b2 = S::select_eq(p.q, z.q, a2, S::div(S::mul(c, z.a2), p.a0));
  alignas(64) double o[5][L];
  S::store(o[0], a1);
  S::store(o[1], a2);
  S::store(o[2], b0);
  S::store(o[3], b1);
  S::store(o[4], b2);
  for (std::size_t i = 0; i < L; ++i) {
    SpectrumBiquad& b = biquads[first + i];
    b.a1 = o[0][i];
    b.a2 = o[1][i];
    b.b0 = o[2][i];
    b.b1 = o[3][i];
    b.b2 = o[4][i];
  }
}

__attribute__((target("avx"), flatten)) std::size_t groups_avx(const NoiseRetuneRequest& r, MatchedSection* poles,
                                                      SpectrumBiquad* biquads, std::size_t first) {
  std::size_t i = first;
  // With 11 sections from 0, groups start at 0 and 4 and 8 is returned, leaving sections 8 to 10
  // for the scalar tail.
  for (; i + 4 <= r.count; i += 4) retune_group<Avx>(r, poles, biquads, i);
  return i;
}

__attribute__((target("avx512f"), flatten)) std::size_t groups_avx512(const NoiseRetuneRequest& r, MatchedSection* poles,
                                                             SpectrumBiquad* biquads, std::size_t first) {
  std::size_t i = first;
  for (; i + 8 <= r.count; i += 8) retune_group<Avx512>(r, poles, biquads, i);
  return i;
}

}  // namespace
#endif

void retune_avx4(const NoiseRetuneRequest& request, MatchedSection* poles, SpectrumBiquad* biquads, std::size_t first) {
  check_count(request.count);
#ifdef SYNTH_NOISE_X86
  if (base::cpu_features().avx) first = groups_avx(request, poles, biquads, first);
#endif
  retune_from(request, poles, biquads, first);
}

void retune_avx512x8(const NoiseRetuneRequest& request, MatchedSection* poles, SpectrumBiquad* biquads,
                     std::size_t first) {
  check_count(request.count);
#ifdef SYNTH_NOISE_X86
  // The remainder goes straight to the scalar routine, without a 4-lane pass: 15 sections are 8 in
  // one group and 7 one by one.
  if (base::cpu_features().avx512f) first = groups_avx512(request, poles, biquads, first);
#endif
  retune_from(request, poles, biquads, first);
}

NoiseKernel select_kernel(std::size_t count) noexcept {
  if (count < 4) return NoiseKernel::Scalar;
  const base::CpuFeatures& cpu = base::cpu_features();
  // Counts of 4 to 7 cannot fill an 8-lane group, so AVX-512 is passed over for them and the
  // 4-lane kernel is tried next.
  if (count >= 8 && cpu.avx512f) return NoiseKernel::Avx512x8;
  if (cpu.avx) return NoiseKernel::Avx4;
  return NoiseKernel::Scalar;
}

void run(NoiseKernel kernel, const NoiseRetuneRequest& request, MatchedSection* poles, SpectrumBiquad* biquads) {
  switch (kernel) {
    case NoiseKernel::Avx512x8:
      return retune_avx512x8(request, poles, biquads, 0);
    case NoiseKernel::Avx4:
      return retune_avx4(request, poles, biquads, 0);
    case NoiseKernel::Scalar:
    default:
      return retune_from(request, poles, biquads, 0);
  }
}

}  // namespace synth::noise_retuner
