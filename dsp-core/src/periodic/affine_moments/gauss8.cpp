#include <cmath>
#include <cstddef>

#if defined(__x86_64__)
#include <immintrin.h>

#include "enclosure/packed/lanes.hpp"
#endif

#include "base/invariant.hpp"
#include "dsp/gauss16/rule.hpp"
#include "dsp/periodic/affine_moments.hpp"

namespace dsp::affine_moments {
namespace {

using gauss16::kBinomial7;

constexpr double kNodes[8] = {0.019855071751231884, 0.10166676129318661, 0.23723379504183553,
                              0.40828267875217505,  0.5917173212478248,  0.7627662049581644,
                              0.8983332387068134,   0.9801449282487681};
constexpr double kWeights[8] = {0.05061426814518813, 0.11119051722668721, 0.15685332293894366,
                                0.181341891689181,   0.181341891689181,   0.15685332293894366,
                                0.11119051722668721, 0.05061426814518813};

// 2^-53, 2^-49, 2^-47 and the values one unit above 2^-53, 2^-51 and 2^-47.
constexpr double kTwoM53 = 0x1p-53;
constexpr double kTwoM49 = 0x1p-49;
constexpr double kTwoM47 = 0x1p-47;
const double kC53 = Interval::up(0x1p-53);
const double kC51 = Interval::up(0x1p-51);
const double kC47 = Interval::up(0x1p-47);
const double kTwoM1069 = std::ldexp(1.0, -1069);
const double kTwoM1067 = std::ldexp(1.0, -1067);

// Upward-rounded steps on non-negative operands; exact zeros cost nothing.
double add_up(double x, double y) {
  if (x == 0.0) return y;
  if (y == 0.0) return x;
  return Interval::up(x + y);
}
double mul_up(double x, double y) {
  if (x == 0.0 || y == 0.0) return 0.0;
  return Interval::up(x * y);
}

double clamp_unit(double v) { return v < 0.0 ? 0.0 : (v > 1.0 ? 1.0 : v); }

bool finite(double v) { return v - v == 0.0; }

struct MidRad {
  double mid;
  double rad;
};

MidRad mid_rad(Interval a) {
  if (!(a.lower <= a.upper)) base::invariant_failure("reversed interval in the fast moment evaluator");
  double m = 0.5 * a.upper + 0.5 * a.lower;
  m = m < a.lower ? a.lower : (m > a.upper ? a.upper : m);
  const double e = m - a.lower;
  const double f = a.upper - m;
  const double re = e == 0.0 ? 0.0 : Interval::up(e);
  const double rf = f == 0.0 ? 0.0 : Interval::up(f);
  return {m, re > rf ? re : rf};
}

double slack(double r) { return add_up(add_up(r, kTwoM53), kC51); }

}  // namespace

namespace {

double quadrature_error_bound_exact(double y, double z, double s_x, double s_t, double d_width, double a) noexcept {
  const double l = y != 0.0 ? add_up(mul_up(kTwoM49, y), kTwoM1069) : kTwoM1069;
  const double b = add_up(l, mul_up(z, s_x));
  const double d1 = s_t != 0.0 ? add_up(mul_up(14.0, s_t), kC47) : kC47;
  const double d = add_up(d1, mul_up(add_up(1.0, d1), kTwoM47));
  const double g = mul_up(d_width, y);
  const double h = add_up(b, mul_up(d, add_up(y, b)));
  return add_up(add_up(g, mul_up(a, h)), kTwoM1067);
}

#if defined(__x86_64__)
// add_up and mul_up on operands that are not negative and not NaN, in the
// low lane of SSE2 registers, without branches: a positive finite value
// steps up by one on its bit pattern, and +0 steps to the smallest
// subnormal, as Interval::up does. An infinite value steps to a NaN pattern
// instead of staying infinite, so a result that is not finite is redone by
// the exact functions.
inline __m128d up_nonnegative(__m128d v) noexcept {
  return _mm_castsi128_pd(_mm_add_epi64(_mm_castpd_si128(v), _mm_set_epi64x(0, 1)));
}
inline __m128d where_zero(__m128d x, __m128d if_zero, __m128d otherwise) noexcept {
  const __m128d m = _mm_cmpeq_sd(x, _mm_setzero_pd());
  return _mm_or_pd(_mm_and_pd(m, if_zero), _mm_andnot_pd(m, otherwise));
}
inline __m128d add_up_nonnegative(__m128d x, __m128d y) noexcept {
  return where_zero(x, y, where_zero(y, x, up_nonnegative(_mm_add_sd(x, y))));
}
inline __m128d mul_up_nonnegative(__m128d x, __m128d y) noexcept {
  const __m128d zero = _mm_setzero_pd();
  return where_zero(x, zero, where_zero(y, zero, up_nonnegative(_mm_mul_sd(x, y))));
}

// The exact function's steps for non-negative operands; its zero tests on
// y and s_t give the same values as the plain steps, so they are left out.
double quadrature_error_bound_nonnegative(double y_, double z_, double s_x, double s_t, double d_width,
                                          double a) noexcept {
  const __m128d y = _mm_set_sd(y_);
  const __m128d z = _mm_set_sd(z_);
  const __m128d l = add_up_nonnegative(mul_up_nonnegative(_mm_set_sd(kTwoM49), y), _mm_set_sd(kTwoM1069));
  const __m128d b = add_up_nonnegative(l, mul_up_nonnegative(z, _mm_set_sd(s_x)));
  const __m128d d1 = add_up_nonnegative(mul_up_nonnegative(_mm_set_sd(14.0), _mm_set_sd(s_t)), _mm_set_sd(kC47));
  const __m128d d = add_up_nonnegative(
      d1, mul_up_nonnegative(add_up_nonnegative(_mm_set_sd(1.0), d1), _mm_set_sd(kTwoM47)));
  const __m128d g = mul_up_nonnegative(_mm_set_sd(d_width), y);
  const __m128d h = add_up_nonnegative(b, mul_up_nonnegative(d, add_up_nonnegative(y, b)));
  return _mm_cvtsd_f64(add_up_nonnegative(add_up_nonnegative(g, mul_up_nonnegative(_mm_set_sd(a), h)),
                                          _mm_set_sd(kTwoM1067)));
}
#endif

}  // namespace

double quadrature_error_bound(double y, double z, double s_x, double s_t, double d_width,
                              double a) noexcept {
#if defined(__x86_64__)
  if (y >= 0.0 && z >= 0.0 && s_x >= 0.0 && s_t >= 0.0 && d_width >= 0.0 && a >= 0.0) {
    const double r = quadrature_error_bound_nonnegative(y, z, s_x, s_t, d_width, a);
    if (finite(r)) return r;
  }
#endif
  return quadrature_error_bound_exact(y, z, s_x, s_t, d_width, a);
}

namespace {

// sums[k] += vw * (C(7, k) * tau^k * lambda^(7 - k)) for k = 0 ... 7.
void accumulate_plain(double (&sums)[8], double vw, const double (&tp)[8], const double (&lp)[8]) noexcept {
  for (int k = 0; k < 8; ++k) sums[k] += vw * (kBinomial7[k] * tp[k] * lp[7 - k]);
}

// The eight nodes' values and the sums of their products in node order;
// false when a node's value is not finite.
bool node_sums_scalar(Cell c, double p_mid, double p_span, double t_mid, double a, double (&sums)[8]) noexcept {
  for (int i = 0; i < 8; ++i) {
    const double x = clamp_unit(p_span * kNodes[i] + p_mid);
    double v = c[7];
    for (int j = 6; j >= 0; --j) v = v * x + c[j];
    if (!finite(v)) return false;
    const double tau = clamp_unit(kNodes[i] * a + t_mid);
    const double lambda = clamp_unit(1.0 - tau);
    double tp[8], lp[8];
    tp[0] = lp[0] = 1.0;
    for (int k = 1; k < 8; ++k) {
      tp[k] = tp[k - 1] * tau;
      lp[k] = lp[k - 1] * lambda;
    }
    const double vw = v * kWeights[i];
    accumulate_plain(sums, vw, tp, lp);
  }
  return true;
}

#if defined(__x86_64__)
// clamp_unit on four lanes: below 0 gives 0, above 1 gives 1, NaN stays.
__attribute__((target("avx2"))) inline __m256d clamp_unit4(__m256d v) noexcept {
  const __m256d zero = _mm256_setzero_pd();
  const __m256d one = _mm256_set1_pd(1.0);
  v = _mm256_blendv_pd(v, zero, _mm256_cmp_pd(v, zero, _CMP_LT_OQ));
  return _mm256_blendv_pd(v, one, _mm256_cmp_pd(v, one, _CMP_GT_OQ));
}

// The powers tau^k and lambda^k (k = 0 ... 7) of lambda = clamp_unit(1 - tau),
// as node_sums_scalar forms them (a product by the exact 1 is left out).
__attribute__((target("avx2"))) inline void bernstein_powers4(__m256d tau, __m256d (&tp)[8],
                                                              __m256d (&lp)[8]) noexcept {
  const __m256d one = _mm256_set1_pd(1.0);
  const __m256d lambda = clamp_unit4(_mm256_sub_pd(one, tau));
  tp[0] = lp[0] = one;
  tp[1] = tau;
  lp[1] = lambda;
  for (int k = 2; k < 8; ++k) {
    tp[k] = _mm256_mul_pd(tp[k - 1], tau);
    lp[k] = _mm256_mul_pd(lp[k - 1], lambda);
  }
}

// A 4 x 4 transpose: out[j] holds lane j of a[0], a[1], a[2] and a[3].
__attribute__((target("avx2"))) inline void transpose4(const __m256d (&a)[4], __m256d (&out)[4]) noexcept {
  const __m256d t0 = _mm256_unpacklo_pd(a[0], a[1]);
  const __m256d t1 = _mm256_unpackhi_pd(a[0], a[1]);
  const __m256d t2 = _mm256_unpacklo_pd(a[2], a[3]);
  const __m256d t3 = _mm256_unpackhi_pd(a[2], a[3]);
  out[0] = _mm256_permute2f128_pd(t0, t2, 0x20);
  out[1] = _mm256_permute2f128_pd(t1, t3, 0x20);
  out[2] = _mm256_permute2f128_pd(t0, t2, 0x31);
  out[3] = _mm256_permute2f128_pd(t1, t3, 0x31);
}

// The eight nodes' values and products, four nodes at a time, with the same
// operations in the same order as the scalar loop; the sums then take the
// products node by node as the scalar loop does (moments k = 0..3 and 4..7
// in two vectors), so the bits agree. False when a node's value is not
// finite, with the sums untouched.
__attribute__((target("avx2"))) bool node_sums_avx2(Cell c, double p_mid, double p_span, double t_mid, double a,
                                                    double (&sums)[8]) noexcept {
  const __m256d zero = _mm256_setzero_pd();
  __m256d low = _mm256_loadu_pd(&sums[0]);
  __m256d high = _mm256_loadu_pd(&sums[4]);
  for (int half = 0; half < 8; half += 4) {
    const __m256d nodes = _mm256_loadu_pd(&kNodes[half]);
    const __m256d x = clamp_unit4(_mm256_add_pd(_mm256_mul_pd(_mm256_set1_pd(p_span), nodes), _mm256_set1_pd(p_mid)));
    __m256d v = _mm256_set1_pd(c[7]);
    for (int j = 6; j >= 0; --j) v = _mm256_add_pd(_mm256_mul_pd(v, x), _mm256_set1_pd(c[j]));
    const __m256d nonfinite = _mm256_cmp_pd(_mm256_sub_pd(v, v), zero, _CMP_NEQ_UQ);
    if (_mm256_movemask_pd(nonfinite) != 0) return false;
    const __m256d tau = clamp_unit4(_mm256_add_pd(_mm256_mul_pd(nodes, _mm256_set1_pd(a)), _mm256_set1_pd(t_mid)));
    __m256d tp[8], lp[8];
    bernstein_powers4(tau, tp, lp);
    const __m256d vw = _mm256_mul_pd(v, _mm256_loadu_pd(&kWeights[half]));
    __m256d terms[2][4];  // [k / 4][k % 4], lanes over this half's nodes
    for (int k = 0; k < 8; ++k) {
      terms[k / 4][k % 4] =
          _mm256_mul_pd(vw, _mm256_mul_pd(_mm256_mul_pd(_mm256_set1_pd(kBinomial7[k]), tp[k]), lp[7 - k]));
    }
    __m256d by_node_low[4], by_node_high[4];
    transpose4(terms[0], by_node_low);
    transpose4(terms[1], by_node_high);
    for (int i = 0; i < 4; ++i) {
      low = _mm256_add_pd(low, by_node_low[i]);
      high = _mm256_add_pd(high, by_node_high[i]);
    }
  }
  _mm256_storeu_pd(&sums[0], low);
  _mm256_storeu_pd(&sums[4], high);
  return true;
}

// The moments' ends down(sum * a - e) and up(sum * a + e), four at a time
// with the scalar loop's operations; false where an end is not finite or the
// ends are reversed, as the scalar loop refuses them.
__attribute__((target("avx2"))) bool finish_avx2(const double (&sums)[8], double a, double e,
                                                 BernsteinMoments& m) noexcept {
  const __m256d av = _mm256_set1_pd(a);
  const __m256d ev = _mm256_set1_pd(e);
  for (int half = 0; half < 8; half += 4) {
    const __m256d p = _mm256_mul_pd(_mm256_loadu_pd(&sums[half]), av);
    const __m256d lo = lanes::step_down(_mm256_sub_pd(p, ev));
    const __m256d hi = lanes::step_up(_mm256_add_pd(p, ev));
    const __m256d ok = _mm256_and_pd(_mm256_and_pd(lanes::finite_mask(lo), lanes::finite_mask(hi)),
                                     _mm256_cmp_pd(lo, hi, _CMP_LE_OQ));
    if (!lanes::all_set(ok)) return false;
    const __m256d even = _mm256_unpacklo_pd(lo, hi);  // moments 0 and 2 of this half
    const __m256d odd = _mm256_unpackhi_pd(lo, hi);   // moments 1 and 3
    double* out = reinterpret_cast<double*>(&m.entries[half]);
    _mm256_storeu_pd(out, _mm256_permute2f128_pd(even, odd, 0x20));
    _mm256_storeu_pd(out + 4, _mm256_permute2f128_pd(even, odd, 0x31));
  }
  return true;
}
#endif

std::optional<BernsteinMoments> gauss8(Cell c, double value_bound, double slope_bound, Interval p0, Interval p1,
                                       Interval t0, Interval t1, bool avx2) {
  if (!finite(value_bound) || !finite(slope_bound)) return std::nullopt;
  for (double v : c) {
    if (!finite(v)) return std::nullopt;
  }
  for (Interval a : {p0, p1, t0, t1}) {
    if (!a.is_finite() || a.lower < 0.0 || a.upper > 1.0) return std::nullopt;
  }
  if (t0.lower > t1.upper) return std::nullopt;
  const MidRad mp0 = mid_rad(p0), mp1 = mid_rad(p1), mt0 = mid_rad(t0), mt1 = mid_rad(t1);
  if (mt0.mid > mt1.mid) return std::nullopt;

  bool all_zero = true;
  for (double v : c) all_zero = all_zero && v == 0.0;
  if (all_zero) return BernsteinMoments{};

  const double position_slack = slack(mp0.rad > mp1.rad ? mp0.rad : mp1.rad);
  const double time_slack = slack(mt0.rad > mt1.rad ? mt0.rad : mt1.rad);
  const double d_width = add_up(add_up(mt0.rad, mt1.rad), kC53);
  const double a = mt1.mid - mt0.mid;
  const double e = quadrature_error_bound(value_bound, slope_bound, position_slack, time_slack,
                                          d_width, a);
  if (!finite(e)) return std::nullopt;

  double sums[8] = {};
  const double p_span = mp1.mid - mp0.mid;
#if defined(__x86_64__)
  const bool finite_nodes = avx2 ? node_sums_avx2(c, mp0.mid, p_span, mt0.mid, a, sums)
                                 : node_sums_scalar(c, mp0.mid, p_span, mt0.mid, a, sums);
#else
  (void)avx2;
  const bool finite_nodes = node_sums_scalar(c, mp0.mid, p_span, mt0.mid, a, sums);
#endif
  if (!finite_nodes) return std::nullopt;
  BernsteinMoments m;
#if defined(__x86_64__)
  if (avx2) {
    if (!finish_avx2(sums, a, e, m)) return std::nullopt;
    return m;
  }
#endif
  for (int k = 0; k < 8; ++k) {
    const double lo = Interval::down(sums[k] * a - e);
    const double hi = Interval::up(sums[k] * a + e);
    if (!finite(lo) || !finite(hi) || lo > hi) return std::nullopt;
    m[k] = {lo, hi};
  }
  return m;
}

}  // namespace

std::optional<BernsteinMoments> evaluate_cell_gauss8(Cell c, double value_bound, double slope_bound,
                                                     Interval p0, Interval p1, Interval t0,
                                                     Interval t1) {
  return gauss8(c, value_bound, slope_bound, p0, p1, t0, t1, false);
}

std::vector<CellBounds> prepare_cell_table(std::span<const std::array<double, 8>> cells) {
  std::vector<CellBounds> table;
  table.reserve(cells.size());
  for (const std::array<double, 8>& c : cells) {
    CellBounds b;
    for (int j = 0; j < 8; ++j) {
      const double m = std::fabs(c[j]);
      b.value = add_up(b.value, m);
      if (j > 0) b.slope = add_up(b.slope, mul_up(static_cast<double>(j), m));
    }
    table.push_back(b);
  }
  return table;
}

std::optional<BernsteinMoments> evaluate_cells(Cell cell, const CellBounds& bounds, Interval p0, Interval p1,
                                               Interval t0, Interval t1, bool use_avx2) {
  return gauss8(cell, bounds.value, bounds.slope, p0, p1, t0, t1, use_avx2);
}

namespace {

std::optional<BernsteinMoments> evaluate_piece(const CellPiece& piece, bool use_avx2) {
  return gauss8(Cell(piece.cell, 8), piece.bounds.value, piece.bounds.slope, piece.p0, piece.p1, piece.t0, piece.t1,
                use_avx2);
}

#if defined(__x86_64__)
// up_nonnegative, where_zero, add_up and mul_up of the quadrature bound's
// non-negative form on four lanes; up4 takes a value that is at least 0.
DSP_AVX2 inline __m256d up4(__m256d v) noexcept {
  return _mm256_castsi256_pd(_mm256_add_epi64(_mm256_castpd_si256(v), _mm256_set1_epi64x(1)));
}
DSP_AVX2 inline __m256d where_zero4(__m256d x, __m256d if_zero, __m256d otherwise) noexcept {
  return _mm256_blendv_pd(otherwise, if_zero, _mm256_cmp_pd(x, _mm256_setzero_pd(), _CMP_EQ_OQ));
}
DSP_AVX2 inline __m256d add_up4(__m256d x, __m256d y) noexcept {
  return where_zero4(x, y, where_zero4(y, x, up4(_mm256_add_pd(x, y))));
}
DSP_AVX2 inline __m256d mul_up4(__m256d x, __m256d y) noexcept {
  const __m256d zero = _mm256_setzero_pd();
  return where_zero4(x, zero, where_zero4(y, zero, up4(_mm256_mul_pd(x, y))));
}
DSP_AVX2 inline __m256d slack4(__m256d r) noexcept {
  return add_up4(add_up4(r, _mm256_set1_pd(kTwoM53)), _mm256_set1_pd(kC51));
}

struct MidRad4 {
  __m256d mid;
  __m256d rad;
};

// mid_rad on four ordered intervals: the midpoint clamped into the interval
// and the larger of the upward distances to its ends (neither is negative).
DSP_AVX2 inline MidRad4 mid_rad4(__m256d lo, __m256d hi) noexcept {
  const __m256d half = _mm256_set1_pd(0.5);
  const __m256d zero = _mm256_setzero_pd();
  __m256d m = _mm256_add_pd(_mm256_mul_pd(half, hi), _mm256_mul_pd(half, lo));
  m = _mm256_blendv_pd(m, lo, _mm256_cmp_pd(m, lo, _CMP_LT_OQ));
  m = _mm256_blendv_pd(m, hi, _mm256_cmp_pd(m, hi, _CMP_GT_OQ));
  const __m256d e = _mm256_sub_pd(m, lo);
  const __m256d f = _mm256_sub_pd(hi, m);
  return {m, _mm256_max_pd(where_zero4(e, zero, up4(e)), where_zero4(f, zero, up4(f)))};
}

// gauss8_lanes loads p0 with p1, t0 with t1 and the two bounds as pairs.
static_assert(offsetof(CellPiece, p1) == offsetof(CellPiece, p0) + sizeof(Interval) &&
              offsetof(CellPiece, t1) == offsetof(CellPiece, t0) + sizeof(Interval) &&
              offsetof(CellBounds, slope) == offsetof(CellBounds, value) + sizeof(double));

// The fast evaluator on four pieces, one to a lane, with gauss8's operations
// in gauss8's order on every lane. Writes the moments of the lanes it takes
// and returns their mask (bit i for lane i); a lane that gauss8 would refuse,
// treat apart (all-zero cells) or send to its exact error bound is left out,
// and so is every lane whose result is not finite and ordered.
DSP_AVX2 int gauss8_lanes(const CellPiece* const (&pieces)[4], BernsteinMoments* const (&out)[4]) noexcept {
  const __m256d zero = _mm256_setzero_pd();
  const __m256d one = _mm256_set1_pd(1.0);

  // Lane i of every vector below belongs to pieces[i].
  __m256d rows[4], cols[4];
  for (int i = 0; i < 4; ++i) rows[i] = _mm256_loadu_pd(&pieces[i]->p0.lower);
  transpose4(rows, cols);
  const __m256d p0_lo = cols[0], p0_hi = cols[1], p1_lo = cols[2], p1_hi = cols[3];
  for (int i = 0; i < 4; ++i) rows[i] = _mm256_loadu_pd(&pieces[i]->t0.lower);
  transpose4(rows, cols);
  const __m256d t0_lo = cols[0], t0_hi = cols[1], t1_lo = cols[2], t1_hi = cols[3];
  const __m256d b02 = _mm256_insertf128_pd(_mm256_castpd128_pd256(_mm_loadu_pd(&pieces[0]->bounds.value)),
                                           _mm_loadu_pd(&pieces[2]->bounds.value), 1);
  const __m256d b13 = _mm256_insertf128_pd(_mm256_castpd128_pd256(_mm_loadu_pd(&pieces[1]->bounds.value)),
                                           _mm_loadu_pd(&pieces[3]->bounds.value), 1);
  const __m256d value_bound = _mm256_unpacklo_pd(b02, b13);
  const __m256d slope_bound = _mm256_unpackhi_pd(b02, b13);
  __m256d c[8];
  for (int i = 0; i < 4; ++i) rows[i] = _mm256_loadu_pd(pieces[i]->cell);
  transpose4(rows, cols);
  for (int j = 0; j < 4; ++j) c[j] = cols[j];
  for (int i = 0; i < 4; ++i) rows[i] = _mm256_loadu_pd(pieces[i]->cell + 4);
  transpose4(rows, cols);
  for (int j = 0; j < 4; ++j) c[4 + j] = cols[j];

  // gauss8's refusals, and the lanes it treats apart; NaN fails every
  // ordered comparison, so it leaves its lane out.
  __m256d good = _mm256_and_pd(_mm256_cmp_pd(value_bound, zero, _CMP_GE_OQ), lanes::finite_mask(value_bound));
  good = _mm256_and_pd(good, _mm256_and_pd(_mm256_cmp_pd(slope_bound, zero, _CMP_GE_OQ),
                                           lanes::finite_mask(slope_bound)));
  __m256d any_bits = zero;
  for (int j = 0; j < 8; ++j) {
    good = _mm256_and_pd(good, lanes::finite_mask(c[j]));
    any_bits = _mm256_or_pd(any_bits, c[j]);
  }
  const __m256d magnitude = _mm256_castsi256_pd(_mm256_set1_epi64x(0x7fffffffffffffff));
  good = _mm256_andnot_pd(_mm256_cmp_pd(_mm256_and_pd(any_bits, magnitude), zero, _CMP_EQ_OQ), good);
  const __m256d ends[4][2] = {{p0_lo, p0_hi}, {p1_lo, p1_hi}, {t0_lo, t0_hi}, {t1_lo, t1_hi}};
  for (const auto& e : ends) {
    good = _mm256_and_pd(good, _mm256_cmp_pd(e[0], zero, _CMP_GE_OQ));
    good = _mm256_and_pd(good, _mm256_cmp_pd(e[1], one, _CMP_LE_OQ));
    good = _mm256_and_pd(good, _mm256_cmp_pd(e[0], e[1], _CMP_LE_OQ));
  }
  good = _mm256_and_pd(good, _mm256_cmp_pd(t0_lo, t1_hi, _CMP_LE_OQ));
  if (_mm256_movemask_pd(good) == 0) return 0;

  const MidRad4 mp0 = mid_rad4(p0_lo, p0_hi), mp1 = mid_rad4(p1_lo, p1_hi);
  const MidRad4 mt0 = mid_rad4(t0_lo, t0_hi), mt1 = mid_rad4(t1_lo, t1_hi);
  good = _mm256_and_pd(good, _mm256_cmp_pd(mt0.mid, mt1.mid, _CMP_LE_OQ));

  const __m256d position_slack = slack4(_mm256_max_pd(mp0.rad, mp1.rad));
  const __m256d time_slack = slack4(_mm256_max_pd(mt0.rad, mt1.rad));
  const __m256d d_width = add_up4(add_up4(mt0.rad, mt1.rad), _mm256_set1_pd(kC53));
  const __m256d a = _mm256_sub_pd(mt1.mid, mt0.mid);

  const __m256d y = value_bound;
  const __m256d l = add_up4(mul_up4(_mm256_set1_pd(kTwoM49), y), _mm256_set1_pd(kTwoM1069));
  const __m256d b = add_up4(l, mul_up4(slope_bound, position_slack));
  const __m256d d1 = add_up4(mul_up4(_mm256_set1_pd(14.0), time_slack), _mm256_set1_pd(kC47));
  const __m256d d = add_up4(d1, mul_up4(add_up4(one, d1), _mm256_set1_pd(kTwoM47)));
  const __m256d g = mul_up4(d_width, y);
  const __m256d h = add_up4(b, mul_up4(d, add_up4(y, b)));
  const __m256d e = add_up4(add_up4(g, mul_up4(a, h)), _mm256_set1_pd(kTwoM1067));
  good = _mm256_and_pd(good, lanes::finite_mask(e));

  // The eight nodes in order, as node_sums_scalar takes them.
  const __m256d p_span = _mm256_sub_pd(mp1.mid, mp0.mid);
  __m256d sums[8];
  for (__m256d& v : sums) v = zero;
  for (int i = 0; i < 8; ++i) {
    const __m256d node = _mm256_set1_pd(kNodes[i]);
    const __m256d x = clamp_unit4(_mm256_add_pd(_mm256_mul_pd(p_span, node), mp0.mid));
    __m256d v = c[7];
    for (int j = 6; j >= 0; --j) v = _mm256_add_pd(_mm256_mul_pd(v, x), c[j]);
    good = _mm256_and_pd(good, lanes::finite_mask(v));
    const __m256d tau = clamp_unit4(_mm256_add_pd(_mm256_mul_pd(node, a), mt0.mid));
    __m256d tp[8], lp[8];
    bernstein_powers4(tau, tp, lp);
    const __m256d vw = _mm256_mul_pd(v, _mm256_set1_pd(kWeights[i]));
    // C(7, k) tau^k lambda^(7 - k) in the scalar order; for k = 0 and 7 the
    // binomial and one power are the exact 1, so their products are left out.
    sums[0] = _mm256_add_pd(sums[0], _mm256_mul_pd(vw, lp[7]));
    for (int k = 1; k < 7; ++k) {
      const __m256d term = _mm256_mul_pd(_mm256_mul_pd(_mm256_set1_pd(kBinomial7[k]), tp[k]), lp[7 - k]);
      sums[k] = _mm256_add_pd(sums[k], _mm256_mul_pd(vw, term));
    }
    sums[7] = _mm256_add_pd(sums[7], _mm256_mul_pd(vw, tp[7]));
  }

  // The moments' ends down(sum * a - e) and up(sum * a + e).
  __m256d lo[8], hi[8];
  for (int k = 0; k < 8; ++k) {
    const __m256d p = _mm256_mul_pd(sums[k], a);
    lo[k] = lanes::step_down(_mm256_sub_pd(p, e));
    hi[k] = lanes::step_up(_mm256_add_pd(p, e));
    good = _mm256_and_pd(good, _mm256_and_pd(_mm256_and_pd(lanes::finite_mask(lo[k]), lanes::finite_mask(hi[k])),
                                             _mm256_cmp_pd(lo[k], hi[k], _CMP_LE_OQ)));
  }
  const int mask = _mm256_movemask_pd(good);
  // Lane i's entries k and k + 1 are (lo[k], hi[k], lo[k + 1], hi[k + 1]) of lane i.
  for (int k = 0; k < 8; k += 2) {
    const __m256d a0 = _mm256_unpacklo_pd(lo[k], hi[k]);          // lanes 0 and 2 of entry k
    const __m256d a1 = _mm256_unpackhi_pd(lo[k], hi[k]);          // lanes 1 and 3
    const __m256d b0 = _mm256_unpacklo_pd(lo[k + 1], hi[k + 1]);  // the same of entry k + 1
    const __m256d b1 = _mm256_unpackhi_pd(lo[k + 1], hi[k + 1]);
    const __m256d lane_rows[4] = {_mm256_permute2f128_pd(a0, b0, 0x20), _mm256_permute2f128_pd(a1, b1, 0x20),
                                  _mm256_permute2f128_pd(a0, b0, 0x31), _mm256_permute2f128_pd(a1, b1, 0x31)};
    for (int i = 0; i < 4; ++i) {
      if (mask & (1 << i)) _mm256_storeu_pd(&out[i]->entries[k].lower, lane_rows[i]);
    }
  }
  _mm256_zeroupper();
  return mask;
}
#endif

}  // namespace

void evaluate_cells(std::span<const CellPiece> pieces, std::span<BernsteinMoments> out, std::span<bool> given,
                    bool use_avx2) {
  if (out.size() < pieces.size() || given.size() < pieces.size()) {
    base::invariant_failure("evaluate_cells needs an output per piece");
  }
  const std::size_t n = pieces.size();
  const auto one = [&](std::size_t i) {
    const auto m = evaluate_piece(pieces[i], use_avx2);
    given[i] = m.has_value();
    if (m) out[i] = *m;
  };
  std::size_t i = 0;
#if defined(__x86_64__)
  if (use_avx2) {
    // A short last group repeats its last piece in the lanes past the end,
    // whose results go to a spare record.
    BernsteinMoments spare;
    for (; i < n; i += 4) {
      const CellPiece* group[4];
      BernsteinMoments* results[4];
      for (std::size_t l = 0; l < 4; ++l) {
        group[l] = &pieces[i + l < n ? i + l : n - 1];
        results[l] = i + l < n ? &out[i + l] : &spare;
      }
      const int taken = gauss8_lanes(group, results);
      for (std::size_t l = 0; l < 4 && i + l < n; ++l) {
        if (taken & (1 << l)) {
          given[i + l] = true;
        } else {
          one(i + l);
        }
      }
    }
    return;
  }
#endif
  for (; i < n; ++i) one(i);
}

}  // namespace dsp::affine_moments
