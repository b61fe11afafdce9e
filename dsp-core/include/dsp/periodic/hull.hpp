#pragma once
// Enclosure of every value a periodic frame takes over a range of phase. A
// frame is one period of n equal segments, each a degree-7 polynomial of its
// own coordinate u in [0, 1].
#include <array>
#include <cstddef>
#include <optional>
#include <span>

#include "dsp/enclosure/interval.hpp"

namespace dsp::periodic {

using Segment = std::array<double, 8>;  // c_0 ... c_7
using Frame = std::span<const Segment>;
using Grid = std::span<const Frame>;

namespace hull {

std::optional<Interval> enclose_phase_range(Frame frame, double a, double b);
// Phases [x, y] within the period that starts at base.
std::optional<Interval> enclose_within_period(Frame frame, double x, double y, double base);
// The segment polynomial over u by outward-rounded Horner.
Interval segment_polynomial(const Segment& segment, Interval u) noexcept;

}  // namespace hull

namespace frames {

// The enclosure of frame `frame_index` over phases [a, b], or `fallback` when
// no tight enclosure is available.
Interval grid_cell_bounds(Grid grid, std::size_t frame_index, double a, double b, Interval fallback);

}  // namespace frames
}  // namespace dsp::periodic
