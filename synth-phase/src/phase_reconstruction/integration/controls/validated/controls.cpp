/*
 * Fills product table entries from values already at hand: derivative coefficients for order 1 of
 * the four channels, and those cells that are set for order 0 of channel 1.
 */
#include "synth/phase_reconstruction/integration/controls/validated/controls.hpp"

namespace synth::validated_controls {

void seed_products(std::array<ChannelProducts, 4>& tables, const PolynomialTrajectory& trajectory,
                   const OrderZeroCells& cells) noexcept {
  for (std::size_t j = 0; j < 4; ++j) {
    const TrajectoryPolynomial& p = trajectory.polynomials[j];
    // derivative[k - 1] stands for k times coefficient k.
    for (std::size_t k = 1; k <= p.degree; ++k) tables[j].entries[ChannelProducts::index(k, 1)].set(p.derivative[k - 1]);
  }
  for (std::size_t a = 0; a < cells.size(); ++a)
    if (cells[a].is_set()) tables[1].entries[ChannelProducts::index(a, 0)].set(cells[a].get());
}

}  // namespace synth::validated_controls
