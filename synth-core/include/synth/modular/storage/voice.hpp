#pragma once
// The storage plan of one modular voice: every node's plan, the signal and
// scratch buffers, the history of delayed signals, the output layout, the
// binary64 carrier's buffers and each node's modulation layout, with the
// whole sized by overflow-checked sums.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <vector>

#include "synth/modular/program/inputs.hpp"
#include "synth/modular/runtime/graph_return.hpp"
#include "synth/modular/storage/node_plan.hpp"

namespace synth {

// The overlay storage of one modulated node.
struct ModulationLayout {
  std::uint32_t base_count = 0;
  bool binary64 = false;
  // 1: the expression table holds double-double pairs.
  bool offset_law = false;
  // The expression table's entries; 0 when every expression feeds one target.
  std::uint32_t expression_count = 0;

  friend constexpr bool operator==(const ModulationLayout&, const ModulationLayout&) = default;
};

struct OutputLayout {
  std::uint32_t node = 0;
  std::uint32_t left_slot = 0;
  std::uint32_t right_slot = 0;
};

// The buffers of a binary64 graph: binary64 signals and input scratch, and
// the binary32 scratch of the fallback dispatch.
struct WidePlan {
  std::uint32_t signal_count = 0;
  std::uint32_t input_scratch = 0;
  std::uint32_t fallback_inputs = 0;
  std::uint32_t fallback_outputs = 0;
};

struct VoiceStoragePlan {
  std::vector<NodePlan> nodes;
  std::uint32_t signal_storage = 0;
  std::uint32_t input_scratch = 0;
  // Delayed cables or a delayed gate need the history.
  bool timed = false;
  std::optional<TimingPlan> timing;
  OutputLayout output{};
  std::optional<WidePlan> wide;
  std::vector<std::optional<ModulationLayout>> modulation;
  // The nodes' storage, the voice's buffers, and both.
  dsp::StorageSize nodes_total{};
  dsp::StorageSize buffers{};
  dsp::StorageSize total{};

  std::size_t node_count() const noexcept { return nodes.size(); }

  // A refused node is `InvalidShape`; a sum that overflows `CapacityOverflow`.
  static std::expected<VoiceStoragePlan, NodeStorageError> build(const CompiledPatch& program, double internal_rate);
};

// The resources a patch prepares once and its voices share. Each node
// family that needs a resource adds it here.
struct PreparedResources {
  // The comb layout at the internal rate, for a patch with a comb resonator.
  std::optional<CombLayout> comb_layout;
  // The engine rate times the patch's sub-step count, in binary32: the rate
  // the node kernels, the node states and the voice's smoothers run at.
  float internal_rate = 48000.0f;
  // How the voices return their sub-samples, and the filtered return's
  // coefficients and gain delay (none for the legacy return).
  ReturnLaw return_law = ReturnLaw::Legacy;
  std::optional<ReturnResources> output_return;
  // The tables of reconstructed FM operators and moment-law wavetables.
  std::optional<ReconstructionTablesRef> reconstruction;
  // By the patch's wavetable index: the point-law banks, and the moment
  // banks at 32 x the internal rate.
  std::vector<std::shared_ptr<const WavetableBank>> wavetable_banks;
  std::vector<MomentBankEntry> moment_banks;
  std::shared_ptr<const PrefilterKernel> moment_prefilter;
  // By the patch's spectrum index.
  std::vector<std::shared_ptr<const PreparedSpectrum>> spectra;
  // By the patch's sample index: the prepared samples the sample players and
  // granular nodes play.
  std::vector<PreparedPatchSample> samples;
  // By a granular node's table index: the birth bound tables.
  std::vector<sample::BirthBoundTable> birth_bound_tables;
};

}  // namespace synth
