/*
 * Expands a history of coefficients for three channels into 32 subsamples per channel. For each
 * channel it takes the cheapest form that fits: a straight ramp, a constant fill, or the full
 * weighted sum over the history, and reports which one it used. The vector variants follow the
 * scalar order of operations and differ in how many subsamples they handle at once. Ramp and fill
 * overwrite the output, while the weighted sums add to what is already there, so callers wanting
 * plain interpolation must pass zeros.
 */
#include "synth/phase_reconstruction/interpolation.hpp"

// GCC 12's AVX-512 intrinsics read deliberately undefined registers.
#pragma GCC diagnostic ignored "-Wuninitialized"
#include <immintrin.h>

#include "base/invariant.hpp"

namespace synth::lagrange {

namespace {

// Coefficients are interleaved by channel, so history entry 4 of channel 2 is c[14]. The sum
// starts from out[i] and runs in rising j.
void weighted_scalar(const LagrangeBasisTable& basis, const Coefficients& c, int channel, double* out) noexcept {
  for (int i = 0; i < kSubsamples; ++i) {
    double acc = out[i];
    for (int j = 0; j < kHistoryLength; ++j) {
      acc = basis.weights[std::size_t(j)][std::size_t(i)] * c[std::size_t(3 * j + channel)] + acc;
    }
    out[i] = acc;
  }
}

// Eight registers of four lanes hold all 32 sums through the whole loop, so out is read once and
// written once.
__attribute__((target("avx"))) void weighted_avx(const LagrangeBasisTable& basis, const Coefficients& c,
                                                 int channel, double* out) noexcept {
  __m256d a0 = _mm256_loadu_pd(out), a1 = _mm256_loadu_pd(out + 4), a2 = _mm256_loadu_pd(out + 8),
          a3 = _mm256_loadu_pd(out + 12), a4 = _mm256_loadu_pd(out + 16), a5 = _mm256_loadu_pd(out + 20),
          a6 = _mm256_loadu_pd(out + 24), a7 = _mm256_loadu_pd(out + 28);
  for (int j = 0; j < kHistoryLength; ++j) {
    const __m256d k = _mm256_set1_pd(c[std::size_t(3 * j + channel)]);
    const double* r = basis.weights[std::size_t(j)].data();
    // These loads need every weight row aligned to 32 bytes; out may have any alignment.
    a0 = _mm256_add_pd(_mm256_mul_pd(_mm256_load_pd(r), k), a0);
    a1 = _mm256_add_pd(_mm256_mul_pd(_mm256_load_pd(r + 4), k), a1);
    a2 = _mm256_add_pd(_mm256_mul_pd(_mm256_load_pd(r + 8), k), a2);
    a3 = _mm256_add_pd(_mm256_mul_pd(_mm256_load_pd(r + 12), k), a3);
    a4 = _mm256_add_pd(_mm256_mul_pd(_mm256_load_pd(r + 16), k), a4);
    a5 = _mm256_add_pd(_mm256_mul_pd(_mm256_load_pd(r + 20), k), a5);
    a6 = _mm256_add_pd(_mm256_mul_pd(_mm256_load_pd(r + 24), k), a6);
    a7 = _mm256_add_pd(_mm256_mul_pd(_mm256_load_pd(r + 28), k), a7);
  }
  _mm256_storeu_pd(out, a0);
  _mm256_storeu_pd(out + 4, a1);
  _mm256_storeu_pd(out + 8, a2);
  _mm256_storeu_pd(out + 12, a3);
  _mm256_storeu_pd(out + 16, a4);
  _mm256_storeu_pd(out + 20, a5);
  _mm256_storeu_pd(out + 24, a6);
  _mm256_storeu_pd(out + 28, a7);
}

// The same sums in four registers of eight lanes. It may run only on a processor with AVX-512F.
__attribute__((target("avx512f"))) void weighted_avx512(const LagrangeBasisTable& basis, const Coefficients& c,
                                                        int channel, double* out) noexcept {
  __m512d a0 = _mm512_loadu_pd(out), a1 = _mm512_loadu_pd(out + 8), a2 = _mm512_loadu_pd(out + 16),
          a3 = _mm512_loadu_pd(out + 24);
  for (int j = 0; j < kHistoryLength; ++j) {
    const __m512d k = _mm512_set1_pd(c[std::size_t(3 * j + channel)]);
    const double* r = basis.weights[std::size_t(j)].data();
    // The wider aligned load raises the requirement on the weight rows to 64 bytes.
    a0 = _mm512_add_pd(_mm512_mul_pd(_mm512_load_pd(r), k), a0);
    a1 = _mm512_add_pd(_mm512_mul_pd(_mm512_load_pd(r + 8), k), a1);
    a2 = _mm512_add_pd(_mm512_mul_pd(_mm512_load_pd(r + 16), k), a2);
    a3 = _mm512_add_pd(_mm512_mul_pd(_mm512_load_pd(r + 24), k), a3);
  }
  _mm512_storeu_pd(out, a0);
  _mm512_storeu_pd(out + 8, a1);
  _mm512_storeu_pd(out + 16, a2);
  _mm512_storeu_pd(out + 24, a3);
}

__attribute__((target("avx"))) void ramp_avx(double start, double increment, double* out) noexcept {
  const __m256d inc = _mm256_set1_pd(increment);
  // Despite its name this is 1/32, the spacing of the subsamples.
  const __m256d eighth = _mm256_set1_pd(0.03125);
  const __m256d s = _mm256_set1_pd(start);
  // Points start at 1, so the ramp leaves out its start and ends on start + increment. Start 2 and
  // increment 0.5 give 2.015625 first and 2.5 last.
  static constexpr double kPoints[kSubsamples] = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11,
                                                 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22,
                                                 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};
  for (int i = 0; i < kSubsamples; i += 4) {
    const __m256d n = _mm256_loadu_pd(kPoints + i);  // i + 1 ... i + 4
    _mm256_storeu_pd(out + i, _mm256_add_pd(_mm256_mul_pd(_mm256_mul_pd(n, inc), eighth), s));
  }
}

// Whole-vector stores, so the next vector step reads them without a stall.
__attribute__((target("avx"))) void fill_avx(double value, double* out) noexcept {
  const __m256d v = _mm256_set1_pd(value);
  for (int i = 0; i < kSubsamples; i += 4) _mm256_storeu_pd(out + i, v);
}

}  // namespace

