/*
 * Runs the preparation of one step from end to end under an allocation counter: a 20-node
 * trajectory is validated, turned into polynomials, wired into controls, cut into 32 cells and
 * handed to both Taylor preparations. The results live in one heap block made before counting
 * starts, so a later allocation can only come from the code under test. The controls hold pointers
 * into that same block, so the polynomial must be built before the channels are set.
 */
#include <gtest/gtest.h>

#include "fixture.hpp"
#include "synth/phase_reconstruction/integration/controls/cell.hpp"
#include "synth/phase_reconstruction/integration/taylor/series.hpp"
#include "synth/phase_reconstruction/trajectory/polynomial.hpp"
#include "test_support/alloc_counter.hpp"

namespace synth {
namespace {

using dsp::Interval;

struct StepStorage {
  ControlTrajectory trajectory;
  std::optional<PolynomialTrajectory> polynomial;
  std::array<ChannelProducts, 4> products{};
  SharedRowsSlot rows_slot;
  IntegrationControls controls;
  std::array<std::optional<IntegrationCell>, 32> cells;
  MixtureTaylorStorage mixture;
  WavetableTaylorStorage wavetable;
};

TEST(MomentStepPreparation, TrajectoryControlsCellsAndIntegratorsAllocateNothing) {
  for (const bool packed : synth_test::packed_flags()) {
    auto step = std::make_unique<StepStorage>();
    for (std::size_t k = 0; k < 20; ++k) {
      const double x = static_cast<double>(k);
      step->trajectory.nodes[k] = {0.01 * x, 0.1 * (x - 9.0), 0.5 + 0.01 * x, 0.3, 440.0 + x};
    }
    std::size_t built = 0;
    // Counting starts only here, after make_unique, whose own allocation would otherwise be
    // included.
    test_support::AllocationCounter counter;
    const auto cardinal = CardinalTrajectory::validate(step->trajectory);
    ASSERT_TRUE(cardinal.has_value());
    step->polynomial = PolynomialTrajectory::build(*cardinal);
    ASSERT_TRUE(step->polynomial.has_value());
    for (std::size_t s = 0; s < 4; ++s) {
      const TrajectoryPolynomial& p = step->polynomial->polynomials[s];
      step->controls.channels[s] = {p.coefficients.data(), &step->products[s], p.degree};
    }
    step->controls.tolerances = step->polynomial->tolerances;
    step->controls.rows_slot = &step->rows_slot;
    step->controls.packed = packed ? 1 : 0;
    for (std::uint64_t a = 0; a < 32; ++a) {
      // Even slices take the full range and odd ones stop at 0.5, so whole and partial panels are
      // both prepared.
      const double end = a % 2 == 0 ? 1.0 : 0.5;
      auto cell = IntegrationCell::make(step->controls, a, 0.0, end, {});
      // A refused cell is skipped without a message, but it leaves built below 32 and so fails the
      // last check.
      if (!cell) continue;
      step->cells[a] = *cell;
      if (TaylorIntegrator::prepare_mixture(*step->cells[a], step->mixture) &&
          TaylorIntegrator::prepare_wavetable(*step->cells[a], step->wavetable)) {
        ++built;
      }
    }
    EXPECT_EQ(counter.count(), 0u);
    EXPECT_EQ(built, 32u);
  }
}

}  // namespace
}  // namespace synth
