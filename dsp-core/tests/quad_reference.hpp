#pragma once
// High-precision references for enclosure tests (GCC's binary128).
#include <quadmath.h>

#include <array>
#include <bit>
#include <cstdint>
#include <limits>
#include <random>

#include "dsp/enclosure/interval.hpp"

namespace dsp_test {

using quad = __float128;

inline bool contains(dsp::Interval a, quad v) { return quad(a.lower) <= v && v <= quad(a.upper); }

inline std::uint64_t bits(double v) { return std::bit_cast<std::uint64_t>(v); }

// The smallest positive double (subnormal).
inline constexpr double kTiny = std::numeric_limits<double>::denorm_min();

// The next double below and above v.
inline double down(double v) { return dsp::Interval::down(v); }
inline double up(double v) { return dsp::Interval::up(v); }

inline bool same_bits(dsp::Interval a, dsp::Interval b) {
  return bits(a.lower) == bits(b.lower) && bits(a.upper) == bits(b.upper);
}

// Units in the last place between two doubles of the same sign.
inline std::uint64_t ulps_apart(double a, double b) {
  const auto x = static_cast<std::int64_t>(bits(a));
  const auto y = static_cast<std::int64_t>(bits(b));
  return static_cast<std::uint64_t>(x > y ? x - y : y - x);
}

// Doubles drawn over many magnitudes, both signs.
inline double wide_double(std::mt19937_64& rng, int min_exp = -60, int max_exp = 60) {
  std::uniform_real_distribution<double> m(1.0, 2.0);
  std::uniform_int_distribution<int> e(min_exp, max_exp);
  std::bernoulli_distribution neg(0.5);
  const double v = std::ldexp(m(rng), e(rng));
  return neg(rng) ? -v : v;
}

// A point of [lo, hi] (ends included) as a high-precision value.
inline quad sample_in(std::mt19937_64& rng, dsp::Interval a) {
  std::uniform_int_distribution<int> pick(0, 3);
  const int p = pick(rng);
  if (p == 0) return a.lower;
  if (p == 1) return a.upper;
  std::uniform_real_distribution<double> t(0.0, 1.0);
  const quad f = t(rng);
  return quad(a.lower) + (quad(a.upper) - quad(a.lower)) * f;
}

}  // namespace dsp_test

namespace dsp_test {

struct GaussPoint {
  quad node;    // on [0, 1]
  quad weight;  // summing to 1
};

// Gauss-Legendre rule of n points on [0, 1] by a Newton solve of P_n.
inline void gauss_legendre(int n, GaussPoint* out) {
  auto legendre = [n](quad x, quad& p, quad& dp) {
    quad p0 = 1, p1 = x;
    for (int k = 2; k <= n; ++k) {
      const quad p2 = ((2 * k - 1) * x * p1 - (k - 1) * p0) / k;
      p0 = p1;
      p1 = p2;
    }
    p = p1;
    dp = n * (x * p1 - p0) / (x * x - 1);
  };
  for (int i = 0; i < n; ++i) {
    // Roots in ascending order, started from the classic cosine estimate.
    quad x = -quad(std::cos(3.14159265358979323846 * (i + 0.75) / (n + 0.5)));
    quad p, dp;
    for (int it = 0; it < 60; ++it) {
      legendre(x, p, dp);
      x -= p / dp;
    }
    legendre(x, p, dp);
    out[i] = {(1 + x) / 2, 1 / ((1 - x * x) * dp * dp)};
  }
}

// The 16-point rule, solved once per test program.
inline const GaussPoint* rule16() {
  static const std::array<GaussPoint, 16> points = [] {
    std::array<GaussPoint, 16> g{};
    gauss_legendre(16, g.data());
    return g;
  }();
  return points.data();
}

inline quad binomial7(int k) {
  static const int c[8] = {1, 7, 21, 35, 35, 21, 7, 1};
  return c[k];
}

inline quad pi_q() { return acosq(quad(-1)); }

inline quad power(quad x, int n) {
  quad r = 1;
  for (int i = 0; i < n; ++i) r *= x;
  return r;
}

inline quad bernstein(int k, quad t) { return binomial7(k) * power(t, k) * power(1 - t, 7 - k); }

}  // namespace dsp_test
