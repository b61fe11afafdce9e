#include "dsp/delay/fractional.hpp"

#include <cmath>
#include <numbers>

#include "base/invariant.hpp"

namespace dsp::delay {
namespace {

// I0(2·half) by its power series Σ ((half)^k / k!)², stopping once a term
// falls below 1e-12 of the running sum, with at most 23 terms after the 1.
double bessel_i0_of_twice(double half) noexcept {
  double sum = 1.0;
  double root = 1.0;
  for (int k = 1; k <= 23; ++k) {
    root *= half / k;
    const double term = root * root;
    sum += term;
    if (term < 1e-12 * sum) break;
  }
  return sum;
}

}  // namespace

std::array<float, kFractionalTaps> fractional_kernel(float fraction) {
  if (!(fraction > 0.0f && fraction < 1.0f)) {
    base::invariant_failure("assertion failed: fraction > 0.0 && fraction < 1.0");
  }
  const double norm = bessel_i0_of_twice(4.3);
  const double centre = 31.0 + static_cast<double>(fraction);
  std::array<double, kFractionalTaps> taps;
  for (int j = 0; j < kFractionalTaps; ++j) {
    const double d = j - centre;
    const double sinc = d == 0.0 ? 1.0 : std::sin(std::numbers::pi * d) / (std::numbers::pi * d);
    const double r = (j - 31.5) / 31.5;
    const double w = bessel_i0_of_twice(4.3 * std::sqrt(std::fmax(0.0, 1.0 - r * r))) / norm;
    taps[j] = sinc * w;
  }
  double sum = 0.0;
  for (double t : taps) sum += t;
  std::array<float, kFractionalTaps> out;
  for (int j = 0; j < kFractionalTaps; ++j) out[j] = static_cast<float>(taps[j] / sum);
  return out;
}

}  // namespace dsp::delay
