#pragma once
// The share of the error budget each panel of a slice may spend: the
// masses of the eight degree-7 Bernstein polynomials over the panel, the
// tolerances they give, and the split of the accuracy into the parts for
// certified and for boundary panels.
#include <array>
#include <cstdint>
#include <optional>

#include "dsp/enclosure/interval.hpp"

namespace synth {

using MassWeights = std::array<dsp::Interval, 8>;

struct ToleranceSplit {
  double stable_scale = 0.0;
  double boundary_total = 0.0;
  double boundary_each = 0.0;
};

namespace mixture {

// None unless all three parts are greater than 0.
std::optional<ToleranceSplit> interval_scales(double accuracy, double boundary_share,
                                              std::uint32_t boundary_panel_limit) noexcept;

}  // namespace mixture

namespace mass {

// w_k encloses the integral of B_k over [b, c], 0 <= b <= c <= 1.
MassWeights bernstein_weights(double b, double c) noexcept;
MassWeights scale_weights(const MassWeights& sums, dsp::Interval scale) noexcept;
dsp::Interval clamped_weight_product(dsp::Interval s, dsp::Interval scale) noexcept;
std::array<double, 8> panel_tolerances(const MassWeights& weights, double stable_scale) noexcept;
double tolerance_share(dsp::Interval w, double s) noexcept;

}  // namespace mass
}  // namespace synth
