// Every function against the multiple-precision library's correctly rounded
// value (subnormals included), bit for bit: random arguments over each
// function's ranges and the arguments where the evaluation changes its way.
#include "base/correctly_rounded.hpp"

#include <gtest/gtest.h>
#include <mpfr.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace {

using MpfrFunction = int (*)(mpfr_ptr, mpfr_srcptr, mpfr_rnd_t);
using Function = double (*)(double) noexcept;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// f(x) rounded to the nearest binary64, with binary64's exponent range.
double reference(MpfrFunction f, double x) {
  // The exponent range is MPFR's own state and outlives this call, so it is put back before
  // returning; near_multiples_of_half_pi needs the wider one.
  const mpfr_exp_t emin = mpfr_get_emin();
  const mpfr_exp_t emax = mpfr_get_emax();
  // MPFR takes significands in [1/2, 1), so its exponents are one above the usual: the smallest
  // value is 1/2 · 2^-1073 = 2^-1074, the least subnormal, and the largest lies just under 2^1024.
  mpfr_set_emin(-1073);
  mpfr_set_emax(1024);
  mpfr_t v;
  mpfr_init2(v, 53);
  mpfr_set_d(v, x, MPFR_RNDN);
  const int inexact = f(v, v, MPFR_RNDN);
  // f rounds to 53 bits, but a subnormal has fewer. This second rounding uses the direction of the
  // first, told by inexact, so a value is not rounded twice the wrong way.
  mpfr_subnormalize(v, inexact, MPFR_RNDN);
  const double out = mpfr_get_d(v, MPFR_RNDN);
  mpfr_clear(v);
  mpfr_set_emin(emin);
  mpfr_set_emax(emax);
  return out;
}

// The double nearest to k · π/2, and its neighbours: the arguments the
// tangent's reduction cancels most on.
std::vector<double> near_multiples_of_half_pi(const std::vector<double>& ks) {
  std::vector<double> out;
  mpfr_t v;
  // Enough bits to stay exact far below the binary point for the largest k: 2^1020 · π/2 is below
  // 2^1021, so its last bit is worth 2^-179.
  mpfr_init2(v, 1200);
  for (double k : ks) {
    mpfr_const_pi(v, MPFR_RNDN);
    mpfr_mul_d(v, v, k / 2.0, MPFR_RNDN);
    const double x = mpfr_get_d(v, MPFR_RNDN);
    for (double y : {std::nextafter(std::nextafter(x, 0.0), 0.0), std::nextafter(x, 0.0), x, std::nextafter(x, kInf)}) {
      out.push_back(y);
    }
  }
  mpfr_clear(v);
  return out;
}

// Arguments of both signs whose magnitudes are spread evenly in the exponent
// between 2^lo and 2^hi.
std::vector<double> log_spread(double lo, double hi, int count, std::uint32_t seed) {
  // Fixed seeds make a failing argument come back on the next run with the same standard library.
  std::mt19937_64 random(seed);
  std::uniform_real_distribution<double> exponent(lo, hi);
  std::vector<double> out;
  for (int i = 0; i < count; ++i) {
    const double x = std::exp2(exponent(random));
    out.push_back(i % 2 == 0 ? x : -x);
  }
  return out;
}

std::vector<double> uniform(double lo, double hi, int count, std::uint32_t seed) {
  std::mt19937_64 random(seed);
  std::uniform_real_distribution<double> value(lo, hi);
  std::vector<double> out;
  for (int i = 0; i < count; ++i) out.push_back(value(random));
  return out;
}

// x and the two doubles on either side of it.
std::vector<double> around(std::initializer_list<double> xs) {
  std::vector<double> out;
  for (double x : xs) {
    const double below = std::nextafter(x, -kInf);
    const double above = std::nextafter(x, kInf);
    out.insert(out.end(), {std::nextafter(below, -kInf), below, x, above, std::nextafter(above, kInf)});
  }
  return out;
}

// One function under test, the MPFR function that gives its reference, and the argument sets to
// run through both.
struct FunctionCase {
  std::string name;
  Function ours;
  MpfrFunction exact;
  std::vector<std::vector<double>> arguments;
};

