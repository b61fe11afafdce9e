#pragma once
// One node of one modular voice as the dispatchers see it, and the binary32
// dispatcher: one kernel call per node and sample, outputs sanitised into
// [-1e6, 1e6] with non-finite values 0.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "synth/instruments/contract/render_fault.hpp"
#include "synth/modular/nodes/state/node_state.hpp"
#include "synth/modular/runtime/modulation/overlay.hpp"
#include "synth/modular/program/voice_frame.hpp"
#include "synth/modular/storage/smoothers.hpp"
#include "synth/modular/storage/voice.hpp"

namespace synth {

// What every sample reads comes first (the pending set, the control runs,
// the overlay flag, the state's tag and placement), so that a node's render
// and its checkpoint copy touch few cache lines.
struct NodeRuntime {
  // The set of the smoothers still moving.
  PendingControls pending;
  // What the kernels read, one value per catalogue row.
  BlockRun<float> controls;
  // Present (not empty) when the node's parameter law is binary64; the
  // binary32 controls then mirror it.
  BlockRun<double> wide_controls;
  // Whether `overlay` holds one (kept with it).
  bool has_overlay = false;
  NodeState state;
  // The smoothers of the controls.
  SmootherStorage smoothers;
  // The node's modulation, when it has any.
  std::optional<EffectiveOverlay> overlay;

  bool has_wide_controls() const noexcept { return !wide_controls.empty(); }

  // Builds one node's record for a voice (allocates; the preparing
  // thread). `initial` holds the node's initial control values, one per
  // catalogue row, in the patch's parameter precision. The changing arrays
  // (controls, smoother records, pending words) come from `place`, the
  // voice's block, when given, else from allocations of their own.
  static NodeRuntime create(const CompiledNode& row, const NodePlan& plan, const std::optional<ModulationLayout>& layout,
                            double internal_rate, std::uint32_t salt, std::span<const double> initial,
                            const PreparedResources& resources, const base::CpuFeatures& cpu,
                            BlockCursor* place = nullptr);
  // True when every changing array lives in the voice's block.
  bool is_placed() const noexcept {
    return controls.is_placed() && wide_controls.is_placed() && smoothers.is_placed() && pending.is_placed();
  }

  // Advances every pending smoother one sample into the controls (the
  // binary64 controls and their binary32 mirror when present).
  void smooth() noexcept;
  // The refresh before a kernel of the binary64 graph step; true when the
  // controls changed.
  bool refresh_controls(std::span<const double> signals) noexcept;
  // Every smoother takes its target; every control is pending again.
  void snap() noexcept;

  // The target last written to a control (not its smoothed value).
  float target(std::size_t control) const noexcept { return smoothers.value_at(control); }
  double wide_target(std::size_t control) const noexcept { return smoothers.target_at(control); }
};

// The node state a prepared node starts with (the preparing thread).
// `wide_controls` is empty unless the node has binary64 controls.
NodeState build_node_state(const CompiledNode& row, const NodePlan& plan, double rate, std::span<const float> controls,
                           std::span<const double> wide_controls, std::uint32_t salt, const PreparedResources& resources);

// What a voice reset and a full note start do to each node.
namespace node_events {
void reset(NodeRuntime& node, const CompiledNode& row, std::uint32_t salt) noexcept;
void note_start(NodeRuntime& node, const CompiledNode& row) noexcept;
// The note start of a voice's node: the overlay's bases back into the
// controls (binary64 controls then copied into the binary32 ones), then the
// variant's action.
void start_node(NodeRuntime& node, const CompiledNode& row) noexcept;
}  // namespace node_events

namespace prepared_resources {
// One record per compiled node for voice `voice` of `voice_count`.
std::vector<NodeRuntime> build_node_runtimes(const VoiceStoragePlan& plan, const CompiledPatch& program, std::uint64_t voice,
                                             std::uint64_t voice_count, double internal_rate,
                                             const PreparedResources& resources, const base::CpuFeatures& cpu);
// The same, every node's changing arrays placed in `block`, which is made
// here with one allocation sized from the plan.
std::vector<NodeRuntime> build_node_runtimes(const VoiceStoragePlan& plan, const CompiledPatch& program, std::uint64_t voice,
                                             std::uint64_t voice_count, double internal_rate,
                                             const PreparedResources& resources, const base::CpuFeatures& cpu,
                                             VoiceBlock& block);
}  // namespace prepared_resources

// Where a render fault happened.
struct RenderFaultContext {
  std::optional<std::uint8_t> voice;
  std::optional<std::uint32_t> node;
  // Receives the work of checked sources; none discards it.
  RenderWorkCounters* work = nullptr;
};

using DispatchStatus = std::expected<void, InstrumentRenderFault>;

// One node for one sample of a binary32 graph.
DispatchStatus dispatch_node_f32(NodeRuntime& node, std::span<const float> inputs, bool controls_changed,
                                 const VoiceFrame& frame, bool clock_input, float internal_rate,
                                 std::span<float> outputs, const RenderFaultContext& fault) noexcept;

}  // namespace synth
