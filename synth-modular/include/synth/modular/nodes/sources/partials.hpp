#pragma once
// The partial engine of the additive and spectral-morph nodes: up to 64
// sine partials over one fundamental, each with its phase, its own
// delay-attack-hold-decay-sustain-release envelope under the node's gate and
// an alias taper that fades it out between 0.4 and 0.45 cycles per sample.
// The additive node takes each partial's ratio, level and phase offset from
// its controls; the spectral-morph node from a prepared spectrum scanned by
// a morph position.
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "synth/modular/laws/tuning.hpp"
#include "synth/modular/nodes/contour/stages.hpp"

namespace synth {

// Fourteen controls per partial: ratio (or multiplier), level, phase
// offset, envelope amount, the nine stage settings and the level reset.
inline constexpr std::size_t kPartialControls = 14;

struct PartialRecord {
  double phase = 0.0;
  ContourStages envelope{};
  bool gate = false;
};

struct PartialBank {
  std::vector<PartialRecord> partials;
  TuningCache tuning{};

  // `controls` starts at the first partial's group; it must hold a group
  // for each of the `count` partials. Allocates.
  static PartialBank build(std::size_t count, float rate, std::span<const float> controls);
  // phase_k = the fractional part of ratio_k x `start_phase`.
  static void reset_phases(PartialBank& bank, double start_phase, std::span<const float> controls) noexcept;
  // Every partial idle at level 0 with its gate latch clear.
  static void clear_envelopes(PartialBank& bank) noexcept;
  // The note start of a node whose gate port is unconnected: every
  // partial's envelope opens.
  static void open_envelopes(PartialBank& bank, std::span<const float> controls) noexcept;
  // Both banks have as many partials.
  static void copy_from_checkpoint(PartialBank& bank, const PartialBank& twin) noexcept;

  // The partials a sample runs: the compiled ones that have controls.
  std::size_t active(std::span<const float> controls) const noexcept {
    const std::size_t groups = controls.size() / kPartialControls;
    return groups < partials.size() ? groups : partials.size();
  }
};

struct AdditiveNode {
  // Seven node controls, then the partial groups.
  static PartialBank construct(std::size_t partials, float rate, std::span<const float> controls);
  // Inputs: frequency, pitch offset, linear offset, phase modulation, gate.
  static float process(PartialBank& state, std::span<const float> inputs, std::span<const float> controls, float rate,
                       bool controls_changed) noexcept;
};

// One entry of a prepared spectrum frame.
struct SpectrumEntry {
  double sine = 0.0;
  double cosine = 0.0;
  double phase = 0.0;       // cycles
  double phase_step = 0.0;  // toward the same partial of the next frame
  float ratio = 0.0f;
  float amplitude = 0.0f;
  float phase32 = 0.0f;
};

struct PreparedSpectrum {
  std::vector<std::vector<SpectrumEntry>> frames;

  struct Position {
    const std::vector<SpectrumEntry>* first = nullptr;
    const std::vector<SpectrumEntry>* second = nullptr;
    double fraction = 0.0;
  };
  // The frame at and after `position` (0..1, a non-finite one counts as 0).
  Position frames_at(double position) const noexcept;
};

enum class SpectralInterpolation : std::uint8_t { Polar = 0, Cartesian = 1 };

struct SpectralMorphState {
  bool restart_pending = true;
  float start_phase = 0.0f;
  PartialBank bank;
  std::shared_ptr<const PreparedSpectrum> spectrum;
  SpectralInterpolation interpolation = SpectralInterpolation::Polar;
};

struct SpectralMorphNode {
  // Eleven node controls, then the partial groups. Every frame must hold an
  // entry for each partial that has controls. Allocates.
  static SpectralMorphState construct(std::size_t partials, float rate, std::span<const float> controls,
                                      std::shared_ptr<const PreparedSpectrum> spectrum,
                                      SpectralInterpolation interpolation);
  // Inputs: frequency, pitch offset, linear offset, phase modulation, gate,
  // morph control voltage.
  static float process(SpectralMorphState& state, std::span<const float> inputs, std::span<const float> controls,
                       float rate, bool controls_changed) noexcept;
  // The phases are derived again on the next sample from `start_phase`.
  static void request_restart(SpectralMorphState& state, float start_phase) noexcept;
  static void copy_from_checkpoint(SpectralMorphState& state, const SpectralMorphState& twin) noexcept;
};

}  // namespace synth
