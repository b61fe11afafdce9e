#pragma once
// One step of the moment source: controls into the trajectory, the slice
// moments of the step, the B-spline prefilter on points and on intervals,
// optional dense alignment and the return cascade, all on copies of the
// source's state; and the node's transactional step around it.
#include <array>
#include <cstdint>
#include <expected>
#include <optional>

#include "synth/phase_reconstruction/errors.hpp"
#include "synth/phase_reconstruction/source/moment_state.hpp"

namespace synth {

struct MomentOutput {
  double sample = 0.0;
  dsp::Interval bound{};
  dsp::Interval hull{};
  double radius = 0.0;
};

// A step's output and new states apart from the return cascade's.
struct MomentStepOutcome {
  MomentOutput output{};
  PhaseMixtureWork work{};
  ControlHistory history{};
  double phase = 0.0;
  PointHistory points{};
  BoundHistory bounds{};
  std::optional<DenseAlignmentHistory> alignment;
};

struct MomentStepResult : MomentStepOutcome {
  ReturnStep cascade{};
};

struct FrameBounds {
  std::array<dsp::Interval, 32> bounds{};
  BoundHistory next{};
};

struct MomentPrefilter {
  // The state is only read; `out` holds the new states on success.
  static std::expected<void, MomentSourceError> process_step(MomentStepResult& out, const MomentSourceState& state,
                                                             const PhaseControl& controls,
                                                             const MixtureLimits& limits,
                                                             const WavetableRateBinding& plan) noexcept;
  // The error is the first slice whose record or bound is not finite.
  static std::expected<void, std::uint64_t> frame_bounds(FrameBounds& out, const BoundHistory& history,
                                                         const BlockMoments& block,
                                                         const PrefilterKernel& kernel) noexcept;
  // y_n of the 32 slices; the error is the first slice whose sample is not
  // finite, and then `history` is left as it was.
  static std::expected<void, std::uint64_t> point_samples(std::array<double, 32>& out, PointHistory& history,
                                                          const BlockMoments& block,
                                                          const PrefilterKernel& kernel) noexcept;
};

namespace moment_source {

// Checks the lookup rate (32 x the node's rate) and then the floating-point
// control state, runs the step and commits every state only on success. The
// step's work goes to `tally` either way.
std::expected<MomentOutput, MomentSourceError> render_step(MomentSourceState& state, const PhaseControl& controls,
                                                           RenderWorkCounters& tally) noexcept;

}  // namespace moment_source
}  // namespace synth
