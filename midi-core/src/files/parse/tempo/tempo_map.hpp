#pragma once
// Tempo segments and the conversion of ticks to seconds.
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

namespace midi::files {

using u128 = unsigned __int128;

struct RawTempoPoint {
  std::uint64_t tick = 0;
  std::uint32_t tempo = 0;
};

struct TempoSegment {
  std::uint64_t start = 0;
  std::uint32_t tempo = 500000;
  u128 accumulated = 0; // sum of ticks × tempo before `start`
};

class ParsedTempoMap {
public:
  // Points must be sorted by tick.
  static std::expected<ParsedTempoMap, std::string> build(std::int16_t ppq, const std::vector<RawTempoPoint>& points);

  const std::vector<TempoSegment>& segments() const noexcept { return segments_; }
  std::uint32_t initial_tempo() const noexcept { return segments_.front().tempo; }

  double seconds_at(std::uint64_t tick) const noexcept;
  double seconds_at(double tick) const noexcept;

private:
  std::vector<TempoSegment> segments_;
  double ticks_per_second_scale_ = 0.0; // ppq × 1,000,000
};

} // namespace midi::files
