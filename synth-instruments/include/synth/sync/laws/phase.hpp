#pragma once
// The phase law of a sync oscillator pair: both phases advance one sample,
// a sync event is placed inside the sample, and the following oscillator's
// phase over the sample is described as one or two straight segments.
// Phases are unevaluated sums of two doubles; nothing here allocates.
#include <array>
#include <cstdint>

namespace synth {

struct PhaseAccumulator {
  double hi = 0.0;
  double lo = 0.0;
  // One cycle in the unit of frequency x duration.
  double period = 1.0;
};

struct SyncPhaseState {
  PhaseAccumulator leader;
  PhaseAccumulator follower;
  float sample_rate = 48000.0f;
  std::int8_t direction = 1;
};

enum class SyncMode : std::uint8_t { Free = 0, Hard = 1, Reverse = 2, Soft = 3 };

struct SyncSettings {
  double reset_target = 0.0;
  double pull_amount = 1.0;
  SyncMode mode = SyncMode::Free;
};

struct SyncSource {
  static constexpr std::uint64_t kExternal = 1;
  static constexpr std::uint64_t kLeader = 2;

  // kLeader, kExternal; any other tag is no source.
  std::uint64_t tag = 0;
  double external_time = 0.0;
  double leader_frequency = 440.0;
  double follower_frequency = 440.0;
};

struct PhaseSegment {
  double start_time = 0.0;
  double end_time = 0.0;
  double start_phase = 0.0;
  double increment = 0.0;

  friend constexpr bool operator==(const PhaseSegment&, const PhaseSegment&) = default;
};

struct SyncStep {
  bool leader_wrapped = false;
  double leader_wrap_time = 0.0;
  std::int8_t leader_wrap_direction = 0;
  bool synced = false;
  double sync_time = 0.0;
  double phase_at_sync = 0.0;
  double phase_after_sync = 0.0;
  std::int8_t direction_before = 1;
  std::int8_t direction_after = 1;
  double leader_phase_before = 0.0;
  double leader_phase_after = 0.0;
  double follower_phase_before = 0.0;
  double follower_phase_after = 0.0;
  std::array<PhaseSegment, 2> segments{};
  std::uint8_t segment_count = 1;
  std::int8_t direction = 1;
};

struct FreeAdvance {
  bool crossed = false;
  double time = 0.0;
  std::int8_t direction = 0;
  double fraction_before = 0.0;
  double fraction_after = 0.0;
};

namespace sync_phase {

// The phase as a fraction of the period in [0, 0.9999999999999999]; NaN
// gives 0.
double fraction(const PhaseAccumulator& accumulator) noexcept;

// A cycle count wrapped into [0, 1): non-finite gives 0, and a result that
// rounds to 1 gives 0.
double wrapped(double cycles) noexcept;

// Puts the accumulator at `cycles` (already in [0, 1)) of its period, with
// the product's rounding error kept in the low part.
void set_fraction(PhaseAccumulator& accumulator, double cycles) noexcept;

// Adds frequency x duration and reports at most one cycle crossing. A
// negative or NaN duration stops the program.
FreeAdvance advance_free(PhaseAccumulator& accumulator, double frequency, double duration) noexcept;

SyncStep advance_segment(SyncPhaseState& state, const SyncSettings& settings, const SyncSource& source) noexcept;

}  // namespace sync_phase

struct PulseSettings {
  double width = 0.5;
  double phase_offset = 0.0;
};

namespace sync_wave {

// Shape 0 sine, 1 saw, 2 pulse, 3 triangle (any other shape gives 0), at the
// start of the step's sample.
double evaluate_shape(std::uint8_t shape, const PulseSettings& pulse, const SyncStep& step) noexcept;

// Four shapes packed low byte first.
std::array<double, 4> evaluate_shapes(std::uint32_t shapes, const PulseSettings& pulse, const SyncStep& step) noexcept;

}  // namespace sync_wave

}  // namespace synth
