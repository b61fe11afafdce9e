#pragma once
// The state of one moment source: the reconstructed-phase plan's fields (control
// history, phase, decimator), the prefilter's point and bound histories, the
// bound cascade and an optional dense alignment history; and the return
// cascade step.
#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>

#include "dsp/enclosure/interval.hpp"
#include "synth/phase_reconstruction/decimator.hpp"
#include "synth/phase_reconstruction/integration/mixture/records.hpp"
#include "synth/phase_reconstruction/prefilter/kernel.hpp"
#include "synth/phase_reconstruction/source.hpp"

namespace synth {

struct PointHistory {
  std::array<std::array<double, 8>, 8> rows{};
  std::uint64_t index = 0;  // the oldest row
  friend bool operator==(const PointHistory&, const PointHistory&) = default;
};

struct BoundHistory {
  std::array<std::array<dsp::Interval, 8>, 8> rows{};
  std::uint64_t index = 0;
  friend bool operator==(const BoundHistory&, const BoundHistory&) = default;
};

struct AlignedDense;

struct AlignmentFailure {
  std::uint8_t kind = 0;  // 0 sample, 1 bound
  std::uint64_t index = 0;
};

// The last 28 dense bounds and samples of the previous step (its slices 4..31).
struct DenseAlignmentHistory {
  std::array<dsp::Interval, 28> bounds{};
  std::array<double, 28> samples{};

  static std::expected<AlignedDense, AlignmentFailure> align(const DenseAlignmentHistory& history,
                                                             const std::array<double, 32>& samples,
                                                             const std::array<dsp::Interval, 32>& bounds) noexcept;
  friend bool operator==(const DenseAlignmentHistory&, const DenseAlignmentHistory&) = default;
};

struct AlignedDense {
  std::array<double, 32> samples{};
  std::array<dsp::Interval, 32> bounds{};
  DenseAlignmentHistory next{};
};

struct MomentSourceState {
  ReconstructedPhasePlan plan;
  std::shared_ptr<const PrefilterKernel> kernel;
  PointHistory points{};
  BoundHistory bounds{};
  DecimatorBounds decimator_bounds{};
  std::optional<DenseAlignmentHistory> alignment;
  MixtureLimits limits{};
  const WavetableRateBinding* wavetable = nullptr;

  static MomentSourceState prepare(float rate, double initial_phase, ReconstructionTablesRef tables,
                                   std::shared_ptr<const PrefilterKernel> kernel, const MixtureLimits& limits,
                                   const WavetableRateBinding* wavetable, bool dense_alignment) noexcept;
  // Restarts at a phase: plan fields as the reconstructed source, histories,
  // bound cascade and alignment history zero.
  void reset_phase(double phase) noexcept;
};

// Reaches the plan fields that the moment source commits.
struct MomentSourceAccess {
  static ControlHistory& history(ReconstructedPhasePlan& p) noexcept { return p.history_; }
  static double& phase(ReconstructedPhasePlan& p) noexcept { return p.phase_; }
  static HalfbandDecimator& decimator(ReconstructedPhasePlan& p) noexcept { return p.decimator_.state(); }
};

struct ReturnValue {
  double value = 0.0;
  double lower = 0.0;
  double upper = 0.0;
};

struct ReturnStep : ReturnValue {
  HalfbandDecimator decimator{};
  DecimatorBounds bounds{};
};

struct ReturnFailure {
  std::uint8_t kind = 0;  // 0 value, 1 bound
  PhaseReturnFailure failure{};
};

namespace moment_return {

// Values first, then bounds, on the given states; a failure may leave either
// advanced (callers run this on copies or undo it).
std::expected<ReturnValue, ReturnFailure> run(HalfbandDecimator& decimator, DecimatorBounds& bounds,
                                              const DecimatorCoefficients& coefficients,
                                              const std::array<double, 32>& samples,
                                              const std::array<dsp::Interval, 32>& enclosures) noexcept;

}  // namespace moment_return
}  // namespace synth
