/*
 * Computes the biquad coefficients of a chain of pole-zero sections. Pole and zero frequencies go
 * through the same matched design, and a gain then makes the section's response 1 at the request's
 * x. select_kernel picks a scalar, four-lane or eight-lane path by count and CPU, and run starts
 * it at section 0. The vector paths work in whole groups and pass the remainder to the scalar
 * loop. Pole records live in the caller's array, so a later run with rebuild_poles off can reuse
 * them.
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
// The constants are tied together: kS1 = 1 - kH1 and kM = 1 + kH0 - kS0. squared_magnitude agrees
// with the coefficients from matched_section because of these relations, so none can be changed
// alone.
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
  // With the flag off, poles must already hold the results for these same frequencies and this
  // rate.
  if (r.rebuild_poles) poles[i] = matched_section(f, r.rate);
  const MatchedSection p = poles[i];
  const MatchedSection z = matched_section(f * r.zero_ratio, r.rate);
  // Ratio of the pole and zero magnitudes at x, so the finished section has gain 1 there.
  const double c = std::sqrt(squared_magnitude(p.q, r.x) / squared_magnitude(z.q, r.x));
  // The coefficients are replaced but s1 and s2 are left alone, so a running filter keeps its
  // history.
  SpectrumBiquad& b = biquads[i];
  b.a1 = p.a1 / p.a0;
  b.a2 = p.a2 / p.a0;
  if (p.q == z.q) {
    // Equal q means pole and zero coincide, as with a zero ratio of 1. Numerator and denominator
    // are then made identical and the section is flat.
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

// The three coefficients sum to 1, so the gain at zero frequency is 1. With frequency = rate / pi,
// q is 1 and s about 0.494, giving a0 = 0.792, a1 = 0.253 and a2 = -0.045. The frequency must be
// above zero, as it is a divisor.
MatchedSection matched_section(double frequency, double rate) noexcept {
  const double t = rate / (std::numbers::pi * frequency);
  const double q = t * t;
  const double s = std::sqrt(kS1 * q + kS0);
  const double g = (1.0 + s) / 2.0;
  const double h = -(kH0 - kH1 * q) / 4.0;
  MatchedSection m;
  // h is negative for q below about 0.313, yet g * g + h stays positive, so the root is real and
  // a0 is above zero for the division that follows.
  m.a0 = (g + std::sqrt(g * g + h)) / 2.0;
  m.a1 = (1.0 - s) / 2.0;
  m.a2 = -h / (4.0 * m.a0);
  m.q = q;
  return m;
}

// Squared response of a0 + a1/z + a2/z^2 in closed form, with x the squared sine of half the
// angular frequency per sample. It is 1 at x = 0 and kS1 * q + kS0, the square of s, at x = 1.
double squared_magnitude(double q, double x) noexcept { return 1.0 + (q - kM) * x + (kH0 - kH1 * q) * (x * x); }

// Starting at first lets the vector paths finish here: 11 sections with eight lanes leave first =
// 8, and sections 8 to 10 run in this loop.
void retune_from(const NoiseRetuneRequest& request, MatchedSection* poles, SpectrumBiquad* biquads, std::size_t first) {
  check_count(request.count);
  for (std::size_t i = first; i < request.count; ++i) retune_section(request, poles, biquads, i);
}

#ifdef SYNTH_NOISE_X86
namespace {

// Every operation takes and gives its vectors through references, never by
// value: the generic kernels below carry no target attribute of their own (one
// body serves both widths), and a vector passed by value between functions of
// different targets would change the calling convention. Flattened into the
// targeted loops, the references vanish.
struct Avx {
  using V = __m256d;
  static constexpr std::size_t kLanes = 4;
  __attribute__((target("avx"))) static void set1(V& r, double v) { r = _mm256_set1_pd(v); }
  __attribute__((target("avx"))) static void load(V& r, const double* p) { r = _mm256_loadu_pd(p); }
  __attribute__((target("avx"))) static void store(double* p, const V& v) { _mm256_storeu_pd(p, v); }
  __attribute__((target("avx"))) static void add(V& r, const V& a, const V& b) { r = _mm256_add_pd(a, b); }
  __attribute__((target("avx"))) static void sub(V& r, const V& a, const V& b) { r = _mm256_sub_pd(a, b); }
  __attribute__((target("avx"))) static void mul(V& r, const V& a, const V& b) { r = _mm256_mul_pd(a, b); }
  __attribute__((target("avx"))) static void div(V& r, const V& a, const V& b) { r = _mm256_div_pd(a, b); }
  __attribute__((target("avx"))) static void sqrt(V& r, const V& a) { r = _mm256_sqrt_pd(a); }
  // XOR with -0.0 flips just the sign bit.
  __attribute__((target("avx"))) static void neg(V& r, const V& a) { r = _mm256_xor_pd(a, _mm256_set1_pd(-0.0)); }
  // where p == z take `yes`, else `no`
  __attribute__((target("avx"))) static void select_eq(V& r, const V& p, const V& z, const V& yes, const V& no) {
    // blendv takes its second operand where the mask is set. The ordered comparison is false for
    // NaN, as == is in the scalar branch.
    r = _mm256_blendv_pd(no, yes, _mm256_cmp_pd(p, z, _CMP_EQ_OQ));
  }
};

struct Avx512 {
  using V = __m512d;
  static constexpr std::size_t kLanes = 8;
  __attribute__((target("avx512f"))) static void set1(V& r, double v) { r = _mm512_set1_pd(v); }
  __attribute__((target("avx512f"))) static void load(V& r, const double* p) { r = _mm512_loadu_pd(p); }
  __attribute__((target("avx512f"))) static void store(double* p, const V& v) { _mm512_storeu_pd(p, v); }
  __attribute__((target("avx512f"))) static void add(V& r, const V& a, const V& b) { r = _mm512_add_pd(a, b); }
  __attribute__((target("avx512f"))) static void sub(V& r, const V& a, const V& b) { r = _mm512_sub_pd(a, b); }
  __attribute__((target("avx512f"))) static void mul(V& r, const V& a, const V& b) { r = _mm512_mul_pd(a, b); }
  __attribute__((target("avx512f"))) static void div(V& r, const V& a, const V& b) { r = _mm512_div_pd(a, b); }
  __attribute__((target("avx512f"))) static void sqrt(V& r, const V& a) { r = _mm512_sqrt_pd(a); }
  // AVX-512F alone has no XOR for doubles, so the sign is flipped by subtracting from -0.0, which
  // also turns +0 into -0.
  __attribute__((target("avx512f"))) static void neg(V& r, const V& a) { r = _mm512_sub_pd(_mm512_set1_pd(-0.0), a); }
  __attribute__((target("avx512f"))) static void select_eq(V& r, const V& p, const V& z, const V& yes, const V& no) {
    r = _mm512_mask_blend_pd(_mm512_cmp_pd_mask(p, z, _CMP_EQ_OQ), no, yes);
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

// Follows matched_section step by step, one section per lane, so a change to either must be made
// in both.
template <class S>
inline void matched_v(Matched<S>& m, const typename S::V& f, const typename S::V& rate) {
  using V = typename S::V;
  V pi, one, two, four, s1, s0, h0, h1;
  S::set1(pi, std::numbers::pi);
  S::set1(one, 1.0);
  S::set1(two, 2.0);
  S::set1(four, 4.0);
  S::set1(s1, kS1);
  S::set1(s0, kS0);
  S::set1(h0, kH0);
  S::set1(h1, kH1);
  V t, u, q, s, g, h;
  // t = rate / (pi * f); q = t * t
  S::mul(u, pi, f);
  S::div(t, rate, u);
  S::mul(q, t, t);
  // s = sqrt(kS1 * q + kS0)
  S::mul(u, s1, q);
  S::add(u, u, s0);
  S::sqrt(s, u);
  // g = (1 + s) / 2
  S::add(u, one, s);
  S::div(g, u, two);
  // h = -(kH0 - kH1 * q) / 4
  S::mul(u, h1, q);
  S::sub(u, h0, u);
  S::neg(u, u);
  S::div(h, u, four);
  // a0 = (g + sqrt(g * g + h)) / 2
  S::mul(u, g, g);
  S::add(u, u, h);
  S::sqrt(u, u);
  S::add(u, g, u);
  S::div(m.a0, u, two);
  // a1 = (1 - s) / 2
  S::sub(u, one, s);
  S::div(m.a1, u, two);
  // a2 = -h / (4 * a0)
  V w;
  S::neg(u, h);
  S::mul(w, four, m.a0);
  S::div(m.a2, u, w);
  m.q = q;
}

// 1 + (q - kM) * x + (kH0 - kH1 * q) * xx
template <class S>
inline void magnitude_v(typename S::V& r, const typename S::V& q, const typename S::V& x,
                        const typename S::V& xx) {
  using V = typename S::V;
  V one, m, h0, h1, u, w;
  S::set1(one, 1.0);
  S::set1(m, kM);
  S::set1(h0, kH0);
  S::set1(h1, kH1);
  S::sub(u, q, m);
  S::mul(u, u, x);
  S::add(u, one, u);
  S::mul(w, h1, q);
  S::sub(w, h0, w);
  S::mul(w, w, xx);
  S::add(r, u, w);
}

// Moves `L` records of 4 fields between section-major and lane-major order.
template <std::size_t L>
void records_to_lanes(const MatchedSection* rec, Lanes<L>& out) noexcept {
  if constexpr (L == 4) {
    double in[4][4];
    double t[4][4];
    for (std::size_t i = 0; i < 4; ++i) {
      // Fields are copied by name, so the transpose does not depend on the record's memory layout.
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
    // transpose8 needs eight fields per record and there are four, so the eight-lane case copies
    // directly.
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
  V rate, f;
  S::set1(rate, r.rate);
  // Reads a whole group, so first + L must not exceed the count; the group loops below guarantee
  // it.
  S::load(f, r.poles + first);
  Matched<S> p;
  if (r.rebuild_poles) {
    matched_v<S>(p, f, rate);
    alignas(64) double a0[L], a1[L], a2[L], q[L];
    S::store(a0, p.a0);
    S::store(a1, p.a1);
    S::store(a2, p.a2);
    S::store(q, p.q);
    // Saved for later runs with the flag off, which load these records instead of computing them
    // again.
    for (std::size_t i = 0; i < L; ++i) poles[first + i] = MatchedSection{a0[i], a1[i], a2[i], q[i]};
  } else {
    Lanes<L> lanes;
    records_to_lanes<L>(poles + first, lanes);
    S::load(p.a0, lanes.a0);
    S::load(p.a1, lanes.a1);
    S::load(p.a2, lanes.a2);
    S::load(p.q, lanes.q);
  }
  V zr, fz;
  S::set1(zr, r.zero_ratio);
  S::mul(fz, f, zr);
  Matched<S> z;
  matched_v<S>(z, fz, rate);
  V x, xx, pm, zm, c;
  S::set1(x, r.x);
  S::mul(xx, x, x);
  magnitude_v<S>(pm, p.q, x, xx);
  magnitude_v<S>(zm, z.q, x, xx);
  S::div(c, pm, zm);
  S::sqrt(c, c);
  V a1, a2, one, u, b0, b1, b2;
  S::div(a1, p.a1, p.a0);
  S::div(a2, p.a2, p.a0);
  S::set1(one, 1.0);
  S::mul(u, c, z.a0);
  S::div(u, u, p.a0);
  // Lanes cannot branch apart, so both results are computed and the flat one is taken where pole
  // and zero coincide.
  S::select_eq(b0, p.q, z.q, one, u);
  S::mul(u, c, z.a1);
  S::div(u, u, p.a0);
  S::select_eq(b1, p.q, z.q, a1, u);
  S::mul(u, c, z.a2);
  S::div(u, u, p.a0);
  S::select_eq(b2, p.q, z.q, a2, u);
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
  // Takes whole groups only: from 0 with count 7 it runs once and returns 4, the first section
  // still to do.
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
  // A remainder of up to seven sections goes to the scalar loop, not to the four-lane path.
  if (base::cpu_features().avx512f) first = groups_avx512(request, poles, biquads, first);
#endif
  retune_from(request, poles, biquads, first);
}

NoiseKernel select_kernel(std::size_t count) noexcept {
  if (count < 4) return NoiseKernel::Scalar;
  const base::CpuFeatures& cpu = base::cpu_features();
  // Eight or more sections use eight lanes if the CPU has them. Counts of 4 to 7 cannot fill such
  // a group, so they go to AVX or the scalar path.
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
