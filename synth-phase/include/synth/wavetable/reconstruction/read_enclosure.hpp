#pragma once
// Guaranteed range of the wavetable's value over a phase interval, a position
// interval and a frequency interval at once, from the template's value grid:
// neighbouring frames blended along the position, neighbouring levels by the
// read's crossfade.
#include <optional>
#include <span>

#include "dsp/enclosure/interval.hpp"
#include "synth/wavetable/reconstruction/template.hpp"

namespace synth::read_enclosure {

std::optional<dsp::Interval> enclose(std::span<const ValueGridRow> grid, dsp::Interval phase, dsp::Interval position,
                                     dsp::Interval frequency, double rate) noexcept;

// One level; a row beyond the grid is a broken invariant.
std::optional<dsp::Interval> row_bounds(std::span<const ValueGridRow> grid, std::size_t row, dsp::Interval phase,
                                        dsp::Interval position) noexcept;

}  // namespace synth::read_enclosure
