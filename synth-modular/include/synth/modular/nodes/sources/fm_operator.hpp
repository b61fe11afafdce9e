#pragma once
// The FM operator node: a sine at the tuning-law frequency whose phase is
// offset by a modulation input times a modulation index. Under the point
// law the sine is evaluated at the phase of each sample; under the
// reconstructed law a reconstructed-phase plan renders the band-limited
// phase of the modulated operator. The binary32 operator runs in binary32
// graphs, the native one in binary64 graphs.
#include <memory>
#include <span>

#include "synth/modular/laws/law_names.hpp"
#include "synth/modular/laws/tuning.hpp"
#include "synth/phase_reconstruction/source.hpp"

namespace synth {

// The plan of a reconstructed operator with the operator's tuning cache, in
// one block of its own.
struct FmPlanBlock {
  ReconstructedPhasePlan plan;
  TuningCache tuning{};
};

struct FmOperatorState {
  // Point law: the phase in [0, 1). Reconstructed law: the plan block.
  double phase = 0.0;
  TuningCache tuning{};
  std::unique_ptr<FmPlanBlock> block;

  bool reconstructed() const noexcept { return block != nullptr; }
};

struct NativeFmState {
  double phase = 0.0;
  std::unique_ptr<ReconstructedPhasePlan> plan;
  WideTuningCache tuning{};
  float rate = 48000.0f;

  bool reconstructed() const noexcept { return plan != nullptr; }
};

struct FmOperatorNode {
  // The operator of `law` at `start_phase`. The reconstructed law needs the
// plan source; the moment law is refused. Allocates (the preparing thread).
  static FmOperatorState construct(PhaseSourceLaw law, double start_phase, float rate,
                                   const ReconstructionTablesRef* source);
  // Controls: ratio, transpose, fine, level, modulation index (at least 5);
  // inputs: frequency, pitch offset, linear offset, phase modulation (at
  // least 4).
  static float process(FmOperatorState& state, std::span<const float> inputs, std::span<const float> controls,
                       float rate) noexcept;
  // The note start: the phase (or the plan) restarts at `start_phase`; the
  // tuning cache is kept.
  static void restart(FmOperatorState& state, double start_phase) noexcept;
  static void copy_from_checkpoint(FmOperatorState& state, const FmOperatorState& twin) noexcept;
};

struct NativeFmNode {
  // A non-finite start phase starts at 0.
  static NativeFmState construct(float rate, double start_phase, PhaseSourceLaw law,
                                 const ReconstructionTablesRef* source);
  static double process(NativeFmState& state, std::span<const double> inputs, std::span<const double> controls) noexcept;
  static void restart(NativeFmState& state, double start_phase) noexcept;
  static void copy_from_checkpoint(NativeFmState& state, const NativeFmState& twin) noexcept;
};

}  // namespace synth
