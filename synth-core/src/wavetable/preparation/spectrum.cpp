/*
 * Turns wavetable frames into their mean and complex harmonics, and turns such spectra back into
 * float frames. Analysis uses the fast transform for power-of-two lengths and direct sums for the
 * others, while resynthesis always goes through the fast transform. The division by the frame
 * length happens in analysis, so the way back needs no scaling. The sign of the exponent lives in
 * the root table: -1 for analysis, +1 for resynthesis.
 */
#include "wavetable/preparation/spectrum.hpp"

#include <bit>
#include <cmath>
#include <limits>
#include <numbers>

#include "base/invariant.hpp"
#include "synth/wavetable/preparation/preparation.hpp"

namespace synth::wavetable_preparation {
namespace {

using Complex = std::complex<double>;

// e^(sign 2 pi i m / n) for m = 0 .. count - 1.
std::vector<Complex> unit_roots(std::uint64_t n, std::uint64_t count, double sign) {
  std::vector<Complex> w(count);
  for (std::uint64_t m = 0; m < count; ++m) {
    // Taking the angle from m, not from repeated multiplication, keeps rounding errors from
    // building up along the table.
    const double angle = 2.0 * std::numbers::pi * static_cast<double>(m) / static_cast<double>(n);
    w[m] = {std::cos(angle), sign * std::sin(angle)};
  }
  return w;
}

}  // namespace

// In-place and unscaled. The length must be a power of two, and the roots decide the direction.
void transform(std::vector<Complex>& a, const std::vector<Complex>& roots) {
  const std::uint64_t n = a.size();
  if (n < 2) return;
  if (roots.size() != n / 2) base::invariant_failure("transform roots cover half its length");
  // j is i with its bits reversed, stepped by a carry that runs downwards: for n = 8 it takes 4,
  // 2, 6, 1, 5, 3, 7. The i < j test swaps a pair once; without it the second visit would undo the
  // first.
  for (std::uint64_t i = 1, j = 0; i < n; ++i) {
    std::uint64_t bit = n >> 1;
    for (; j & bit; bit >>= 1) j ^= bit;
    j ^= bit;
    if (i < j) std::swap(a[i], a[j]);
  }
  for (std::uint64_t len = 2; len <= n; len <<= 1) {
    // The table is made for the full length, so shorter stages skip through it: with n = 8 and len
    // = 4 they use roots 0 and 2.
    const std::uint64_t half = len / 2, stride = n / len;
    for (std::uint64_t start = 0; start < n; start += len) {
      for (std::uint64_t j = 0; j < half; ++j) {
        const Complex w = roots[j * stride];
        const Complex b = a[start + j + half];
        // The plain complex product, whose rounding the template's bound assumes.
        const Complex t{w.real() * b.real() - w.imag() * b.imag(), w.real() * b.imag() + w.imag() * b.real()};
        const Complex u = a[start + j];
        a[start + j] = u + t;
        a[start + j + half] = u - t;
      }
    }
  }
}

namespace {

void transform_with_sign(std::vector<Complex>& a, double sign) {
  if (a.size() < 2) return;
  wavetable_preparation::transform(a, unit_roots(a.size(), a.size() / 2, sign));
}

// Converting a double beyond the float range is undefined, so it is clamped first. A NaN fails
// both comparisons and passes through.
float saturate_to_float(double v) {
  constexpr double kMax = std::numeric_limits<float>::max();
  if (v > kMax) return std::numeric_limits<float>::max();
  if (v < -kMax) return -std::numeric_limits<float>::max();
  return static_cast<float>(v);
}

}  // namespace

FrameSpectrum analyse_frame(std::span<const float> frame) {
  const std::uint64_t length = frame.size();
  if (length == 0) base::invariant_failure("wavetable frames are non-empty");
  for (float x : frame) {
    if (!std::isfinite(x)) base::invariant_failure("wavetable frames are finite");
  }
  FrameSpectrum out;
  const double scale = 1.0 / static_cast<double>(length);
  double sum = 0.0;
  for (float x : frame) sum += x;
  out.mean = sum * scale;
  // Harmonics strictly below half the length: 3 for length 8, 2 for length 5, none for 1 or 2. The
  // middle bin of an even length is dropped.
  const std::uint64_t count = (length - 1) / 2;
  out.harmonics.resize(count);
  if (count == 0) return out;
  if (std::has_single_bit(length)) {
    std::vector<Complex> a(frame.begin(), frame.end());
    transform_with_sign(a, -1.0);
    for (std::uint64_t h = 1; h <= count; ++h) out.harmonics[h - 1] = a[h] * scale;
    return out;
  }
  // Direct sums over a table of the length's roots of unity.
  const std::vector<Complex> w = unit_roots(length, length, -1.0);
  for (std::uint64_t h = 1; h <= count; ++h) {
    Complex acc{};
    std::uint64_t index = 0;
    for (std::uint64_t n = 0; n < length; ++n) {
      acc += static_cast<double>(frame[n]) * w[index];
      // index is h * n modulo the length; as h is below the length, one subtraction is enough to
      // wrap it.
      index += h;
      if (index >= length) index -= length;
    }
    out.harmonics[h - 1] = acc * scale;
  }
  return out;
}

std::vector<FrameSpectrum> analyse_frames(std::span<const std::vector<float>> frames) {
  std::vector<FrameSpectrum> out;
  out.reserve(frames.size());
  for (const std::vector<float>& frame : frames) out.push_back(analyse_frame(frame));
  return out;
}

// The length must be a power of two, and at least 1 because the mean goes into a[0]. Harmonics
// above limit are left out.
std::vector<float> resynthesise(const FrameSpectrum& spectrum, std::uint64_t length, std::uint64_t limit) {
  std::vector<Complex> a(length);
  a[0] = spectrum.mean;
  const std::uint64_t count = spectrum.harmonics.size() < limit ? spectrum.harmonics.size() : limit;
  // Stopping below half the length keeps h and its mirror length - h apart. The conjugate mirror
  // makes the result real up to rounding, so the imaginary parts can be dropped.
  for (std::uint64_t h = 1; h <= count && 2 * h < length; ++h) {
    a[h] = spectrum.harmonics[h - 1];
    a[length - h] = std::conj(spectrum.harmonics[h - 1]);
  }
  transform_with_sign(a, 1.0);
  std::vector<float> out(length);
  for (std::uint64_t n = 0; n < length; ++n) out[n] = saturate_to_float(a[n].real());
  return out;
}

}  // namespace synth::wavetable_preparation
