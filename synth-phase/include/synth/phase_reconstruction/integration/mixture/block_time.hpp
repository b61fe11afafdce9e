#pragma once
#include <cstdint>
#include <optional>

#include "dsp/enclosure/interval.hpp"

namespace synth::mixture {

// The centred step time of the part [b, c] of slice i:
// clamp((i + [b, c]) / 32, 0, 1) - 1/2. None unless i <= 31, b and c are
// finite and 0 <= b <= c <= 1.
std::optional<dsp::Interval> block_time(std::uint64_t slice, double b, double c) noexcept;

}  // namespace synth::mixture
