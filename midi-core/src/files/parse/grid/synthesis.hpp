#pragma once
// The bar grid in seconds, from the meter map and the tempo map.
#include <vector>

#include "files/parse/tempo/meter.hpp"
#include "files/parse/tempo/tempo_map.hpp"
#include "midi/files/parse.hpp"

namespace midi::files {

// Bars from tick 0 until the bar that reaches `end_seconds`, at most kMaxImportedBars.
std::vector<Bar> synthesize_grid(const ParsedTempoMap& tempo, const std::vector<MeterSegment>& meters,
                                 std::uint16_t ppq, double end_seconds);

} // namespace midi::files
