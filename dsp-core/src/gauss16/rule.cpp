/*
 * Provides 16-point Gauss quadrature nodes and weights, and degree-7 Bernstein values, as
 * intervals that enclose the exact numbers. The rule is tabulated on [0, 1] and mapped to [a, b]
 * on request. Results are rounded outward first and then clamped to ranges the exact value cannot
 * leave, so clamping removes just rounding excess. Unusable arguments give a default result, while
 * a bad table entry or Bernstein index is an invariant failure.
 */
#include "dsp/gauss16/rule.hpp"

#include "base/invariant.hpp"

namespace dsp::gauss16 {
namespace {

bool finite(double v) { return v - v == 0.0; }

}  // namespace

// Each pair is the f64 just below and just above the exact value.
const RuleEntry kRule16[16] = {
    {{0.0052995325041750333, 0.0052995325041750342}, {0.013576229705877046, 0.013576229705877048}},
    {{0.02771248846338371, 0.027712488463383714}, {0.031126761969323943, 0.031126761969323947}},
    {{0.067184398806084122, 0.067184398806084136}, {0.047579255841246386, 0.047579255841246393}},
    {{0.12229779582249847, 0.12229779582249849}, {0.062314485627766932, 0.062314485627766938}},
    {{0.19106187779867811, 0.19106187779867814}, {0.074797994408288354, 0.074797994408288368}},
    {{0.27099161117138626, 0.27099161117138632}, {0.084578259697501268, 0.084578259697501282}},
    {{0.35919822461037054, 0.3591982246103706}, {0.091301707522461792, 0.091301707522461806}},
    {{0.45249374508118123, 0.45249374508118129}, {0.094725305227534237, 0.094725305227534251}},
    {{0.54750625491881866, 0.54750625491881877}, {0.094725305227534237, 0.094725305227534251}},
    {{0.64080177538962935, 0.64080177538962946}, {0.091301707522461792, 0.091301707522461806}},
    {{0.72900838882861363, 0.72900838882861374}, {0.084578259697501268, 0.084578259697501282}},
    {{0.80893812220132177, 0.80893812220132189}, {0.074797994408288354, 0.074797994408288368}},
    {{0.87770220417750144, 0.87770220417750155}, {0.062314485627766932, 0.062314485627766938}},
    {{0.93281560119391582, 0.93281560119391593}, {0.047579255841246386, 0.047579255841246393}},
    {{0.97228751153661619, 0.9722875115366163}, {0.031126761969323943, 0.031126761969323947}},
    {{0.99470046749582486, 0.99470046749582497}, {0.013576229705877046, 0.013576229705877048}},
};

// Node k maps to a + node * (b - a) and its weight scales by b - a. For k = 0 on [0.5, 1], the
// node is about 0.5 + 0.0053 * 0.5 = 0.50265 and the weight about 0.0136 * 0.5 = 0.0068. An empty
// range, a == b, is refused.
GaussNode evaluate_rule(std::size_t k, double a, double b) {
  if (!finite(a) || k > 15 || !(a < b) || !(b <= 1.0) || !(a >= 0.0) || !finite(b)) return {};
  const RuleEntry& e = kRule16[k];
  if (!e.node.is_finite() || !e.weight.is_finite() || e.node.lower > e.node.upper ||
      e.weight.lower > e.weight.upper) {
    base::invariant_failure("Gauss-16 table entry is not a finite ordered interval");
  }
  // The subtraction may round, so the width is widened both ways before use.
  const double d = b - a;
  const Interval width = clamp_ends({Interval::down(d), Interval::up(d)}, 0.0, 1.0);
  const Interval node =
      clamp_ends(Interval::add(Interval::mul(e.node, width), Interval::point(a)), a, b);
  const Interval weight = clamp_ends(Interval::mul(e.weight, width), 0.0, 1.0);
  GaussNode r{node.is_finite() && weight.is_finite(), node, weight};
  return r;
}

// The two exponents add up to 7, so both arrays must hold powers 0 to 7 in index order; k = 2 uses
// t^2 and u^5.
Interval bernstein_term(std::size_t k, const Interval (&t_powers)[8], const Interval (&u_powers)[8]) {
  if (k > 7) base::invariant_failure("Bernstein index above 7");
  const Interval b = Interval::mul_nonnegative(
      Interval::point(kBinomial7[k]), Interval::mul_nonnegative(t_powers[k], u_powers[7 - k]));
  return clamp_ends(b, 0.0, 1.0);
}

BernsteinValues bernstein_basis(double a, double b) noexcept {
  BernsteinValues r;
  if (!finite(a) || !finite(b) || !(a >= 0.0) || !(b <= 1.0)) return r;
  const Interval t{a, b};
  // Encloses 1 - t, which falls as t rises, so b gives the lower end and a the upper. For [0.25,
  // 0.5] the ends are 0.5 rounded down and 0.75 rounded up.
  Interval u = (1.0 - a >= 1.0 - b) ? Interval{Interval::down(1.0 - b), Interval::up(1.0 - a)}
                                    : Interval::entire();
  u = clamp_ends(u, 0.0, 1.0);
  Interval tp[8], up[8];
  tp[0] = up[0] = {1.0, 1.0};
  for (int i = 1; i < 8; ++i) {
    tp[i] = Interval::mul_nonnegative(tp[i - 1], t);
    up[i] = Interval::mul_nonnegative(up[i - 1], u);
  }
  // One non-finite value clears present for the whole basis, though the values are still filled
  // in.
  bool ok = true;
  for (std::size_t k = 0; k < 8; ++k) {
    r.values[k] = bernstein_term(k, tp, up);
    ok = ok && r.values[k].is_finite();
  }
  r.present = ok;
  return r;
}

}  // namespace dsp::gauss16
