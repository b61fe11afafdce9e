/*
 * Computes an oscillator frequency as input times ratio control times 2^(semitones / 12), plus an
 * offset input. The semitones sum the pitch input, transpose and fine cents. A one-entry cache
 * keeps the last power of two, so exp2 runs again when the pitch sum changes; the variants differ
 * in the precision of their inputs and arithmetic.
 */
#include "synth/modular/laws/tuning.hpp"

#include <cmath>

#include "base/invariant.hpp"
#include "base/num.hpp"

namespace synth {

namespace {

template <typename T>
void require_three(std::span<const T> values) noexcept {
  if (values.size() < 3) base::invariant_failure_abort("tuning law reads three inputs and three controls");
}

double wide_law(WideTuningCache& cache, double frequency, double pitch, double offset, double ratio_control,
                double transpose, double fine) noexcept {
  // Pitch 12 with no transpose or fine gives one octave and a ratio of 2, so 220 at ratio control
  // 1 becomes 440.
  const double s = fine / 100.0 + (pitch + transpose);
  const double octaves = base::fclamp(s, -192.0, 192.0) / 12.0;
  const std::uint64_t bits = std::bit_cast<std::uint64_t>(octaves);
  // Comparing bits lets a NaN match itself. A match skips exp2, so a cache must start with a ratio
  // that fits its key.
  if (bits != cache.key_bits) {
    cache.key_bits = bits;
    cache.ratio = std::exp2(octaves);
  }
  return std::fma(ratio_control * frequency, cache.ratio, offset);
}

}  // namespace

float tuning_law::frequency_input(TuningCache& cache, std::span<const float> in, std::span<const float> c) noexcept {
  require_three(in);
  require_three(c);
  // This path keys its cache on semitones, where the wide law uses octaves.
  const float s = base::fclamp((c[2] / 100.0f + c[1]) + in[1], -192.0f, 192.0f);
  const std::uint32_t bits = std::bit_cast<std::uint32_t>(s);
  if (bits != cache.key_bits) {
    cache.key_bits = bits;
    cache.ratio = std::exp2(s / 12.0f);
  }
  const float scaled = (in[0] * c[0]) * cache.ratio;
  return in[2] + scaled;
}

double tuning_law::frequency_input_binary64(WideTuningCache& cache, std::span<const float> in,
                                            std::span<const float> c) noexcept {
  require_three(in);
  require_three(c);
  return wide_law(cache, in[0], in[1], in[2], c[0], c[1], c[2]);
}

double tuning_law::frequency_input_mixed(WideTuningCache& cache, std::span<const double> in,
                                         std::span<const float> c) noexcept {
  require_three(in);
  require_three(c);
  return wide_law(cache, in[0], in[1], in[2], c[0], c[1], c[2]);
}

double tuning_law::frequency_input_wide(WideTuningCache& cache, std::span<const double> in,
                                        std::span<const double> c) noexcept {
  require_three(in);
  require_three(c);
  return wide_law(cache, in[0], in[1], in[2], c[0], c[1], c[2]);
}

}  // namespace synth
