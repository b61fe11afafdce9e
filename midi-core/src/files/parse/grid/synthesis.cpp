/*
 * Lays out bars from tick 0 until end_seconds is reached or the bar limit is hit, counting in
 * ticks and converting each bar line to seconds through the tempo map.
 */
#include "files/parse/grid/synthesis.hpp"

namespace midi::files {

std::vector<Bar> synthesize_grid(const ParsedTempoMap& tempo, const std::vector<MeterSegment>& meters,
                                 std::uint16_t ppq, double end_seconds) {
  std::vector<Bar> bars;
  // Needs at least one meter.
  double numerator = meters.front().numerator;
  double denominator = meters.front().denominator;
  std::size_t next_change = 1;
  double position = 0.0;
  double position_seconds = 0.0;
  while (bars.size() < kMaxImportedBars && position_seconds < end_seconds) {
    // For 6/8 at 480 ticks: 6 * 4 / 8 * 480 = 1440.
    double next = position + numerator * 4.0 / denominator * ppq;
    // A change inside the bar cuts it short there.
    if (next_change < meters.size() && static_cast<double>(meters[next_change].start) <= next) {
      next = static_cast<double>(meters[next_change].start);
      numerator = meters[next_change].numerator;
      denominator = meters[next_change].denominator;
      ++next_change;
    }
    const double next_seconds = tempo.seconds_at(next);
    bars.push_back({bars.size() + 1, position_seconds, next_seconds});
    position = next;
    position_seconds = next_seconds;
  }
  return bars;
}

} // namespace midi::files
