/*
 * Encloses the eight degree-7 Bernstein moments of a polynomial cell whose argument moves linearly
 * from p0 to p1 while time runs from t0 to t1. A full time range of exactly 0 to 1 takes an
 * algebraic route: the polynomial is rewritten in powers of time and multiplied by a table of
 * rational integrals. Any other range uses Gauss-8 quadrature, node by node or with all nodes
 * advanced together. Both routes read the rule that RuleCell builds on first use, and both end in
 * a scaling step that refuses results that are not finite.
 */
#include <array>
#include <cstdint>

#include "base/invariant.hpp"
#include "dsp/enclosure/packed.hpp"
#include "dsp/gauss16/rule.hpp"
#include "dsp/periodic/affine_moments.hpp"

namespace dsp::affine_moments {
namespace {

using gauss16::kBinomial7;

constexpr Interval kOne{1.0, 1.0};

struct Fraction {
  std::uint32_t numerator;
  std::uint32_t denominator;
};

// Row k, column j: (k+1)...(k+j) over 8*9*...*(8+j).
constexpr std::array<std::array<Fraction, 8>, 8> make_moment_fractions() {
  std::array<std::array<Fraction, 8>, 8> t{};
  for (std::uint32_t k = 0; k < 8; ++k) {
    std::uint32_t n = 1, d = 8;
    // Entry (k, j) is the exact integral over [0, 1] of Bernstein polynomial k times tau^j; for k
    // = 1, j = 1 it is 2 / 72 = 1 / 36.
    t[k][0] = {1, 8};
    for (std::uint32_t j = 1; j < 8; ++j) {
      n *= k + j;
      d *= 8 + j;
      t[k][j] = {n, d};
    }
  }
  return t;
}
constexpr auto kMomentFractions = make_moment_fractions();
// The last column holds the largest denominators and entry (7, 7) the largest numerator, so these
// two checks show that no product wrapped in 32 bits.
static_assert(kMomentFractions[0][7].denominator == 259459200u);
static_assert(kMomentFractions[7][7].numerator == 17297280u);

// Each pair holds the lower and upper end of one node on [0, 1]. Nodes i and 7 - i mirror each
// other about one half, and the weights below share that symmetry.
constexpr double kNodes8[8][2] = {
    {0.019855071751231856, 0.019855071751231912}, {0.10166676129318658, 0.10166676129318664},
    {0.2372337950418355, 0.23723379504183556},    {0.40828267875217505, 0.4082826787521751},
    {0.5917173212478248, 0.591717321247825},      {0.7627662049581644, 0.7627662049581645},
    {0.8983332387068134, 0.8983332387068135},     {0.9801449282487681, 0.9801449282487682},
};
constexpr double kWeights8[8][2] = {
    {0.050614268145187685, 0.05061426814518857}, {0.11119051722668596, 0.11119051722668846},
    {0.1568533229389428, 0.15685332293894452},   {0.1813418916891809, 0.18134189168918108},
    {0.1813418916891809, 0.18134189168918108},   {0.1568533229389428, 0.15685332293894452},
    {0.11119051722668596, 0.11119051722668846},  {0.050614268145187685, 0.05061426814518857},
};

// Infinity minus infinity and NaN minus NaN are both NaN, so the comparison fails for every value
// that is not finite.
bool finite(double v) { return v - v == 0.0; }

bool within_unit(Interval a) { return a.lower >= 0.0 && a.upper <= 1.0; }

void check_node(std::size_t i) {
  if (i > 7) base::invariant_failure("Gauss-8 node index above 7");
}

struct Powers {
  Interval t[8];
  Interval u[8];
};

// T_k = tau^k and U_k = lambda^k with the exact-zero rules.
Powers node_powers(Interval tau) {
  Powers p;
  const Interval lambda = clamp_ends(complement_coordinate(tau), 0.0, 1.0);
  // Power 0 is exactly 1 even when tau is exactly zero, so at that end Bernstein term 0 survives
  // while the higher powers of tau vanish.
  p.t[0] = p.u[0] = kOne;
  for (int k = 1; k < 8; ++k) {
    p.t[k] = Interval::mul_or_zero(p.t[k - 1], tau);
    p.u[k] = Interval::mul_or_zero(p.u[k - 1], lambda);
  }
  return p;
}

// One moment that is not finite discards all eight, so a caller never receives a partial set.
std::optional<BernsteinMoments> finish(const Interval (&sums)[8], Interval width) {
  BernsteinMoments m;
  Interval out[8];
  Interval::mul_each8(sums, width, out);
  for (std::size_t k = 0; k < 8; ++k) {
    if (!out[k].is_finite()) return std::nullopt;
    m[k] = out[k];
  }
  return m;
}

struct GeneralSetup {
  Interval time_width;
  Interval change;
};

GeneralSetup general_setup(Interval p0, Interval p1, Interval t0, Interval t1) {
  // Overlapping time intervals can give a negative lower end: [0.3, 0.5] minus [0.2, 0.4] is about
  // [-0.1, 0.3], cut to start at 0. The limits hold only for inputs already checked to lie in [0,
  // 1].
  return {clamp_ends(Interval::sub(t1, t0), 0.0, 1.0), clamp_ends(Interval::sub(p1, p0), -1.0, 1.0)};
}

std::optional<BernsteinMoments> exact_path(const AffineMomentRule& rule, Cell c, Interval p0,
                                           Interval p1, bool use_avx2) {
  const Interval change = clamp_ends(Interval::sub(p1, p0), -1.0, 1.0);
  Interval q[8] = {};
  q[0] = Interval::point(c[7]);
  // Horner's scheme on whole polynomials: q holds n coefficients in tau, and each round multiplies
  // by p0 + change * tau, then adds the next cell coefficient to the constant term. After the
  // first round q[0] is c[7] * p0 + c[6] and q[1] is c[7] * change. The last round has n = 7, so j
  // + 1 stays within the array.
  for (int n = 1, ci = 6; ci >= 0; ++n, --ci) {
    Interval next[8] = {};
    for (int j = 0; j < n; ++j) {
      next[j] = Interval::add_or_identity(next[j], Interval::mul_or_zero(q[j], p0));
      next[j + 1] = Interval::add_or_identity(next[j + 1], Interval::mul_or_zero(q[j], change));
    }
    for (int j = 0; j < 8; ++j) q[j] = next[j];
    q[0] = Interval::add_or_identity(q[0], Interval::point(c[ci]));
  }
  Interval sums[8] = {};
#if defined(__x86_64__)
  if (use_avx2) {
    for (std::size_t j = 0; j < 8; ++j) {
      // This route adds one table column to all eight sums at a time, which is why the rule also
      // stores the moments transposed. An exactly zero coefficient adds nothing.
      if (!q[j].is_exact_zero()) packed::accumulate_scaled_avx2(q[j], rule.columns[j], sums);
    }
  } else
#endif
  {
    (void)use_avx2;
    for (std::size_t k = 0; k < 8; ++k) sums[k] = moment_dot(rule, q, k);
  }
  // The table already integrates over the full unit range, so the width is exactly 1.
  return finish(sums, kOne);
}

}  // namespace

Interval checked_interval(double lower, double upper) {
  if (!finite(lower) || !finite(upper) || !(lower <= upper)) {
    base::invariant_failure("stored interval is not finite and ordered");
  }
  return {lower, upper};
}

void load_interval_table(const double (&pairs)[8][2], Interval (&out)[8]) {
  for (std::size_t i = 0; i < 8; ++i) out[i] = checked_interval(pairs[i][0], pairs[i][1]);
}

std::array<Interval, 8> moment_row(std::size_t k) {
  if (k > 7) base::invariant_failure("moment row above 7");
  std::array<Interval, 8> row;
  for (std::size_t j = 0; j < 8; ++j) {
    const Fraction f = kMomentFractions[k][j];
    // Every 32-bit integer is exact as a double, so the division is the only inexact step.
    row[j] = Interval::div(Interval::point(f.numerator), Interval::point(f.denominator));
  }
  return row;
}

AffineMomentRule build_rule() {
  AffineMomentRule r;
  for (std::size_t k = 0; k < 8; ++k) {
    const auto row = moment_row(k);
    for (std::size_t j = 0; j < 8; ++j) r.moments[k][j] = r.columns[j][k] = row[j];
  }
  load_interval_table(kNodes8, r.nodes);
  load_interval_table(kWeights8, r.weights);
  for (int n = 1; n <= 15; ++n) {
    const double q = 1.0 / n;
    // The rounded quotient is widened to both sides to cover the true reciprocal; entry n - 1
    // belongs to n, so entry 2 encloses 1 / 3.
    r.reciprocals[n - 1] = {Interval::down(q), Interval::up(q)};
  }
  return r;
}

const AffineMomentRule& RuleCell::get() {
  if (state_ == State::Ready) return rule_;
  // Building is set before the rule is computed and Ready only after it is stored, so a nested
  // call fails here and cannot read a half-built rule.
  if (state_ == State::Building) base::invariant_failure("moment rule initialised re-entrantly");
  state_ = State::Building;
  rule_ = build_rule();
  state_ = State::Ready;
  return rule_;
}

Interval source_coordinate(const AffineMomentRule& rule, Interval p0, Interval change, std::size_t i) {
  check_node(i);
  // The true point lies between p0 and p1, both inside [0, 1], so the clamp removes only excess
  // from interval arithmetic.
  return clamp_ends(Interval::add_or_identity(p0, Interval::mul_or_zero(change, rule.nodes[i])), 0.0, 1.0);
}

Interval time_coordinate(const AffineMomentRule& rule, Interval t0, Interval width, std::size_t i) {
  check_node(i);
  return clamp_ends(Interval::add_or_identity(t0, Interval::mul_or_zero(width, rule.nodes[i])), 0.0, 1.0);
}

Interval complement_coordinate(Interval tau) {
  // An exact zero has the exact complement 1; returning it directly avoids any widening by the
  // subtraction.
  if (tau.is_exact_zero()) return kOne;
  return Interval::add(kOne, Interval::neg_checked(tau));
}

void accumulate_half_portable(Interval (&sums)[8], Interval e, const Interval (&t_powers)[8],
                              const Interval (&u_powers)[8], std::size_t first) noexcept {
  for (std::size_t k = first; k < first + 4 && k < 8; ++k) {
    Interval b = Interval::mul_or_zero(t_powers[k], u_powers[7 - k]);
    // The binomial factor is applied only to a nonzero product, so an exact zero reaches the sum
    // unchanged.
    if (!b.is_exact_zero()) b = Interval::mul(Interval::point(kBinomial7[k]), b);
    sums[k] = Interval::add_or_identity(sums[k], Interval::mul_or_zero(e, b));
  }
}

void accumulate_node(Interval (&sums)[8], Interval e, const Interval (&t_powers)[8],
                     const Interval (&u_powers)[8]) noexcept {
  accumulate_half_portable(sums, e, t_powers, u_powers, 0);
  accumulate_half_portable(sums, e, t_powers, u_powers, 4);
}

Interval moment_dot(const AffineMomentRule& rule, const Interval (&q)[8], std::size_t k) noexcept {
  Interval s = Interval::zero();
  for (std::size_t j = 0; j < 8; ++j) {
    s = Interval::add_or_identity(s, Interval::mul_or_zero(q[j], rule.moments[k][j]));
  }
  return s;
}

namespace {

// Times need only be finite here; their range is checked separately, for the quadrature routes.
bool preconditions(Cell c, Interval p0, Interval p1, Interval t0, Interval t1) {
  for (double v : c) {
    if (!finite(v)) return false;
  }
  for (Interval a : {p0, p1, t0, t1}) {
    if (!a.is_finite()) return false;
  }
  return within_unit(p0) && within_unit(p1);
}

bool general_preconditions(Interval t0, Interval t1) {
  // The last test refuses a range that is certainly reversed but admits overlapping ends.
  return within_unit(t0) && within_unit(t1) && t0.lower <= t1.upper;
}

bool is_exact(Interval a, double v) { return a.lower == v && a.upper == v; }

}  // namespace

std::optional<BernsteinMoments> evaluate_cell(const AffineMomentRule& rule, Cell c, Interval p0,
                                              Interval p1, Interval t0, Interval t1, bool use_avx2) {
  if (!preconditions(c, p0, p1, t0, t1)) return std::nullopt;
  // This must come before the general branch, which would also accept the full range but answer it
  // by quadrature.
  if (t0.is_exact_zero() && is_exact(t1, 1.0)) return exact_path(rule, c, p0, p1, use_avx2);
  if (!general_preconditions(t0, t1)) return std::nullopt;
#if defined(__x86_64__)
  if (use_avx2) return evaluate_cell_x86(rule, c, p0, p1, t0, t1);
#endif
  const GeneralSetup g = general_setup(p0, p1, t0, t1);
  Interval sums[8] = {};
  // Polynomial and Bernstein weight together have degree 14 in the node coordinate, and an 8-point
  // Gauss rule is exact up to degree 15, so no truncation term is added.
  for (std::size_t i = 0; i < 8; ++i) {
    const Interval x = source_coordinate(rule, p0, g.change, i);
    const Interval tau = time_coordinate(rule, t0, g.time_width, i);
    Interval v = Interval::point(c[7]);
    for (int j = 6; j >= 0; --j) {
      v = Interval::add_or_identity(Interval::mul_or_zero(v, x), Interval::point(c[j]));
    }
    if (!v.is_finite()) return std::nullopt;
    const Powers p = node_powers(tau);
    accumulate_node(sums, Interval::mul_or_zero(rule.weights[i], v), p.t, p.u);
  }
  return finish(sums, g.time_width);
}

std::optional<BernsteinMoments> evaluate_cell_x86(const AffineMomentRule& rule, Cell c, Interval p0,
                                                  Interval p1, Interval t0, Interval t1) {
  // The checks are repeated because this function can be called directly; it then handles the full
  // range 0 to 1 by quadrature too.
  if (!preconditions(c, p0, p1, t0, t1) || !general_preconditions(t0, t1)) return std::nullopt;
  const GeneralSetup g = general_setup(p0, p1, t0, t1);
  Interval xs[8], taus[8], values[8], coefficients[8];
  for (std::size_t i = 0; i < 8; ++i) {
    xs[i] = source_coordinate(rule, p0, g.change, i);
    taus[i] = time_coordinate(rule, t0, g.time_width, i);
    values[i] = Interval::point(c[7]);
  }
  // Each pass performs one Horner step for all eight nodes, with the same coefficient copied to
  // every lane.
  for (int j = 6; j >= 0; --j) {
    for (auto& k : coefficients) k = Interval::point(c[j]);
#if defined(__x86_64__)
    packed::horner_lanes_x86(xs, coefficients, values);
#else
    packed::horner_lanes_portable(xs, coefficients, values);
#endif
  }
  for (const Interval& v : values) {
    if (!v.is_finite()) return std::nullopt;
  }
  Interval sums[8] = {};
  // Nodes are added in index order, as in the node-by-node loop of evaluate_cell.
  for (std::size_t i = 0; i < 8; ++i) {
    const Powers p = node_powers(taus[i]);
#if defined(__x86_64__)
    accumulate_node_x86(sums, Interval::mul_or_zero(rule.weights[i], values[i]), p.t, p.u);
#else
    accumulate_node(sums, Interval::mul_or_zero(rule.weights[i], values[i]), p.t, p.u);
#endif
  }
  return finish(sums, g.time_width);
}

}  // namespace dsp::affine_moments
