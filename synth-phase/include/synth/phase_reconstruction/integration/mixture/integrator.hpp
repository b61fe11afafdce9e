#pragma once
// The moments of one step's 32 slices: the trajectory is validated and
// expanded, the affine fast path is tried over the whole step, and mixture
// completion takes the slices one by one when it declines.
#include <expected>

#include "synth/phase_reconstruction/errors.hpp"
#include "synth/phase_reconstruction/integration/mixture/completion.hpp"
#include "synth/phase_reconstruction/integration/mixture/records.hpp"

namespace synth {

enum class DriveOutcome : std::uint8_t { Completed, Failed, Refused };

namespace mixture {

// `out` holds the result when it is returned without error.
std::expected<void, PhaseMixtureIntegrationError> integrate_block(BlockMoments& out, const MixtureLimits& limits,
                                                                  const ControlTrajectory& trajectory,
                                                                  const WavetableRateBinding& plan,
                                                                  PhaseMixtureWork& work) noexcept;

DriveOutcome drive_block(BlockMoments& out, PhaseMixtureIntegrationError& error, const CardinalTrajectory& cardinal,
                         const FrameHarmonics& first_frame, const WavetableRateBinding& plan,
                         const MixtureLimits& limits, const ControlTrajectory& trajectory,
                         PhaseMixtureWork& work) noexcept;

std::expected<void, PhaseMixtureIntegrationError> complete_block(BlockMoments& out, AffineCarrierContext& context,
                                                                 const ControlTrajectory& trajectory,
                                                                 PhaseMixtureWork& work) noexcept;

std::expected<void, PhaseMixtureIntegrationError> complete_intervals(BlockMoments& out,
                                                                     const CompletionContext& context,
                                                                     const ControlTrajectory& trajectory,
                                                                     PhaseMixtureWork& work) noexcept;

}  // namespace mixture
}  // namespace synth
