/*
 * Builds the meter segments of a file from its sorted points, numbering the bar at which each
 * begins. An opening 4/4 segment covers files with no point at tick 0; each later change of
 * signature counts the bars of the segment before it.
 */
#include "files/parse/tempo/meter.hpp"

#include <bit>

namespace midi::files {

std::expected<std::vector<MeterSegment>, std::string> build_meter_map(std::uint16_t ppq,
                                                                      const std::vector<RawMeterPoint>& points) {
  for (std::size_t i = 0; i < points.size(); ++i) {
    if (points[i].numerator == 0 || !std::has_single_bit(points[i].denominator) ||
        (i > 0 && points[i].tick < points[i - 1].tick))
      return std::unexpected(std::string("MIDI meters need ordered ticks and a representable signature"));
  }
  // Scaling by 32 keeps the division exact for denominators up to 128: 480 ppq gives 15360 for 4.
  auto beat_length = [ppq](std::uint8_t denominator) { return u128{128} * ppq / denominator; };
  std::vector<MeterSegment> segments{{0, 4, 4, 1, beat_length(4)}};
  for (std::size_t i = 0; i < points.size();) {
    std::size_t j = i;
    while (j + 1 < points.size() && points[j + 1].tick == points[i].tick) ++j;
    const RawMeterPoint& p = points[j]; // the last of its tick wins
    i = j + 1;
    MeterSegment& last = segments.back();
    if (p.tick == 0) {
      last.numerator = p.numerator;
      last.denominator = p.denominator;
      last.beat_length = beat_length(p.denominator);
      continue;
    }
    if (p.numerator == last.numerator && p.denominator == last.denominator) continue;
    const u128 bar_length = last.beat_length * last.numerator;
    const u128 span = u128{p.tick - last.start} * 32;
    // A bar cut short by the change counts as a whole one: 4000 ticks of 4/4 at 480 ppq are 128000
    // / 61440, rounded up to 3, so the change begins bar 4.
    const u128 bars = (span + bar_length - 1) / bar_length;
    segments.push_back({p.tick, p.numerator, p.denominator, last.bar + bars, beat_length(p.denominator)});
  }
  return segments;
}

} // namespace midi::files
