#pragma once
// The tuning law of every pitched source: frequency port x ratio control x
// 2^(semitones / 12) plus the linear offset port, where the semitones are
// the pitch port plus transpose plus fine tune, held to +-192. A small cache
// keyed by the bit pattern of the semitone sum keeps the exponential out of
// the per-sample path.
#include <bit>
#include <cstdint>
#include <span>

namespace synth {

struct TuningCache {
  // All ones (a NaN) at construction, so the first evaluation computes.
  std::uint32_t key_bits = 0xFFFFFFFFu;
  float ratio = 0.0f;
};

struct WideTuningCache {
  std::uint64_t key_bits = 0xFFFFFFFFFFFFFFFFull;
  double ratio = 0.0;
};

namespace tuning_law {
// Inputs: frequency Hz, pitch offset semitones, linear offset Hz; controls:
// ratio, transpose semitones, fine cents. Both need at least three values.
// Binary32 arithmetic, no fused multiply-add.
float frequency_input(TuningCache& cache, std::span<const float> inputs, std::span<const float> controls) noexcept;
// Binary64 arithmetic with operands widened first; the last step is one
// fused multiply-add.
double frequency_input_binary64(WideTuningCache& cache, std::span<const float> inputs,
                                std::span<const float> controls) noexcept;
double frequency_input_mixed(WideTuningCache& cache, std::span<const double> inputs,
                             std::span<const float> controls) noexcept;
double frequency_input_wide(WideTuningCache& cache, std::span<const double> inputs,
                            std::span<const double> controls) noexcept;
}  // namespace tuning_law

}  // namespace synth
