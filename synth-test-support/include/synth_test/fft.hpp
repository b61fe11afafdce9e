#pragma once
// A plain binary64 radix-2 transform for the tests' spectrum measurements
// (the program's own transform is binary32 and prepared for real time).
#include <complex>
#include <cstddef>
#include <numbers>
#include <utility>
#include <vector>

namespace synth_test {

// In place a[k] <- sum_n a[n] e^(-2 pi i n k / N); N is a power of two.
inline void fft(std::vector<std::complex<double>>& a) {
  const std::size_t n = a.size();
  for (std::size_t i = 1, j = 0; i < n; ++i) {
    std::size_t bit = n >> 1;
    for (; j & bit; bit >>= 1) j ^= bit;
    j ^= bit;
    if (i < j) std::swap(a[i], a[j]);
  }
  // Each twiddle is computed from its own angle rather than by repeated
  // multiplication, so the error stays at rounding level for -100 dB
  // measurements.
  for (std::size_t len = 2; len <= n; len <<= 1) {
    for (std::size_t i = 0; i < n; i += len) {
      for (std::size_t k = 0; k < len / 2; ++k) {
        const std::complex<double> w =
            std::polar(1.0, -2.0 * std::numbers::pi * static_cast<double>(k) / static_cast<double>(len));
        const std::complex<double> u = a[i + k];
        const std::complex<double> v = a[i + k + len / 2] * w;
        a[i + k] = u + v;
        a[i + k + len / 2] = u - v;
      }
    }
  }
}

}  // namespace synth_test
