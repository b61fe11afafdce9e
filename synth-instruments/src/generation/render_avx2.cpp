// The string loop's reads ahead compiled for AVX2: eight neighbouring reads
// in one vector, each with the portable read's arithmetic in its order. The
// caller runs it only on a processor that has AVX2; the reads that wrap
// around the buffer, and the last few, go to the portable code.

#include <cstddef>

// The shared read is compiled here for AVX2 as well; it is file-local, so
// nothing of it reaches another translation unit.
#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2")
#endif
#include "generation/loop_cubic.hpp"
#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif
#include "synth/generation/waveguide.hpp"

namespace synth {

namespace {
using WaveguideAvx2Eight = float __attribute__((vector_size(32)));
}  // namespace

__attribute__((target("avx2"))) void Waveguide::interpolate_ahead_avx2(float* ys, std::size_t stride,
                                                                       std::size_t count) const noexcept {
  const float* loop = loop_.data();
  const std::size_t length = loop_.size();
  const std::size_t back = read_back_;
  const std::size_t write = write_index_;
  const std::size_t read = write >= back ? write - back : write + length - back;
  std::size_t k = 0;
  if (read >= 2 && read + count + 1 <= length) {
    const float t = read_fraction_;
    const float t2 = t * t;
    const float t3 = t * t * t;
    const float* p = loop + read;
    for (; k + 8 <= count; k += 8) {
      WaveguideAvx2Eight p0, p1, p2, p3;
      __builtin_memcpy(&p0, p + k + 1, sizeof p0);
      __builtin_memcpy(&p1, p + k, sizeof p1);
      __builtin_memcpy(&p2, p + k - 1, sizeof p2);
      __builtin_memcpy(&p3, p + k - 2, sizeof p3);
      const WaveguideAvx2Eight y = loop_cubic_read(p0, p1, p2, p3, t, t2, t3);
      for (std::size_t j = 0; j < 8; ++j) ys[(k + j) * stride] = y[j];
    }
  }
  if (k == count) return;
  const std::size_t from = write + k < length ? write + k : write + k - length;
  interpolate_from(from, ys + k * stride, stride, count - k);
}

}  // namespace synth
