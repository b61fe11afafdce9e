#pragma once
// Enclosures of the 16-point Gauss-Legendre rule on a sub-interval of [0, 1]
// and of the degree-7 Bernstein basis for a parameter known as an interval.
#include <cstddef>

#include "dsp/enclosure/interval.hpp"

namespace dsp::gauss16 {

// C(7, k) for k = 0 ... 7.
inline constexpr double kBinomial7[8] = {1, 7, 21, 35, 35, 21, 7, 1};

struct GaussNode {
  bool present = false;
  Interval node;
  Interval weight;
};

struct BernsteinValues {
  bool present = false;
  Interval values[8];
};

// Node k and weight k of the rule mapped onto [a, b] within [0, 1].
GaussNode evaluate_rule(std::size_t k, double a, double b);

// B_0(t) ... B_7(t) for every t in [a, b] within [0, 1].
BernsteinValues bernstein_basis(double a, double b) noexcept;

// C(7, k) * t^k * u^(7-k) from the powers of t and u = 1 - t, clamped into [0, 1].
Interval bernstein_term(std::size_t k, const Interval (&t_powers)[8], const Interval (&u_powers)[8]);

// The stored table: ascending nodes (1 + xi)/2 and weights w/2, each enclosed.
struct RuleEntry {
  Interval node;
  Interval weight;
};
extern const RuleEntry kRule16[16];

}  // namespace dsp::gauss16
