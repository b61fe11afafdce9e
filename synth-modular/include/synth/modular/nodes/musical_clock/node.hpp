#pragma once
// The musical clock: a phase locked to the voice transport's musical
// position and tempo, with a duty-cycle pulse and quadrature outputs.
//
// Controls: 0 cycles per quarter, 1 phase offset, 2 pulse duty. No inputs.
// Outputs: 0 phase, 1 pulse, 2 sine, 3 cosine, 4 quarter notes per second,
// 5 running.
#include <cstdint>
#include <span>

#include "synth/trigger_delay/clock/transport.hpp"

namespace synth {

struct MusicalClockState {
  // The start phase made from an anchor position and a ratio.
  bool cache_valid = false;
  double cache_anchor = 0.0;
  double cache_start = 0.0;
  float cache_ratio = 0.0f;
  double last_phase = 0.0;
  // Outputs 2 and 3 are computed (fixed when the node is built).
  std::uint8_t quadrature = 1;
};

namespace musical_clock_node {

MusicalClockState construct(std::uint8_t quadrature) noexcept;

// frac(anchor x ratio) with the product's rounding error added back, in
// [0, 1).
double start_phase(double anchor, double ratio) noexcept;

// The clock's phase for this sample, synced to the transport: the
// multiplier is 1 when not finite, then held to [1/64, 64]; the start phase
// frac(anchor x multiplier) (with the product's rounding error) is taken
// from `cache` while the anchor and the multiplier equal the cached ones
// bit for bit, else computed and cached; `offset` is the phase offset the
// step adds.
double from_transport(MusicalClockState& cache, const VoiceTransport& transport, float multiplier,
                      float offset) noexcept;

// One sample (at least 3 controls and 6 outputs).
void process(MusicalClockState& state, const VoiceTransport& transport, std::span<const float> controls,
             std::span<float> outputs) noexcept;

// Voice reset: the cache invalid and the last phase 0.
void reset(MusicalClockState& state) noexcept;

void copy_from_checkpoint(MusicalClockState& live, const MusicalClockState& twin) noexcept;

// What a probe of `output` reads: with the quadrature outputs off, outputs
// 2 and 3 report the sine and cosine of the last phase rounded through
// binary32; otherwise the stored slot.
double probe_output(const MusicalClockState& state, std::size_t output, double stored) noexcept;

}  // namespace musical_clock_node

}  // namespace synth
