/*
 * Turns start and end fractions of a recording into a half-open frame range of at least one frame,
 * and bounds engine rates.
 */
#include "synth/sample/region.hpp"

#include <cmath>

#include "base/num.hpp"

namespace synth::sample {

std::string_view display_text(SampleRegionError) noexcept { return "sample region requires source frames"; }

std::expected<SampleRegion, SampleRegionError> SampleRegion::create(float start_fraction, float end_fraction,
                                                                    std::uint64_t frames) noexcept {
  if (frames == 0) return std::unexpected(SampleRegionError::NoFrames);
  const double n = static_cast<double>(frames);
  const double s = std::isfinite(start_fraction) ? base::fclamp(static_cast<double>(start_fraction), 0.0, 1.0) : 0.0;
  const double e = std::isfinite(end_fraction) ? base::fclamp(static_cast<double>(end_fraction), 0.0, 1.0) : 1.0;
  std::uint64_t first = base::saturating_cast<std::uint64_t>(std::floor(s * n));
  // A start fraction of 1 would land just past the recording, so it moves back to the last frame.
  if (first > frames - 1) first = frames - 1;
  const std::uint64_t last = base::saturating_cast<std::uint64_t>(std::floor(n * e));
  SampleRegion out;
  out.first = first;
  // An end at or before the start still gives one frame: of 100 frames, 0.5 to 0.25 becomes 50 to
  // 51.
  out.end = first < last ? (last < frames ? last : frames) : first + 1;
  return out;
}

double engine_rate(double rate) noexcept {
  return std::isfinite(rate) ? base::fclamp(rate, 8000.0, 1536000.0) : 48000.0;
}

}  // namespace synth::sample
