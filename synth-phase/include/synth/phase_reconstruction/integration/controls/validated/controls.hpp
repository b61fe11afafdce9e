#pragma once
// Product tables of a step seeded with what the trajectory already computed.
#include <array>

#include "synth/phase_reconstruction/integration/controls/channels.hpp"
#include "synth/phase_reconstruction/trajectory/polynomial.hpp"

namespace synth::validated_controls {

// Table j (phase, amplitude, frequency, position) gets k * c_k at (k, 1) for
// k = 1..degree; the amplitude table gets every set order-0 cell at (a, 0).
void seed_products(std::array<ChannelProducts, 4>& tables, const PolynomialTrajectory& trajectory,
                   const OrderZeroCells& cells) noexcept;

}  // namespace synth::validated_controls
