#pragma once
// The compile plan of one node: which kernel runs it, whether it runs
// natively on binary64 signals, and how much storage its state, controls,
// smoothers and modulation overlay take. A shape outside its kind's range
// refuses the node (`InvalidShape`); a size that overflows is
// `CapacityOverflow`.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>

#include "dsp/memory/resources.hpp"
#include "synth/comb/tuning.hpp"
#include "synth/modular/nodes/state/node_state.hpp"
#include "synth/modular/program/compiled_patch.hpp"
#include "synth/modular/storage/lanes.hpp"

namespace synth {

using NodeStorageError = dsp::StorageLayoutError;

// "Binary32", "Binary64"
std::string_view debug_text(ValuePrecision precision) noexcept;

// The signal domain of a node in its graph.
struct NodeSignalLaw {
  bool marked_wide = false;
  ValuePrecision signal_precision = ValuePrecision::Binary32;
  bool native = false;
  bool native_again = false;
  // The signal precision when native, else 0.
  std::uint8_t native_precision = 0;
  // `oscillator`: 1 for variant 3 (binary64 throughout), else 0; every
  // other kind 2.
  std::uint8_t oscillator_marker = 2;

  friend constexpr bool operator==(const NodeSignalLaw&, const NodeSignalLaw&) = default;
};

NodeSignalLaw node_signal_law(const CompiledNode& node) noexcept;

// The kernel of a node from its kind and laws.
NodeKernel node_kernel(const CompiledNode& node) noexcept;

// The smoother slot layout: three binary32 values, three binary64 values,
// or a scaled double-double slot of four binary64 values.
enum class SmootherLayout : std::uint8_t { Binary32 = 0, Binary64 = 1, ScaledDoubleDouble = 2 };

SmootherLayout smoother_layout(const PatchPrecision& precision) noexcept;

// One allocation of `count` elements of `element_bytes` each (none for 0).
std::expected<dsp::StorageSize, NodeStorageError> array_storage(std::uint64_t count,
                                                                std::uint64_t element_bytes) noexcept;

// What a node's storage is made of.
struct NodeStorageShape {
  dsp::StorageSize state{};
  std::uint64_t controls = 0;
  ValuePrecision parameters = ValuePrecision::Binary32;
  SmootherLayout smoothers = SmootherLayout::Binary32;
  std::uint64_t modulation_targets = 0;
  std::uint64_t modulation_expressions = 0;
  bool double_double = false;
};

struct NodeStorage {
  dsp::StorageSize state{};
  dsp::StorageSize controls{};
  dsp::StorageSize smoothers{};
  dsp::StorageSize modulation{};
  dsp::StorageSize total{};
};

// The lanes of a node's controls: n = the control count; the binary32
// controls always, the binary64 ones under a binary64 parameter law; one
// smoother record per control (binary32, binary64 or compensated, the
// lane item kinds 0, 1, 2); the pending words past the first 64 controls.
// Compensated smoothers over binary32 parameters are `InvalidShape`.
std::expected<LaneLayout, NodeStorageError> control_lanes(const NodeStorageShape& shape) noexcept;

// The node's storage: its state, its controls and smoothers (the sizes of
// `control_lanes`) and its modulation overlay.
std::expected<NodeStorage, NodeStorageError> node_storage_size(const NodeStorageShape& shape) noexcept;

struct NodePlan {
  NodeKernel kernel = NodeKernel::Utility;
  // For `Utility`: the family member.
  std::optional<UtilityKind> utility;
  NodeSignalLaw signal_law{};
  std::uint32_t control_count = 0;
  // The precision of the controls the voices read (the parameter law) and
  // of the authored values the node stores (the target law). Binary64
  // controls over binary32 authored values widen them.
  ValuePrecision control_precision = ValuePrecision::Binary32;
  ValuePrecision authored_precision = ValuePrecision::Binary32;
  SmootherLayout smoothers = SmootherLayout::Binary32;
  // The phase source law and the FM arithmetic the node was planned with.
  PhaseSourceLaw source_law = PhaseSourceLaw::LegacyPoint;
  NumericPrecision fm_numerics = NumericPrecision::Original;
  // For `comb_resonator`: its delay layout at the internal rate.
  std::optional<CombLayout> comb_layout;
  // For `granular`: the window its birth bound table holds, when it gets one.
  std::optional<sample::GrainWindow> birth_window;
  NodeStorage storage{};
};

namespace parameter_storage {
// How a node's authored values would not fit the layout planned for them:
// stored in another precision than the plan's authored precision, or more
// or fewer of them than the plan's control count.
enum class LayoutMismatch : std::uint8_t { Precision, Count };
std::optional<LayoutMismatch> layout_mismatch(const NodePlan& plan, const ParameterValues& source) noexcept;

// A node's authored values copied into a new storage under the planned
// layout. A precision mismatch ("authored parameter domain must match
// planned layout") or a count mismatch ("authored parameter layout must
// match its source") is a broken invariant: the planner and the compiler
// refuse such a node. Allocates (the preparing thread).
ParameterValues copy_planned(const NodePlan& plan, const ParameterValues& source);
// The same checks, the values widened into `target` (exactly the plan's
// count of them): the voice builder's scratch. Allocates nothing.
void copy_planned(const NodePlan& plan, const ParameterValues& source, std::span<double> target);
}  // namespace parameter_storage

std::expected<NodePlan, NodeStorageError> compile_node_plan(const CompiledPatch& program, std::size_t node,
                                                            double internal_rate) noexcept;

}  // namespace synth
