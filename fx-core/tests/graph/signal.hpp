/*
 * Signal helpers for tests: a generator for single sine samples, a decibel conversion, and a
 * measurement that recovers the amplitude of one frequency.
 */
#pragma once
// Amplitude of one frequency in a measured signal, by quadrature over whole
// cycles.
#include <cmath>
#include <numbers>
#include <vector>

namespace fx::testing {

inline double amplitude_at(const std::vector<float>& signal, double frequency, double rate) {
  double s = 0.0, c = 0.0;
  for (std::size_t n = 0; n < signal.size(); ++n) {
    const double phase = 2.0 * std::numbers::pi * frequency * static_cast<double>(n) / rate;
    s += signal[n] * std::sin(phase);
    c += signal[n] * std::cos(phase);
  }
  // Over whole cycles, A times a sine of any phase gives a root of A * N / 2, so 2 / N restores A.
  // An empty signal yields NaN.
  return 2.0 * std::sqrt(s * s + c * c) / static_cast<double>(signal.size());
}

inline double db(double ratio) { return 20.0 * std::log10(ratio); }

inline float sine(double frequency, double rate, std::size_t n) {
  return static_cast<float>(std::sin(2.0 * std::numbers::pi * frequency * static_cast<double>(n) / rate));
}

} // namespace fx::testing
