#pragma once
// What the two sync laws share: the straight pieces of a non-sine waveform
// along one phase segment, and the waveform's value and slope at a phase.
#include <array>
#include <cstdint>

#include "base/numbers.hpp"
#include "synth/sync/laws/wave.hpp"

namespace synth::sync_wave {

using base::kTwoPi;

// sum c[i] x2^i by Horner's rule, for series in the square of the argument.
template <std::size_t N>
double even_series(const std::array<double, N>& c, double x2) noexcept {
  double sum = c[N - 1];
  for (std::size_t i = N - 1; i-- > 0;) sum = sum * x2 + c[i];
  return sum;
}

// t0, t1 and the kink crossings strictly between them, ascending.
struct Breakpoints {
  std::array<double, 7> times{};
  std::uint8_t count = 0;
};

Breakpoints breakpoints(SyncWaveform waveform, double width, double start_phase, const PhaseSegment& segment) noexcept;

// Value and derivative with respect to phase at a phase in [0, 1).
struct WavePoint {
  double value = 0.0;
  double slope = 0.0;
};

WavePoint wave_point(SyncWaveform waveform, double width, double phase) noexcept;

}  // namespace synth::sync_wave
