/*
 * Maps a range inside one of 32 slices to time in the block, centred so that the block runs from
 * -0.5 to 0.5.
 */
#include "synth/phase_reconstruction/integration/mixture/block_time.hpp"

namespace synth::mixture {

using dsp::Interval;

std::optional<Interval> block_time(std::uint64_t slice, double b, double c) noexcept {
  if (slice > 31) return std::nullopt;
  if (!(b - b == 0.0) || !(c - c == 0.0)) return std::nullopt;
  if (!(b >= 0.0 && b <= c && c <= 1.0)) return std::nullopt;
  // Slice 8 with [0, 1] gives [0.25, 0.28125] here.
  const Interval t = Interval::div(Interval::add(Interval::point(static_cast<double>(slice)), {b, c}),
                                   Interval::point(32.0));
  return Interval::sub(dsp::clamp_ends(t, 0.0, 1.0), Interval::point(0.5));
}

}  // namespace synth::mixture
