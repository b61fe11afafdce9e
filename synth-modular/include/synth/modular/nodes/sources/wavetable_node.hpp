#pragma once
// The wavetable node: a phase at the tuning-law frequency reads a frame
// position of a prepared bank, with phase and position modulation. Under
// the point law it reads the band-limited levels point by point, chosen by
// frequency and crossfaded toward the next level near each level's limit;
// under the moment law the moment source renders each sample and may fail,
// so such graphs render through the checked frame render.
#include <expected>
#include <memory>
#include <optional>
#include <span>

#include "synth/instruments/contract/render_fault.hpp"
#include "synth/modular/laws/law_names.hpp"
#include "synth/modular/laws/tuning.hpp"
#include "synth/phase_reconstruction/prefilter/filter.hpp"
#include "synth/wavetable/bank.hpp"
#include "synth/wavetable/reconstruction/geometry.hpp"

namespace synth {

// The moment bank of one wavetable at 32 times the internal rate, or the
// reason its preparation failed.
struct MomentBankEntry {
  std::shared_ptr<const WavetableRateBinding> binding;
  std::optional<WavetableMixtureError> failure;
};

// Everything the moment law keeps, in one block: the moment source (plan,
// histories, bound cascade, alignment history, limits and processor flag),
// the bank it reads and the tuning cache.
struct WavetableMomentBlock {
  MomentSourceState source;
  std::shared_ptr<const WavetableRateBinding> binding;
  std::optional<WavetableMixtureError> failure;
  TuningCache tuning{};
};

struct WavetableState {
  // Point law: the bank, the phase in [0, 1) and the tuning cache.
  std::shared_ptr<const WavetableBank> bank;
  double phase = 0.0;
  TuningCache tuning{};
  // Moment law: its block (no bank then).
  std::unique_ptr<WavetableMomentBlock> moment;

  bool moment_law() const noexcept { return moment != nullptr; }
};

// What the moment law needs from the prepared resources.
struct WavetableMomentResources {
  const ReconstructionTablesRef* reconstruction = nullptr;
  const std::shared_ptr<const PrefilterKernel>* prefilter = nullptr;
  const MomentBankEntry* bank = nullptr;
  bool use_avx2 = false;
};

struct WavetableNode {
  // Point law over `bank`; the moment law over `moment` (which must hold all
  // three resources). The reconstructed law is refused. Allocates.
  static WavetableState construct(std::shared_ptr<const WavetableBank> bank, double start_phase, PhaseSourceLaw law,
                                  float rate, const WavetableMomentResources& moment);
  // Controls: ratio, transpose, fine, level, position, start phase,
  // retrigger, modulation index (at least 8); inputs: frequency, pitch
  // offset, linear offset, phase modulation, position offset (at least 5).
  // The point law only.
  static float process(WavetableState& state, std::span<const float> inputs, std::span<const float> controls,
                       float rate) noexcept;
  static float point_sample(WavetableState& state, std::span<const float> inputs, std::span<const float> controls,
                            float rate) noexcept;
  // Either law; a moment-law sample may fail, leaving the state as it was
  // apart from the work counters, which `work` receives either way.
  static std::expected<float, InstrumentRenderCause> process_checked(WavetableState& state,
                                                                     std::span<const float> inputs,
                                                                     std::span<const float> controls, float rate,
                                                                     RenderWorkCounters& work) noexcept;
  static void restart(WavetableState& state, double start_phase) noexcept;
  static void copy_from_checkpoint(WavetableState& state, const WavetableState& twin) noexcept;
};

}  // namespace synth
