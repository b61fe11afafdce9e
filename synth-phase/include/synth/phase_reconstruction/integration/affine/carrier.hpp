#pragma once
// The fast path of the moving-wavetable integration: when the phase advances
// uniformly and every other control is constant over the step, all slices
// are integrated at once along the affine carrier.
#include <array>
#include <cstdint>
#include <optional>

#include "synth/phase_reconstruction/integration/affine/harmonics.hpp"

namespace synth {

struct CollectedComponents {
  std::array<CarrierComponent, 4> components{};
  std::size_t count = 0;
};

namespace affine_carrier {

// Slices begin..end-1 of `out` on success.
AffineStatus integrate(BlockMoments& out, AffineCarrierContext& context, const ControlTrajectory& controls,
                       std::uint64_t begin, std::uint64_t end, PhaseMixtureWork& work) noexcept;

AffineStatus collect_components(CollectedComponents& out, const AffineCarrierContext& context, double amplitude,
                                const MixtureGeometry& geometry, PhaseMixtureWork& work,
                                std::uint64_t interval_index) noexcept;

std::optional<double> admission_bound(AffineCarrierContext& context, const MixtureGeometry& geometry) noexcept;

AffineStatus finish_slices(BlockMoments& out, double accuracy, const RawSliceMoments& raw, std::uint64_t begin,
                           std::uint64_t end, dsp::Interval error, PhaseMixtureWork& work) noexcept;

}  // namespace affine_carrier
}  // namespace synth
