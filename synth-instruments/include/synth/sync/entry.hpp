#pragma once
// A synced oscillator pair rendered band-limited by one of the two sync
// laws, for one waveform (`SyncOscillatorState`) or all four at once
// (`MultiWaveState`). One frame per call, binary64, no allocation.
#include <array>
#include <cstdint>
#include <string_view>

#include "synth/sync/laws/filter.hpp"
#include "synth/sync/laws/phase.hpp"
#include "synth/sync/laws/wave.hpp"

namespace json {
class Writer;
}

namespace synth {

enum class SyncFilterLaw : std::uint8_t { Triangle = 0, Cubic = 1 };

inline constexpr std::array<std::string_view, 2> kSyncFilterLawNames{"triangle", "cubic"};

std::string_view serialized_name(SyncWaveform waveform) noexcept;
std::string_view serialized_name(SyncFilterLaw law) noexcept;
void serialize(json::Writer& writer, SyncWaveform waveform);
void serialize(json::Writer& writer, SyncFilterLaw law);

// The law's carried state: the triangle law's previous frame or the cubic
// law's sums (one set per waveform of a multi-wave oscillator).
struct SyncLawState {
  SyncFilterLaw law = SyncFilterLaw::Triangle;
  TriangleLawState triangle{};
  std::array<CubicLawSums, 4> sums{};
  bool initialised = false;

  void reset() noexcept;
};

// The frame's parameters as the node computed them; the laws sanitise them.
struct SyncFrameInput {
  PulseSettings pulse{};
  SyncSettings sync{};
  SyncSource source{};
};

struct SyncOscillatorState {
  SyncLawState law{};
  SyncPhaseState phase{};
  SyncWaveform waveform = SyncWaveform::Sine;

  struct Frame {
    SyncStep report{};
    double value = 0.0;
  };

  // Both accumulators at 0 over a period equal to the rate (non-finite
  // 48000, clamped to 8000..1536000), direction forward.
  static SyncOscillatorState create(float sample_rate, SyncWaveform waveform, SyncFilterLaw law) noexcept;

  Frame render_frame(const SyncFrameInput& input) noexcept;
  void restart(double leader_phase, double follower_phase) noexcept;
  // A twin built with the other law is a broken invariant.
  void copy_from_checkpoint(const SyncOscillatorState& twin);
};

struct MultiWaveState {
  SyncLawState law{};
  SyncPhaseState phase{};

  struct Frame {
    SyncStep report{};
    // Sine, saw, pulse, triangle.
    std::array<double, 4> values{};
  };

  static MultiWaveState create(float sample_rate, SyncFilterLaw law) noexcept;

  Frame render_frame(const SyncFrameInput& input) noexcept;
  void restart(double leader_phase, double follower_phase) noexcept;
  void copy_from_checkpoint(const MultiWaveState& twin);
};

}  // namespace synth
