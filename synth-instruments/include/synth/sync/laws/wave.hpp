#pragma once
// The triangle sync law: the ideal waveform along a frame's phase segments,
// integrated against a two-frame linear B-spline instead of being sampled,
// which suppresses the aliasing of the phase jumps. Binary64, one call per
// frame, no allocation.
#include <array>
#include <cstdint>
#include <string_view>

#include "synth/sync/laws/phase.hpp"

namespace synth {

enum class SyncWaveform : std::uint8_t { Sine = 0, Saw = 1, Pulse = 2, Triangle = 3 };

inline constexpr std::array<std::string_view, 4> kSyncWaveformNames{"sine", "saw", "pulse", "triangle"};

// The previous frame, as the next frame's rising half of the kernel needs it.
struct TriangleLawState {
  bool has_previous = false;
  SyncStep previous{};
  PulseSettings previous_pulse{};
};

namespace sync_wave {

// The frame's pulse width (non-finite 0.5, then 0.05..0.95) and phase
// offset (wrapped into [0, 1)).
PulseSettings prepare(const PulseSettings& raw) noexcept;

// The waveform at wrapped(offset + the follower's phase at the frame start).
double start_value(const PulseSettings& pulse, SyncWaveform waveform, const SyncStep& report) noexcept;

// The integral over the report's segments of
// waveform(phase(t) + offset) x (beta + gamma t), t in [0, 1] over the frame.
double render(const PulseSettings& pulse, SyncWaveform waveform, const SyncStep& report, double beta,
              double gamma) noexcept;

// One frame of the triangle law from the state's previous frame, without
// changing the state.
double triangle_value(const TriangleLawState& state, const SyncStep& report, const PulseSettings& pulse,
                      SyncWaveform waveform) noexcept;

// Makes this frame the state's previous frame.
void remember(TriangleLawState& state, const SyncStep& report, const PulseSettings& pulse) noexcept;

// One frame of the triangle law, clamped to -1..1, remembered for the next.
double render_block(TriangleLawState& state, const SyncStep& report, const PulseSettings& pulse,
                    SyncWaveform waveform) noexcept;

// sin(x)/x and (sin x - x cos x)/x^2, by their series for |x| < 0.125.
double moment_c0(double theta) noexcept;
double moment_s1(double theta) noexcept;

// -1..1; a NaN (which a well-formed report never produces) gives 0.
double clamp_output(double value) noexcept;

}  // namespace sync_wave

}  // namespace synth
