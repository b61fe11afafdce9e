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
#include "synth/modular/storage/node_plan.hpp"
#include "synth/modular/storage/output_return.hpp"
#include "synth/modular/storage/records.hpp"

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

// The planned layout of one node's parameter values: binary64 when the
// patch's targets are, else binary32; one value per catalogue row.
struct MatrixRow {
  ValuePrecision precision = ValuePrecision::Binary32;
  std::uint32_t count = 0;
  std::uint64_t bytes = 0;

  friend constexpr bool operator==(const MatrixRow&, const MatrixRow&) = default;
};

struct VoiceStoragePlan {
  static constexpr std::size_t kMaximumNodes = 128;
  static constexpr std::uint64_t kMaximumVoices = 64;

  std::vector<NodePlan> nodes;
  std::uint32_t signal_storage = 0;
  std::uint32_t input_scratch = 0;
  // The slots of the voice's `PortCarry`: unconnected ports whose default
  // is a later port of their node (0 for what the compiler emits).
  std::uint32_t port_carry = 0;
  // Delayed cables or a delayed gate need the history.
  bool timed = false;
  std::optional<TimingPlan> timing;
  OutputLayout output{};
  std::optional<WidePlan> wide;
  std::vector<std::optional<ModulationLayout>> modulation;
  // The nodes' storage, the voice's buffers, and what one voice allocates
  // for both: the nodes' control and smoother arrays (counted in
  // `nodes_total` one allocation each) share one block, `node_block`.
  dsp::StorageSize nodes_total{};
  dsp::StorageSize buffers{};
  dsp::StorageSize node_block{};
  dsp::StorageSize total{};

  // The instrument's layout (filled by `plan`): the sanitised sample rate
  // and the internal rate, the play mode, the voice slots, one matrix row
  // per node and the size of one parameter matrix.
  float sample_rate = 48000.0f;
  float internal_rate = 48000.0f;
  bool monophonic = false;
  std::uint64_t voice_slots = 1;
  std::vector<MatrixRow> matrix_rows;
  dsp::StorageSize matrix{};
  // What one voice allocates (its node storage and buffers, and the records
  // the voice itself makes), all voices with their pool, matrices and
  // resource lists once, and that twice with one render-history record.
  dsp::StorageSize per_voice{};
  dsp::StorageSize single{};
  dsp::StorageSize doubled{};
  // Some node reads its phase through the moment law.
  bool moment20 = false;

  std::size_t node_count() const noexcept { return nodes.size(); }

  // A refused node is `InvalidShape`; a sum that overflows `CapacityOverflow`.
  static std::expected<VoiceStoragePlan, NodeStorageError> build(const CompiledPatch& program, double internal_rate);

  // The whole voice layout of an instrument: the sample rate (48000 when
  // not finite, else rounded within 8000..384000), the voice slots (a
  // polyphonic patch 1..64 of those asked, 0 counting as 1; a monophonic
  // one 1), the node plans at the internal rate, the matrix rows and every
  // size. More than 128 nodes, or a node whose stored parameter count
  // differs from its catalogue, is `InvalidShape`. Defined with the storage
  // recipe (provision/voice_plan.cpp): it sizes the voice records.
  static std::expected<VoiceStoragePlan, NodeStorageError> plan(const CompiledPatch& program, float sample_rate,
                                                                std::uint64_t voice_count);
  // The same with the instrument's wavetable slot count given.
  static std::expected<VoiceStoragePlan, NodeStorageError> plan(const CompiledPatch& program, float sample_rate,
                                                                std::uint64_t voice_count,
                                                                std::size_t wavetable_slots);

  // Node n's storage plan; n past the plan is a broken invariant ("compiled
  // node storage row").
  const NodePlan& node_row(std::size_t n) const noexcept;
};

// The record a cold twin keeps of the render it was last copied at.
struct RenderHistoryRecord {
  std::uint64_t frames = 0;
  std::uint64_t blocks = 0;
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
  // By the patch's wavetable index: the point-law banks (the compiler's,
  // shared), and the moment banks at 32 x the internal rate.
  std::vector<std::shared_ptr<const WavetableBank>> wavetable_banks;
  std::vector<MomentBankEntry> moment_banks;
  std::shared_ptr<const PrefilterKernel> moment_prefilter;
  // By the patch's spectrum index: the compiler's prepared spectra, shared.
  std::vector<std::shared_ptr<const PreparedSpectrum>> spectra;
  // By the patch's sample index: the prepared samples the sample players and
  // granular nodes play, shared with the compiled patch that prepared them.
  std::vector<PreparedPatchSample> samples;

  // What a resource plan prepares besides: one comb layout and one grain
  // window per node, and the shared owner cell that holds the pool handle
  // (one holder per instrument and twin).
  std::vector<std::optional<CombLayout>> comb_layouts;
  std::vector<std::optional<dsp::SharedBacking<GrainWindowTable>>> grain_windows;
  std::optional<dsp::SharedBacking<PoolHandleCell>> owner;
  std::uint64_t grain_window_bytes = 0;
};

}  // namespace synth
