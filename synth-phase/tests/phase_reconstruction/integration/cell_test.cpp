/*
 * Checks how an integration cell is made from the step controls, a slice index and a panel inside
 * that slice. Making a cell either yields geometry, channel views, tolerances and weights that
 * agree with the controls, or an error code naming the stage that refused. The cases cover a whole
 * slice, panels that are invalid or extremely narrow, coefficients too large to evaluate, and the
 * test for whether a cell still belongs to given controls.
 */
#include "synth/phase_reconstruction/integration/controls/cell.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "../trajectory/exact.hpp"
#include "fixture.hpp"

namespace synth {
namespace {

using dsp::Interval;
using synth_test::contains;
using synth_test::ControlsFixture;

// Eight different values, so weights that were swapped or dropped would show in the comparison.
const std::array<Interval, 8> kCellWeights = {Interval{1.0, 1.0}, Interval{2.0, 2.0}, Interval{3.0, 3.0},
                                          Interval{4.0, 4.0}, Interval{5.0, 5.0}, Interval{6.0, 6.0},
                                          Interval{7.0, 7.0}, Interval{8.0, 8.0}};

TEST(IntegrationCell, WholeSliceCellCopiesTheControls) {
  ControlsFixture f({9, 4, 2, 0}, 11, false);
  // Slice 31 is the last valid index; the next test shows 32 refused.
  const auto cell = IntegrationCell::make(f.controls, 31, 0.0, 1.0, kCellWeights);
  ASSERT_TRUE(cell.has_value());
  EXPECT_EQ(cell->midpoint, 0.5);
  EXPECT_EQ(cell->half_width, 0.5);
  // In the cell's own coordinate the panel runs from -1 to 1. The ends are intervals because
  // rounding may keep them from being exact.
  EXPECT_TRUE(contains(cell->t0, mpq_class(-1)));
  EXPECT_TRUE(contains(cell->t1, mpq_class(1)));
  EXPECT_EQ(cell->index, 31u);
  EXPECT_EQ(cell->rows_slot, &f.rows_slot);
  EXPECT_EQ(cell->row_weights, kCellWeights);
  EXPECT_EQ(cell->tolerances, f.controls.tolerances);
  // The views are computed again directly from the controls at midpoint 0.5 and must equal those
  // kept in the cell.
  const auto views = f.controls.cell_views(31, 0.5, 0.5, 0.5, false);
  ASSERT_TRUE(views.has_value());
  EXPECT_EQ(cell->views, *views);
  EXPECT_TRUE(cell->same_channels(f.controls));
}

TEST(IntegrationCell, RefusesBadSlicesPanelsAndGeometry) {
  ControlsFixture f({5, 3, 1, 1}, 12, false);
  const double nan = std::nan("");
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    std::uint64_t slice;
    double start, end;
    CellFailure code;
  };
  // The order of checks matters: slice 40 with a NaN start must report SliceIndex, so the index is
  // tested before the panel. An empty panel such as [0.4, 0.4] counts as invalid, while [0, kTiny]
  // is well ordered and fails only later, as Geometry.
  for (const Case c : {Case{32, 0.0, 1.0, CellFailure::SliceIndex}, Case{40, nan, 1.0, CellFailure::SliceIndex},
                       Case{3, 0.4, 0.4, CellFailure::InvalidPanel}, Case{3, -0.1, 0.5, CellFailure::InvalidPanel},
                       Case{3, 0.5, 1.5, CellFailure::InvalidPanel}, Case{3, 0.6, 0.5, CellFailure::InvalidPanel},
                       Case{3, nan, 0.5, CellFailure::InvalidPanel}, Case{3, 0.0, inf, CellFailure::InvalidPanel},
                       Case{3, 0.0, Interval::kTiny, CellFailure::Geometry}}) {
    const auto cell = IntegrationCell::make(f.controls, c.slice, c.start, c.end, kCellWeights);
    ASSERT_FALSE(cell.has_value()) << c.slice << " " << c.start << " " << c.end;
    EXPECT_EQ(cell.error(), c.code);
  }
  // The slice and panel are valid here, so the failure with 1e305 as the fixture's last argument
  // must come from building the views.
  ControlsFixture huge({19, 1, 1, 1}, 5, false, 1e305);
  const auto cell = IntegrationCell::make(huge.controls, 0, 0.0, 1.0, kCellWeights);
  ASSERT_FALSE(cell.has_value());
  EXPECT_EQ(cell.error(), CellFailure::Views);
}

TEST(IntegrationCell, PanelsOfAFewUlpsStillBuild) {
  ControlsFixture f({7, 3, 1, 0}, 13, false);
  const double start = 0.5;
  // The panel is three steps of 2^-53 wide. Its true midpoint lies one and a half steps up and is
  // no double, so the midpoint has to round and must still stay within the panel.
  const double end = std::nextafter(std::nextafter(std::nextafter(start, 1.0), 1.0), 1.0);
  const auto cell = IntegrationCell::make(f.controls, 12, start, end, kCellWeights);
  ASSERT_TRUE(cell.has_value());
  EXPECT_TRUE(cell->t0.is_finite() && cell->t1.is_finite());
  EXPECT_TRUE(cell->start <= cell->midpoint && cell->midpoint <= cell->end);
}

TEST(IntegrationCell, SameChannelsComparesStorageNotValues) {
  ControlsFixture a({6, 2, 1, 1}, 14, false);
  // Built with the same arguments as a, so the coefficients are equal but stored elsewhere; only a
  // comparison of addresses can tell the two apart.
  ControlsFixture b({6, 2, 1, 1}, 14, false);
  ASSERT_EQ(a.coefficients, b.coefficients);
  const auto cell = IntegrationCell::make(a.controls, 4, 0.25, 0.5, kCellWeights);
  ASSERT_TRUE(cell.has_value());
  EXPECT_TRUE(cell->same_channels(a.controls));
  EXPECT_FALSE(cell->same_channels(b.controls));
  IntegrationControls other_products = a.controls;
  // The coefficient pointers still match, so this shows that the products pointer is compared as
  // well.
  other_products.channels[1].products = &b.products[1];
  EXPECT_FALSE(cell->same_channels(other_products));
  // Without storage in slot 2 only slots 0 and 1 are compared.
  IntegrationControls partial = a.controls;
  partial.channels[2].coefficients = nullptr;
  partial.channels[3] = b.controls.channels[3];
  EXPECT_TRUE(cell->same_channels(partial));
}

}  // namespace
}  // namespace synth
