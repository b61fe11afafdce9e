#pragma once
// Completion of a panel whose phase stays strictly inside one table cell for
// every component: each read is one degree-7 cell polynomial composed with
// the phase, integrated by Taylor series.
#include <array>

#include "synth/phase_reconstruction/integration/controls/cell.hpp"
#include "synth/phase_reconstruction/integration/mixture/route.hpp"
#include "synth/phase_reconstruction/integration/solve/amplitude.hpp"
#include "synth/phase_reconstruction/integration/taylor/series.hpp"
#include "synth/wavetable/reconstruction/geometry.hpp"

namespace synth::reader_polynomial {

struct Panel {
  const IntegrationCell* cell = nullptr;
  const MixtureGeometry* geometry = nullptr;
  Moments8 masses{};
  std::array<double, 8> tolerances{};
  double read_error = 0.0;        // H
  dsp::Interval amplitude{};      // A
};

RouteResult complete(const WavetableRateBinding& binding, const IntegrationControls& controls, const Panel& panel,
                     PhaseMixtureWork& work, WholeSliceCache* cache, WavetableTaylorStorage& storage) noexcept;

}  // namespace synth::reader_polynomial
