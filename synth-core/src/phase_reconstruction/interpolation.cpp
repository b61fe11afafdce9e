/*
 * Turns a history of three-channel coefficients into evenly spaced subsamples for each channel.
 * interpolate_channel tries two shortcuts first, a straight ramp and a flat value, and otherwise
 * forms the weighted sum over the history with the kernel for the given vector level. The three
 * kernels add the history entries in the same order.
 */
#include "synth/phase_reconstruction/interpolation.hpp"

// GCC 12's AVX-512 intrinsics read deliberately undefined registers.
#pragma GCC diagnostic ignored "-Wuninitialized"
#include <immintrin.h>

#include "base/invariant.hpp"

namespace synth::lagrange {

namespace {

void weighted_scalar(const LagrangeBasisTable& basis, const Coefficients& c, int channel, double* out) noexcept {
  for (int i = 0; i < kSubsamples; ++i) {
    // The sum starts from what out already holds, whereas the shortcuts in interpolate_channel
    // overwrite it.
    double acc = out[i];
    for (int j = 0; j < kHistoryLength; ++j) {
      acc = basis.weights[std::size_t(j)][std::size_t(i)] * c[std::size_t(3 * j + channel)] + acc;
    }
    out[i] = acc;
  }
}

__attribute__((target("avx"))) void weighted_avx(const LagrangeBasisTable& basis, const Coefficients& c,
                                                 int channel, double* out) noexcept {
  __m256d acc[8];
  // Eight registers of four doubles hold all 32 outputs, so the history loop can be the outer one
  // and out is touched only at the start and the end.
  for (int v = 0; v < 8; ++v) acc[v] = _mm256_loadu_pd(out + 4 * v);
  for (int j = 0; j < kHistoryLength; ++j) {
    const __m256d coefficient = _mm256_set1_pd(c[std::size_t(3 * j + channel)]);
    const double* row = basis.weights[std::size_t(j)].data();
    for (int v = 0; v < 8; ++v) {
      acc[v] = _mm256_add_pd(_mm256_mul_pd(_mm256_loadu_pd(row + 4 * v), coefficient), acc[v]);
    }
  }
  for (int v = 0; v < 8; ++v) _mm256_storeu_pd(out + 4 * v, acc[v]);
}

__attribute__((target("avx512f"))) void weighted_avx512(const LagrangeBasisTable& basis, const Coefficients& c,
                                                        int channel, double* out) noexcept {
  __m512d acc[4];
  for (int v = 0; v < 4; ++v) acc[v] = _mm512_loadu_pd(out + 8 * v);
  for (int j = 0; j < kHistoryLength; ++j) {
    const __m512d coefficient = _mm512_set1_pd(c[std::size_t(3 * j + channel)]);
    const double* row = basis.weights[std::size_t(j)].data();
    for (int v = 0; v < 4; ++v) {
      acc[v] = _mm512_add_pd(_mm512_mul_pd(_mm512_loadu_pd(row + 8 * v), coefficient), acc[v]);
    }
  }
  for (int v = 0; v < 4; ++v) _mm512_storeu_pd(out + 8 * v, acc[v]);
}

}  // namespace

void interpolate_channel(VectorLevel level, const LagrangeBasisTable& basis, const Coefficients& c, int channel,
                         bool constant, double increment, double* out) noexcept {
  if (channel < 0 || channel >= kChannels) base::invariant_failure_abort("reconstruction channel index above 2");
  if (channel == 0 && constant) {
    // The ramp starts from channel 0 of history entry 9. With an increment of 0.64 the first
    // output is start + 0.02 and the 32nd is start + 0.64.
    const double start = c[9 * 3];
    for (int i = 0; i < kSubsamples; ++i) out[i] = (double(i + 1) * increment) * 0.03125 + start;
    return;
  }
  const double first = c[std::size_t(channel)];
  // NaN differs from itself, so a NaN first entry skips the flat case and passes through the
  // weighted sum.
  if (first == first) {
    bool all_equal = true;
    for (int j = 1; j < kHistoryLength && all_equal; ++j) all_equal = c[std::size_t(3 * j + channel)] == first;
    // A flat history is returned exactly, without the rounding that the weighted sum could bring
    // in.
    if (all_equal) {
      for (int i = 0; i < kSubsamples; ++i) out[i] = first;
      return;
    }
  }
  switch (level) {
    case VectorLevel::Lanes8: return weighted_avx512(basis, c, channel, out);
    case VectorLevel::Lanes4: return weighted_avx(basis, c, channel, out);
    case VectorLevel::Scalar: break;
  }
  weighted_scalar(basis, c, channel, out);
}

void interpolate_channels(const LagrangeBasisTable& basis, const Coefficients& coefficients, bool constant,
                          double increment, ChannelValues& out) noexcept {
  for (int l = 0; l < kChannels; ++l) {
    // Channels lie one after another in out, kSubsamples values each; constant affects only
    // channel 0.
    interpolate_channel(basis.level, basis, coefficients, l, constant, increment, out.data() + kSubsamples * l);
  }
}

}  // namespace synth::lagrange
