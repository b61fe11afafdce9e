#pragma once
// Meter segments with the number of the bar that begins at each.
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "files/parse/tempo/tempo_map.hpp"

namespace midi::files {

struct RawMeterPoint {
  std::uint64_t tick = 0;
  std::uint8_t numerator = 4;
  std::uint8_t denominator = 4;
};

struct MeterSegment {
  std::uint64_t start = 0;
  std::uint8_t numerator = 4;
  std::uint8_t denominator = 4;
  u128 bar = 1;         // number of the bar that begins at `start`
  u128 beat_length = 0; // 32 × ticks per beat
};

// Points must be sorted by tick.
std::expected<std::vector<MeterSegment>, std::string> build_meter_map(std::uint16_t ppq,
                                                                      const std::vector<RawMeterPoint>& points);

} // namespace midi::files
