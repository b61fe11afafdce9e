#pragma once
// What the sample player and the grain cloud share: the part of a sample they
// play (a first frame and an end frame, exclusive, derived from two fractions
// of the frame count; always at least one frame) and the rate they run at.
#include <cstdint>
#include <expected>
#include <string_view>

namespace synth::sample {

enum class SampleRegionError : std::uint8_t { NoFrames };

// "sample region requires source frames"
std::string_view display_text(SampleRegionError error) noexcept;

struct SampleRegion {
  std::uint64_t first = 0;
  std::uint64_t end = 1;  // exclusive, above first

  // The distance from the first to the last frame (0 for a one-frame region).
  std::uint64_t span() const noexcept { return end - 1 - first; }

  // Fractions are clamped to 0..1; a non-finite start counts as 0 and a
  // non-finite end as 1. An end at or before the start gives the one frame at
  // the start.
  static std::expected<SampleRegion, SampleRegionError> create(float start_fraction, float end_fraction,
                                                               std::uint64_t frames) noexcept;

  friend constexpr bool operator==(const SampleRegion&, const SampleRegion&) = default;
};

// A voice or engine rate clamped to 8000..1536000 Hz; non-finite gives 48000.
double engine_rate(double rate) noexcept;

}  // namespace synth::sample
