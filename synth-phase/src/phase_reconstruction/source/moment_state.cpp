/*
 * Keeps the state of a source that carries interval bounds alongside its point samples. It creates
 * and resets the reconstruction plan together with its histories, can delay a 32-value block by 28
 * positions through a separate history, and decimates a block of samples and its enclosures with
 * the same coefficients.
 */
#include "synth/phase_reconstruction/source/moment_state.hpp"

namespace synth {

std::expected<AlignedDense, AlignmentFailure> DenseAlignmentHistory::align(
    const DenseAlignmentHistory& history, const std::array<double, 32>& samples,
    const std::array<dsp::Interval, 32>& bounds) noexcept {
  // All samples are checked before any bound, so a NaN in samples[5] is reported as {0, 5} even if
  // bounds[0] is not finite either.
  for (std::uint64_t n = 0; n < 32; ++n)
    if (samples[n] - samples[n] != 0.0) return std::unexpected(AlignmentFailure{0, n});
  for (std::uint64_t n = 0; n < 32; ++n)
    if (!bounds[n].is_finite()) return std::unexpected(AlignmentFailure{1, n});
  AlignedDense out;
  for (std::size_t n = 0; n < 28; ++n) {
    out.bounds[n] = history.bounds[n];
    out.samples[n] = history.samples[n];
  }
  for (std::size_t n = 0; n < 4; ++n) {
    out.bounds[28 + n] = bounds[n];
    out.samples[28 + n] = samples[n];
  }
  // Input 0 to 3 completes this block and input 4 to 31 waits for the next. The history argument
  // is const, so the caller must adopt next, or the following block would repeat old values.
  for (std::size_t n = 0; n < 28; ++n) {
    out.next.bounds[n] = bounds[4 + n];
    out.next.samples[n] = samples[4 + n];
  }
  return out;
}

MomentSourceState MomentSourceState::prepare(float rate, double initial_phase, ReconstructionTablesRef tables,
                                             std::shared_ptr<const PrefilterKernel> kernel,
                                             const MixtureLimits& limits, const WavetableRateBinding* wavetable,
                                             bool dense_alignment) noexcept {
  std::optional<DenseAlignmentHistory> alignment;
  if (dense_alignment) alignment.emplace();
  return MomentSourceState{ReconstructedPhasePlan::prepare(rate, initial_phase, std::move(tables)),
                           std::move(kernel),
                           PointHistory{},
                           BoundHistory{},
                           DecimatorBounds{},
                           alignment,
                           limits,
                           wavetable};
}

void MomentSourceState::reset_phase(double phase) noexcept {
  plan.reset_phase(phase);
  points = PointHistory{};
  bounds = BoundHistory{};
  decimator_bounds.reset();
  // Only the contents are cleared; whether alignment is in use stays as chosen in prepare.
  if (alignment) *alignment = DenseAlignmentHistory{};
}

namespace moment_return {

std::expected<ReturnValue, ReturnFailure> run(HalfbandDecimator& decimator, DecimatorBounds& bounds,
                                              const DecimatorCoefficients& c, const std::array<double, 32>& samples,
                                              const std::array<dsp::Interval, 32>& enclosures) noexcept {
  const auto v = decimator.decimate_checked(c, samples);
  // The first field of the failure names the stage. On 0 the bounds have not been advanced; on 1
  // the point decimator has already been called with this block.
  if (!v) return std::unexpected(ReturnFailure{0, v.error()});
  const auto b = bounds.decimate(c, enclosures);
  if (!b) return std::unexpected(ReturnFailure{1, b.error()});
  return ReturnValue{*v, b->lower, b->upper};
}

}  // namespace moment_return
}  // namespace synth
