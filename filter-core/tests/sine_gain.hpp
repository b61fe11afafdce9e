#pragma once
// Steady-state amplitude of a filter output under a unit sine.
#include <cmath>
#include <numbers>

namespace filter_test {

// Drives `step` (one input sample to the measured output sample) with a unit
// sine at `frequency` for two seconds and correlates the second second with
// the sine and cosine.
template <class Step>
double sine_gain(double rate, double frequency, Step step) {
  const int n = static_cast<int>(rate) * 2;
  const int from = n / 2;
  double s = 0, c = 0;
  for (int i = 0; i < n; ++i) {
    const double w = 2.0 * std::numbers::pi * frequency * i / rate;
    const auto y = step(std::sin(w));
    if (i < from) continue;
    s += y * std::sin(w);
    c += y * std::cos(w);
  }
  return 2.0 * std::hypot(s, c) / (n - from);
}

}  // namespace filter_test
