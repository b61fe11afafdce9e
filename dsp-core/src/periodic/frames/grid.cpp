/*
 * Looks up one frame of a grid and encloses its values over a phase range, returning the caller's
 * fallback when no enclosure is available.
 */
#include "base/invariant.hpp"
#include "dsp/periodic/hull.hpp"

namespace dsp::periodic::frames {

Interval grid_cell_bounds(Grid grid, std::size_t frame_index, double a, double b, Interval fallback) {
  if (frame_index >= grid.size()) base::invariant_failure("frame index beyond the grid");
  const auto r = hull::enclose_phase_range(grid[frame_index], a, b);
  return r ? *r : fallback;
}

}  // namespace dsp::periodic::frames
