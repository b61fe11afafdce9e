#pragma once
// The cubic sync law: the ideal waveform integrated against the four pieces
// of a uniform cubic B-spline over each frame, the pieces of one frame
// carried into the next three, so each output is a causal four-frame cubic
// B-spline filter of the waveform. Binary64, no allocation.
#include <array>

#include "synth/sync/laws/phase.hpp"
#include "synth/sync/laws/wave.hpp"

namespace synth {

// The three sums carried into the next frames.
struct CubicLawSums {
  double c1 = 0.0;
  double c2 = 0.0;
  double c3 = 0.0;

  friend constexpr bool operator==(const CubicLawSums&, const CubicLawSums&) = default;
};

namespace sync_filter {

// The integrals of the waveform over the frame's segments against the four
// B-spline pieces (1 - u)^3/6, (3u^3 - 6u^2 + 4)/6, (-3u^3 + 3u^2 + 3u + 1)/6
// and u^3/6.
std::array<double, 4> moments(const PulseSettings& pulse, SyncWaveform waveform, const SyncStep& report) noexcept;

// One frame: seeds the sums from the start value when not initialised (the
// sums of a waveform that had been constant), then returns c1 + m0 clamped
// to -1..1 and shifts the moments into the sums.
double advance(CubicLawSums& sums, bool initialised, const std::array<double, 4>& m, double start_value) noexcept;

// int_0^1 u^2 cos(x u) du and int_0^1 u^3 sin(x u) du, by their series for
// |x| < 0.5.
double moment_c2(double theta) noexcept;
double moment_s3(double theta) noexcept;

}  // namespace sync_filter

}  // namespace synth
