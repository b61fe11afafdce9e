/*
 * Supplies the diagnostics error text and converts a probe interval from microseconds to frames.
 */
#include "pcm/diagnostics.hpp"

namespace pcm {

std::string_view display_text(DiagnosticsError error) noexcept {
  switch (error) {
  case DiagnosticsError::CapacityOutOfRange: return "render diagnostics require a capacity in 1..=64";
  }
  return "";
}

std::uint64_t probe_interval_frames(std::uint32_t sample_rate, std::uint64_t interval_micros) noexcept {
  const unsigned __int128 product = static_cast<unsigned __int128>(sample_rate) * interval_micros;
  // Rounds up, so a nonzero interval never becomes zero frames: 44100 Hz for 1000 us is 44.1
  // frames and yields 45.
  const unsigned __int128 frames = (product + 999'999u) / 1'000'000u;
  if (frames > std::numeric_limits<std::uint64_t>::max()) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(frames);
}

} // namespace pcm
