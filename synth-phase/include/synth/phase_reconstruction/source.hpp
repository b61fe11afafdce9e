#pragma once
// The frequency-modulated oscillator source: the last 20 per-sample controls
// are reconstructed at 32 points inside one sample interval, the waveform
// amplitude * sin(2 pi phase + modulation) is evaluated there from the table
// and the 32 values are decimated to one output sample.
#include <array>
#include <cstdint>

#include "synth/phase_reconstruction/decimator.hpp"
#include "synth/phase_reconstruction/tables.hpp"

namespace synth {

namespace unit_phase {
// Advances `phase` by `increment` with wrap into [0, 1); returns the previous phase.
double advance(double& phase, double increment) noexcept;
// The same with increment = frequency / rate.
double advance_scaled(double& phase, double frequency, float rate) noexcept;
// fmod(phase, 1), plus 1 when negative; a non-finite phase gives 0.
double wrap(double phase) noexcept;
}  // namespace unit_phase

struct ControlSample {
  double phase_modulation = 0.0;  // radians
  double amplitude = 0.0;
  double position = 0.0;
  double frequency = 0.0;         // Hz, clamped
  double phase = 0.0;             // unit phase at the start of this sample
  double increment = 0.0;         // cycles to the next sample

  friend constexpr bool operator==(const ControlSample&, const ControlSample&) = default;
};

struct PhaseControl {
  double phase_modulation = 0.0;
  float frequency = 0.0f;
  float amplitude = 0.0f;
  float position = 0.0f;
};

struct WidePhaseControl {
  double frequency = 0.0;
  double phase_modulation = 0.0;
  double amplitude = 0.0;
  double position = 0.0;
};

struct ControlHistory {
  std::array<ControlSample, kHistoryLength> records{};  // oldest first
  std::uint8_t initialised = 0;

  // Sanitises and clamps the control, advances `phase` and appends one record
  // (back-filling all 20 on the first push); returns the increment.
  double push(double& phase, float rate, const PhaseControl& control) noexcept;
  double push(double& phase, float rate, const WidePhaseControl& control) noexcept;

  void clear() noexcept;

  friend constexpr bool operator==(const ControlHistory&, const ControlHistory&) = default;
};

struct MomentSourceAccess;

class ReconstructedPhasePlan {
 public:
  // Off the render path: takes a second reference for the decimator and
  // allocates it. A non-finite rate becomes 48000, others are clamped to
  // 8000..1536000.
  static ReconstructedPhasePlan prepare(float rate, double initial_phase, ReconstructionTablesRef tables) noexcept;

  double render_sample(const PhaseControl& control) noexcept;
  double render_sample_wide(const WidePhaseControl& control) noexcept;

  // Restarts at `phase` with an empty history and a silent decimator.
  void reset_phase(double phase) noexcept;
  // Takes the phase, history, decimator state and rate of a plan on the same
  // tables.
  void copy_from_checkpoint(const ReconstructedPhasePlan& twin) noexcept;

  const ReconstructionTablesRef& tables() const noexcept { return tables_; }
  const DecimatorHandle& decimator() const noexcept { return decimator_; }
  double phase() const noexcept { return phase_; }
  const ControlHistory& history() const noexcept { return history_; }
  float rate() const noexcept { return rate_; }

 private:
  friend struct MomentSourceAccess;  // the moment source commits its step's history and phase
  ReconstructedPhasePlan(ReconstructionTablesRef tables, DecimatorHandle decimator, double phase, float rate) noexcept
      : tables_(std::move(tables)), decimator_(std::move(decimator)), phase_(phase), rate_(rate) {}

  double render_from_history(double increment) noexcept;

  ReconstructionTablesRef tables_;
  DecimatorHandle decimator_;
  double phase_ = 0.0;
  ControlHistory history_;
  float rate_ = 48000.0f;
};

}  // namespace synth
