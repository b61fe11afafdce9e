#pragma once
// The sample rate the tests and benchmarks run at, 48 kHz, in binary64 and in
// binary32 (the rate instruments and voices take).
namespace synth_test {

inline constexpr double kRate = 48000.0;
inline constexpr float kRateF = 48000.0f;

}  // namespace synth_test
