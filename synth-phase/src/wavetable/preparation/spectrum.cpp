/*
 * Converts frames into a mean and complex harmonics, and converts those back into samples with a
 * chosen harmonic limit. Analysis uses the radix-2 transform for power-of-two lengths and direct
 * sums otherwise, and applies the 1 / length scale. Synthesis therefore runs the same transform
 * with roots of the opposite sign and no scaling. It handles two real frames at once by placing
 * the second in the imaginary part.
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
    // Each angle is computed from m directly, so rounding errors do not build up along the table.
    const double angle = 2.0 * std::numbers::pi * static_cast<double>(m) / static_cast<double>(n);
    w[m] = {std::cos(angle), sign * std::sin(angle)};
  }
  return w;
}

}  // namespace

void transform(std::vector<Complex>& a, const std::vector<Complex>& roots) {
  const std::uint64_t n = a.size();
  if (n < 2) return;
  if (roots.size() != n / 2) base::invariant_failure("transform roots cover half its length");
  // Bit-reversal reordering, which the in-place butterflies need. j counts in reversed binary: for
  // n = 8 it runs 4, 2, 6, 1 as i goes from 1 to 4. Testing i < j swaps each pair once; without it
  // the second visit would undo the first.
  for (std::uint64_t i = 1, j = 0; i < n; ++i) {
    std::uint64_t bit = n >> 1;
    for (; j & bit; bit >>= 1) j ^= bit;
    j ^= bit;
    if (i < j) std::swap(a[i], a[j]);
  }
  // Parts addressed as doubles (complex<double> is an array of two) keep the
  // butterfly in registers.
  double* p = reinterpret_cast<double*>(a.data());
  const double* w = reinterpret_cast<const double*>(roots.data());
  for (std::uint64_t len = 2; len <= n; len <<= 1) {
    // A stage of block size len needs the len-th roots, found in the shared table stride entries
    // apart: n = 8 and len = 4 use entries 0 and 2.
    const std::uint64_t half = len / 2, stride = n / len;
    for (std::uint64_t start = 0; start < n; start += len) {
      for (std::uint64_t j = 0; j < half; ++j) {
        const double wr = w[2 * j * stride], wi = w[2 * j * stride + 1];
        double* lo = p + 2 * (start + j);
        double* hi = p + 2 * (start + j + half);
        // The plain complex product, whose rounding the template's bound assumes.
        const double tr = wr * hi[0] - wi * hi[1];
        const double ti = wr * hi[1] + wi * hi[0];
        // The old low value is copied out first because both outputs need it.
        const double ur = lo[0], ui = lo[1];
        lo[0] = ur + tr;
        lo[1] = ui + ti;
        hi[0] = ur - tr;
        hi[1] = ui - ti;
      }
    }
  }
}

namespace {

void transform_with_sign(std::vector<Complex>& a, double sign) {
  if (a.size() < 2) return;
  wavetable_preparation::transform(a, unit_roots(a.size(), a.size() / 2, sign));
}

float saturate_to_float(double v) {
  // Converting a double beyond the float range is undefined behaviour, hence the clamp before the
  // cast. A NaN fails both tests and stays NaN.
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
  // Keeps harmonics strictly below half the length, so lengths 7 and 8 both give 3, while lengths
  // 1 and 2 keep just the mean.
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
      // Tracks h * n modulo the length. As h is less than the length, one subtraction is enough:
      // length 5 and h = 2 visit 0, 2, 4, 1, 3.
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

std::vector<Complex> inverse_roots(std::uint64_t length) {
  return length < 2 ? std::vector<Complex>{} : unit_roots(length, length / 2, 1.0);
}

namespace {

// Adds the Hermitian spectrum of one frame, times `factor` (1 or i), to a.
void place(std::vector<Complex>& a, const FrameSpectrum& spectrum, std::uint64_t limit, Complex factor) {
  const std::uint64_t length = a.size();
  a[0] += factor * spectrum.mean;
  const std::uint64_t count = spectrum.harmonics.size() < limit ? spectrum.harmonics.size() : limit;
  // Stopping below half the length keeps h and its mirror bin distinct. The conjugate in the
  // mirror bin is what makes the transform real when the factor is 1, and purely imaginary when it
  // is i.
  for (std::uint64_t h = 1; h <= count && 2 * h < length; ++h) {
    a[h] += factor * spectrum.harmonics[h - 1];
    a[length - h] += factor * std::conj(spectrum.harmonics[h - 1]);
  }
}

}  // namespace

void resynthesise_pair(const FrameSpectrum& first, const FrameSpectrum* second, std::uint64_t limit,
                       const std::vector<Complex>& roots, std::vector<Complex>& scratch, std::vector<float>& out_first,
                       std::vector<float>* out_second) {
  const std::uint64_t length = out_first.size();
  scratch.assign(length, Complex{});
  // The transform is linear, so the two spectra can share the buffer: the first frame comes back
  // in the real parts and the second in the imaginary parts. The buffer is cleared beforehand
  // because place adds to it.
  place(scratch, first, limit, 1.0);
  if (second) place(scratch, *second, limit, Complex{0.0, 1.0});
  transform(scratch, roots);
  for (std::uint64_t n = 0; n < length; ++n) out_first[n] = saturate_to_float(scratch[n].real());
  if (second && out_second) {
    for (std::uint64_t n = 0; n < length; ++n) (*out_second)[n] = saturate_to_float(scratch[n].imag());
  }
}

std::vector<float> resynthesise(const FrameSpectrum& spectrum, std::uint64_t length, std::uint64_t limit) {
  std::vector<float> out(length);
  std::vector<Complex> scratch;
  resynthesise_pair(spectrum, nullptr, limit, inverse_roots(length), scratch, out, nullptr);
  return out;
}

}  // namespace synth::wavetable_preparation
