#pragma once
// The fractional part of an alignment delay as a 64-tap Kaiser-windowed sinc
// (β = 8.6). Applied as y[n] = Σ tap[i]·x[n − i] it delays by 31 + fraction
// samples; the taps sum to 1. Built once per set-up, not per sample.
#include <array>

namespace dsp::delay {

inline constexpr int kFractionalTaps = 64;

// 0 < fraction < 1, else a broken invariant.
std::array<float, kFractionalTaps> fractional_kernel(float fraction);

}  // namespace dsp::delay
