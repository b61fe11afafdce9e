/*
 * Builds the geometry and channel expansions of one panel of a slice, given as a range inside [0,
 * 1]. make checks the range, finds its midpoint and half width, has the controls expand their
 * channels there, and fills the cell once nothing can fail any more. same_channels compares
 * coefficient and product pointers, so it tests for the same tables, not for equal contents.
 */
#include "synth/phase_reconstruction/integration/controls/cell.hpp"

namespace synth {

using dsp::Interval;

std::expected<IntegrationCell, CellFailure> IntegrationCell::make(const IntegrationControls& controls,
                                                                  std::uint64_t slice, double start, double end,
                                                                  const std::array<Interval, 8>& row_weights) noexcept {
  if (slice >= 32) return std::unexpected(CellFailure::SliceIndex);
  // Subtracting a number from itself gives zero unless it is NaN or infinite, so the negated tests
  // catch both.
  if (!(start - start == 0.0) || !(end - end == 0.0) || !(start < end) || end > 1.0 || start < 0.0) {
    return std::unexpected(CellFailure::InvalidPanel);
  }
  const double c = (end - start) * 0.5;
  if (!(c > 0.0)) return std::unexpected(CellFailure::Geometry);
  const double d = 0.5 * end + 0.5 * start;
  if (end < d || !(c - c == 0.0) || start > d) return std::unexpected(CellFailure::Geometry);
  const auto views = controls.cell_views(slice, d, d, c, controls.packed != 0);
  if (!views) return std::unexpected(CellFailure::Views);
  // The panel ends in units of the half width about the midpoint: 0.25 and 0.5 give -1 and 1, kept
  // as intervals because c and d are rounded.
  const Interval t0 = Interval::div(Interval::sub(Interval::point(start), Interval::point(d)), Interval::point(c));
  const Interval t1 = Interval::div(Interval::sub(Interval::point(end), Interval::point(d)), Interval::point(c));
  if (!t0.is_finite() || !t1.is_finite()) return std::unexpected(CellFailure::Geometry);
  IntegrationCell cell;
  cell.channels = controls.channels;
  cell.tolerances = controls.tolerances;
  cell.rows_slot = controls.rows_slot;
  cell.packed = controls.packed;
  cell.index = slice;
  cell.start = start;
  cell.end = end;
  cell.midpoint = d;
  cell.half_width = c;
  cell.views = *views;
  cell.t0 = t0;
  cell.t1 = t1;
  cell.row_weights = row_weights;
  return cell;
}

bool IntegrationCell::same_channels(const IntegrationControls& controls) const noexcept {
  for (std::size_t i = 0; i < 4; ++i) {
    if (controls.channels[i].coefficients == nullptr) return true;
    if (controls.channels[i].coefficients != channels[i].coefficients ||
        controls.channels[i].products != channels[i].products) {
      return false;
    }
  }
  return true;
}

}  // namespace synth
