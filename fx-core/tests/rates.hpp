#pragma once
// The sample rates the processor tests run at: 48 kHz in the two precisions
// the processors take, and 44.1 kHz for the studio nodes' second rate.
namespace fx::testing {

inline constexpr double kRate = 48000.0;
inline constexpr float kRateF = 48000.0f;
inline constexpr float kCdRateF = 44100.0f;

}  // namespace fx::testing
