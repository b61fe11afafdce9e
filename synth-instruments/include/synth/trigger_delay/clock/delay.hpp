#pragma once
// Milliseconds to whole samples, exactly. Every product of the binary32
// rate and a binary32 millisecond value is held as a 256-bit fixed-point
// number with 160 fraction bits, which represents each such product
// exactly (the smallest is 2^-159), so that a delay never drifts by a
// sample between voices or rates.
#include <cstdint>

namespace synth {

// An unsigned 256-bit fixed-point value with 160 fraction bits.
struct WideFixed {
  unsigned __int128 lo = 0;
  unsigned __int128 hi = 0;

  friend constexpr bool operator==(const WideFixed&, const WideFixed&) = default;
};

struct DelayClock {
  // Non-finite 48000, then held to 8000..1536000 Hz.
  float rate = 48000.0f;
  // rate x 60000 ms.
  WideFixed limit{};

  friend constexpr bool operator==(const DelayClock&, const DelayClock&) = default;
};

namespace trigger_clock {

DelayClock make_clock(float rate) noexcept;

// The exact product rate x value (|value| taken) in the fixed-point form.
WideFixed product(float rate, float value) noexcept;

// ceil((rate x ms + rate x offset) / 1000) samples, with the sum formed
// exactly, taken as 0 when negative and at most rate x 60000. A non-finite
// offset is 0 and the offset is held to +-60000 ms; so is the delay (a
// non-finite delay is 0).
std::uint64_t delay_samples(const DelayClock& clock, float ms, float offset_ms) noexcept;

}  // namespace trigger_clock

}  // namespace synth