void ramp(VectorLevel level, double start, double increment, double* out) noexcept {
  // Both vector levels use the four-lane version. The scalar line below multiplies and adds in the
  // same order.
  if (level != VectorLevel::Scalar) return ramp_avx(start, increment, out);
  for (int i = 0; i < kSubsamples; ++i) out[i] = (double(i + 1) * increment) * 0.03125 + start;
}

// The order of the tests matters: the ramp is for channel 0 under constant and wins even over
// equal coefficients, then comes the uniform check, then the weighted sum.
ChannelShape interpolate_channel(VectorLevel level, const LagrangeBasisTable& basis, const Coefficients& c,
                                 int channel, bool constant, double increment, double* out) noexcept {
  if (channel < 0 || channel >= kChannels) base::invariant_failure_abort("reconstruction channel index above 2");
  if (channel == 0 && constant) {
    // Index 27 is channel 0 of history entry 9, the value the ramp starts from.
    ramp(level, c[9 * 3], increment, out);
    return ChannelShape::Ramp;
  }
  const double first = c[std::size_t(channel)];
  // NaN is unequal to itself, so a NaN here skips the uniform test and goes on to the weighted
  // sum.
  if (first == first) {
    int j = 1;
    while (j < kHistoryLength && c[std::size_t(3 * j + channel)] == first) ++j;
    // Lagrange weights sum to one, so equal coefficients give that same value at each subsample.
    // The fill yields it without rounding.
    if (j == kHistoryLength) {
      if (level != VectorLevel::Scalar) {
        fill_avx(first, out);
      } else {
        for (int i = 0; i < kSubsamples; ++i) out[i] = first;
      }
      return ChannelShape::Uniform;
    }
  }
  switch (level) {
    case VectorLevel::Lanes8: weighted_avx512(basis, c, channel, out); break;
    case VectorLevel::Lanes4: weighted_avx(basis, c, channel, out); break;
    case VectorLevel::Scalar: weighted_scalar(basis, c, channel, out); break;
  }
  return ChannelShape::Weighted;
}

// Channels are written one after another, so channel 2 starts at out[64].
ChannelShapes interpolate_channels(const LagrangeBasisTable& basis, const Coefficients& coefficients, bool constant,
                                   double increment, ChannelValues& out) noexcept {
  ChannelShapes shapes{};
  for (int l = 0; l < kChannels; ++l) {
    shapes[std::size_t(l)] = interpolate_channel(basis.level, basis, coefficients, l, constant, increment,
                                                 out.data() + kSubsamples * l);
  }
  return shapes;
}

}  // namespace synth::lagrange