// e^(-2|x|). reference passes the same variable as out and x, so x is read only in the first step.
// Only the exponential rounds, which makes its return value the right one for mpfr_subnormalize.
// For the largest double the product overflows to minus infinity, and the result is 0 as it should
// be.
int mpfr_decay(mpfr_ptr out, mpfr_srcptr x, mpfr_rnd_t rounding) {
  mpfr_abs(out, x, rounding);
  mpfr_mul_si(out, out, -2, rounding);  // exact
  return mpfr_exp(out, out, rounding);
}

std::vector<FunctionCase> function_cases() {
  const std::vector<double> special = {0.0, -0.0, kInf, -kInf, kNaN, 1.0, -1.0, 0.5, -0.5, 2.0,
                                       std::numeric_limits<double>::denorm_min(),
                                       std::numeric_limits<double>::min(), std::numeric_limits<double>::max(),
                                       -std::numeric_limits<double>::max()};
  // The reductions for e^x change their table entry every ln 2 / 64 (the
  // accurate evaluation) and ln 2 / 128 (the first pass); tanh a reduces −2a.
  std::vector<double> steps, half_steps;
  for (double step : {std::log(2.0) / 64.0, std::log(2.0) / 128.0}) {
    for (int k = -260; k <= 260; ++k) {
      // Halfway between two multiples of the step, where the nearest multiple changes. With ln 2 /
      // 64 and k = 260 this reaches about 2.82.
      for (double x : around({(k + 0.5) * step})) {
        steps.push_back(x);
        // For a = x/2 the reduced value −2a is −x, and k runs over both signs, so the same
        // switching points are met.
        half_steps.push_back(x / 2.0);
      }
    }
  }
  // Coefficient arguments: a ladder's cutoff tangent and drive gain, an
  // envelope's step fractions.
  std::vector<double> tangents, drives, fractions;
  for (double cutoff : {20.0, 440.0, 1000.0, 1200.0, 12345.6, 21600.0}) tangents.push_back(3.141592653589793 * cutoff / 48000.0);
  // 0.25 is exact in binary, so the sum has no drift and 36.0 is included: 241 values from -1.2 to
  // 1.8.
  for (double drive = -24.0; drive <= 36.0; drive += 0.25) drives.push_back(drive / 20.0);
  for (double ms : {0.5, 3.2, 10.0, 16.0, 100.0, 160.0, 850.0}) fractions.push_back(-1000.0 / (ms * 48000.0));
  // Small arguments whose results lie next to a rounding boundary: powers of
  // two and small multiples of 2^-54 (1 + x + x²/2, x + x²/2, x ∓ x³/3).
  std::vector<double> small;
  for (int k = 9; k <= 70; ++k) {
    for (double x : around({std::ldexp(1.0, -k), -std::ldexp(1.0, -k)})) small.push_back(x);
  }
  // m = 2 with e = -54 gives 2^-53, half the gap between 1 and the next double, so e^x lies just
  // above a tie. With e = -26 and m = 1 it is x²/2 that equals 2^-53.
  for (int m = 1; m <= 300; ++m) {
    for (int e : {-54, -53, -52, -28, -27, -26}) {
      small.push_back(std::ldexp(m, e));
      small.push_back(-std::ldexp(m, e));
    }
  }
  std::vector<double> integers;
  // Runs past both ends of the range: 10^-330 rounds to 0 and 10^309 overflows. In between, 10^0
  // to 10^22 are exact doubles.
  for (int k = -330; k <= 310; ++k) integers.push_back(k);
  std::vector<double> half_pi_ks;
  for (int k = 1; k <= 400; ++k) half_pi_ks.push_back(k);
  for (double k : {667000.0, 1e6, 12345678.0, 0x1p40, 0x1p52 + 1.0, 0x1.fffffffffffffp60, 0x1p100, 0x1.3p500,
                   0x1p900, 0x1p1020}) {
    half_pi_ks.push_back(k);
  }
  // Ranges go beyond the points where results overflow or vanish: for exp, 2^9.6 is about 776,
  // past both 709.78 and 745.13. Each random set has its own seed. The unary plus turns a
  // captureless lambda into a plain function pointer.
  return {
      {"exp", base::cr::exp, mpfr_exp,
       {special, small, steps, uniform(-746.0, 710.0, 40000, 1), log_spread(-70.0, 9.6, 40000, 2),
        uniform(-745.2, -708.0, 20000, 3), uniform(709.0, 709.9, 5000, 4),
        around({709.782712893384, -745.1332191019412, -708.3964185322641, -744.44007192138122, 0x1p-54,
                -0x1p-54, 0x1p-53, 708.0, -708.0})}},
      {"expm1", base::cr::expm1, mpfr_expm1,
       {special, small, steps, fractions, uniform(-40.0, 710.0, 40000, 5), log_spread(-80.0, 9.5, 40000, 6),
        uniform(-0.4, 0.4, 40000, 7),
        around({0x1p-54, -0x1p-54, -38.0, -37.42994775023705, 100.0, 709.782712893384})}},
      {"exp10", base::cr::exp10, mpfr_exp10,
       {special, small, integers, drives, uniform(-325.0, 309.0, 40000, 8), log_spread(-70.0, 8.3, 40000, 9),
        uniform(-323.6, -307.0, 10000, 10),
        around({23.0, 308.25471555991675, -323.3062153431158, 0.1, -0.1, 307.0, -307.0})}},
      {"tanh", base::cr::tanh, mpfr_tanh,
       {special, small, half_steps, uniform(-20.0, 20.0, 40000, 11), log_spread(-40.0, 4.5, 40000, 12),
        uniform(-0.05, 0.05, 20000, 13), around({19.1, -19.1, 19.061547465398498, 0x1p-28, -0x1p-28, 0x1p-27})}},
      {"tanh_and_decay: tanh", +[](double x) noexcept { return base::cr::tanh_and_decay(x).tanh; }, mpfr_tanh,
       {special, small, half_steps, uniform(-20.0, 20.0, 40000, 17), log_spread(-40.0, 4.5, 40000, 18)}},
      {"tanh_and_decay: decay", +[](double x) noexcept { return base::cr::tanh_and_decay(x).decay; }, mpfr_decay,
       {special, small, half_steps, uniform(-20.0, 20.0, 40000, 19), log_spread(-40.0, 9.0, 40000, 20)}},
      {"tan", base::cr::tan, mpfr_tan,
       {special, small, tangents, uniform(-4.0, 4.0, 40000, 14), log_spread(-40.0, 1023.9, 40000, 15), uniform(1e5, 1.1e6, 10000, 16),
        near_multiples_of_half_pi(half_pi_ks),
        around({0x1p20, -0x1p20, 0x1p-27, 0.7853981633974483, 1.5707963267948966, 6381956970095103.0 * 0x1p797,
                5.319372648326541e+255, 1.2228616444702458e+54})}},
  };
}

// Comparing bits tells 0.0 from -0.0, which == would not. All NaNs map to one pattern, since their
// sign and payload are not part of the check.
std::uint64_t bits_of(double x) { return std::isnan(x) ? 0x7ff8000000000000ull : std::bit_cast<std::uint64_t>(x); }

TEST(CorrectlyRounded, EveryArgumentGivesTheNearestBinary64) {
  for (const FunctionCase& c : function_cases()) {
    SCOPED_TRACE(c.name);
    std::size_t checked = 0;
    std::size_t wrong = 0;
    for (const std::vector<double>& range : c.arguments) {
      for (double x : range) {
        const double want = reference(c.exact, x);
        const double got = c.ours(x);
        ++checked;
        if (bits_of(got) != bits_of(want)) {
          // Prints the first five mismatches of a function and counts the rest, so a broad failure
          // stays readable; the total follows after the loop.
          if (++wrong <= 5) {
            ADD_FAILURE() << c.name << "(" << std::hexfloat << x << ") = " << got << ", nearest " << want;
          }
        }
      }
    }
    EXPECT_EQ(wrong, 0u) << "of " << checked;
  }
}

}  // namespace
