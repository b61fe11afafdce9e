/*
 * Converts ticks to seconds under changing tempo. The build step sums ticks × tempo as exact
 * integers at each tempo change, and a lookup finds the segment holding a tick, adds the remainder
 * and divides once by the scale.
 */
#include "files/parse/tempo/tempo_map.hpp"

#include <algorithm>

namespace midi::files {

std::expected<ParsedTempoMap, std::string> ParsedTempoMap::build(std::int16_t ppq, const std::vector<RawTempoPoint>& points) {
  if (ppq <= 0) return std::unexpected(std::string("MIDI ticks per quarter must be in 1..=32767"));
  for (std::size_t i = 0; i < points.size(); ++i) {
    if (points[i].tempo == 0 || points[i].tempo > 0xFFFFFF || (i > 0 && points[i].tick < points[i - 1].tick))
      return std::unexpected(std::string("MIDI tempo points need ordered ticks and a representable tempo"));
  }
  ParsedTempoMap map;
  map.ticks_per_second_scale_ = static_cast<double>(ppq) * 1000000.0;
  map.segments_.push_back({0, 500000, 0});
  for (const RawTempoPoint& point : points) {
    TempoSegment& last = map.segments_.back();
    // Equal ticks replace the tempo in place, so the last point of a tick wins and segment starts
    // strictly rise. A point at tick 0 overwrites the default this way.
    if (point.tick == last.start) {
      last.tempo = point.tempo;
      continue;
    }
    const u128 accumulated = last.accumulated + u128{point.tick - last.start} * last.tempo;
    map.segments_.push_back({point.tick, point.tempo, accumulated});
  }
  return map;
}

// The first segment starts at 0, so `it - 1` exists for any tick. At 480 ppq and tempo 500000,
// tick 960 gives 480000000 / 480000000 = 1 second.
double ParsedTempoMap::seconds_at(std::uint64_t tick) const noexcept {
  auto it = std::upper_bound(segments_.begin(), segments_.end(), tick,
                             [](std::uint64_t t, const TempoSegment& s) { return t < s.start; });
  const TempoSegment& s = *(it - 1);
  const u128 micro_ticks = s.accumulated + u128{tick - s.start} * s.tempo;
  return static_cast<double>(micro_ticks) / ticks_per_second_scale_;
}

// Takes fractional ticks, which must not be negative, or no segment precedes `it`.
double ParsedTempoMap::seconds_at(double tick) const noexcept {
  auto it = std::upper_bound(segments_.begin(), segments_.end(), tick,
                             [](double t, const TempoSegment& s) { return t < static_cast<double>(s.start); });
  const TempoSegment& s = *(it - 1);
  const double micro_ticks = static_cast<double>(s.accumulated) + (tick - static_cast<double>(s.start)) * s.tempo;
  return micro_ticks / ticks_per_second_scale_;
}

} // namespace midi::files
