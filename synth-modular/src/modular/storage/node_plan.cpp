/*
 * Decides which kernel runs a node, which numeric law its signals follow and how much storage a
 * voice needs for it. compile_node_plan leads: it picks kernel and law, rejects shapes and states
 * that are not supported, then gathers the counts in a NodeStorageShape, which node_storage_size
 * turns into bytes and blocks. Unsupported shapes and overflowing array sizes come back as errors.
 * The parameter_storage functions copy authored values only when their precision and count match
 * the plan.
 */
#include "synth/modular/storage/node_plan.hpp"

#include <array>

#include "base/invariant.hpp"
#include "synth/modular/program/parameter_catalog.hpp"
#include "synth/modular/storage/construction.hpp"

namespace synth {

namespace {

using dsp::StorageSize;

// Groups node types by the setting that decides whether wide signals are handled natively. Always
// needs nothing beyond wide signals, Other is never native, and the rest depend on the oscillator
// variant or the numerics of their family.
enum class LawClass : std::uint8_t { Always, Oscillator, Fm, Filter, Function, Other };

LawClass law_class(NodeType type) noexcept {
  switch (type) {
    case NodeType::Performance:
    case NodeType::Mixer:
    case NodeType::Math:
    case NodeType::Constant:
    case NodeType::Output:
    case NodeType::Vca:
    case NodeType::Slew:
    case NodeType::SampleHold:
    case NodeType::SampleHoldBank:
    case NodeType::SequentialSwitch:
    case NodeType::UnitDelay: return LawClass::Always;
    case NodeType::Oscillator: return LawClass::Oscillator;
    case NodeType::FmOperator: return LawClass::Fm;
    case NodeType::StateVariableFilter:
    case NodeType::LadderFilter: return LawClass::Filter;
    case NodeType::FunctionGenerator: return LawClass::Function;
    // A type not named above counts as Other and so is never native, even with wide signals.
    default: return LawClass::Other;
  }
}

bool is_binary64(NumericPrecision p) noexcept { return p == NumericPrecision::Binary64; }

bool in_range(std::uint32_t value, std::uint32_t lo, std::uint32_t hi) noexcept { return value >= lo && value <= hi; }

// The node's kind fits its kernel's shape (counts within range, bound
// assets, a valid comb layout).
bool shape_is_valid(const CompiledPatch& program, const CompiledNode& node, double rate,
                    std::optional<CombLayout>& comb) noexcept {
  const NodeKind& kind = node.kind;
  switch (kind.type) {
    case NodeType::CombResonator: {
      // The layout depends on the rate as well as on the lowest frequency, so the same node can be
      // valid at one rate and rejected at another.
      auto layout = CombLayout::create(rate, kind.minimum_frequency_hz);
      if (!layout) return false;
      comb = *layout;
      return true;
    }
    case NodeType::Unison: return in_range(kind.count, 1, 16);
    case NodeType::Additive: return in_range(kind.count, 1, 64);
    // Asset indices must be below the asset count: with 2 wavetables, banks 0 and 1 pass and 2 is
    // rejected. With no assets every index fails.
    case NodeType::Wavetable: return node.wavetable_bank < program.assets.wavetables;
    case NodeType::FunctionGenerator: return in_range(kind.count, 1, 64);
    case NodeType::SpectralMorph: return in_range(kind.count, 1, 64) && node.spectrum < program.assets.spectra;
    case NodeType::SamplePlayer: return node.sample < program.assets.samples;
    case NodeType::Granular:
      // When the node has its own granular record, the grains and the sample come from there, and
      // kind.count and node.sample are ignored. compile_node_plan makes the same choice for the
      // grain count, and the two must agree or the size would rest on an unchecked count.
      if (node.granular) return in_range(node.granular->grains, 1, 64) && node.granular->sample < program.assets.samples;
      return in_range(kind.count, 1, 64) && node.sample < program.assets.samples;
    case NodeType::SampleHoldBank:
    case NodeType::TriggerDelay: return in_range(kind.count, 1, 32);
    case NodeType::SequentialSwitch: return in_range(kind.count, 1, 16);
    case NodeType::ControlSequencer: return in_range(kind.count, 1, 32);
    default: return true;
  }
}

// Every kernel has its node state; a wide value state exists for the
// kinds whose family is built.
bool state_is_built(NodeKernel kernel, NodeType type) noexcept {
  // The kernel's number must lie below the kernel count before anything else is asked; after that
  // only WideValue depends on the node type.
  if (static_cast<std::uint8_t>(kernel) >= kNodeKernelCount) return false;
  return kernel != NodeKernel::WideValue || wide_value::family_is_built(type);
}

// The heap blocks a kernel's state takes when the voice is built: the boxed
// states, the unison bank's voice records and the source nodes' plans.
StorageSize state_heap(const CompiledNode& node, NodeKernel kernel) noexcept {
  // Every phase source except LegacyPoint needs a plan and a halfband decimator for the FM
  // kernels, hence two blocks; LegacyPoint needs neither.
  const bool planned = node.laws.phase_source != PhaseSourceLaw::LegacyPoint;
  const std::uint64_t decimator = sizeof(HalfbandDecimator);
  switch (kernel) {
    case NodeKernel::FmSource:
      return planned ? StorageSize{sizeof(FmPlanBlock) + decimator, 2} : StorageSize{};
    case NodeKernel::NativeFm:
      return planned ? StorageSize{sizeof(ReconstructedPhasePlan) + decimator, 2} : StorageSize{};
    case NodeKernel::Wavetable:
      // Narrower than the test for the FM kernels: a wavetable takes blocks only under Moment20,
      // and any other phase source costs it nothing here.
      return node.laws.phase_source == PhaseSourceLaw::Moment20
                 ? StorageSize{sizeof(WavetableMomentBlock) + decimator, 2}
                 : StorageSize{};
    case NodeKernel::Partials:
    // All partials share one array, so 16 partials take 16 records but still only one block.
    case NodeKernel::SpectralMorph: return StorageSize{node.kind.count * sizeof(PartialRecord), 1};
    case NodeKernel::SyncOscillator: return {sizeof(SyncOscillatorNodeState), 1};
    case NodeKernel::MultiWave: return {sizeof(MultiWaveNodeState), 1};
    case NodeKernel::ColoredNoise: return {sizeof(NoiseNode), 1};
    case NodeKernel::FunctionGenerator: return {sizeof(FunctionGeneratorState), 1};
    case NodeKernel::NativeFunction: return {sizeof(NativeFunctionState), 1};
    case NodeKernel::StateVariable:
    case NodeKernel::NativeStateVariable: return {sizeof(StateVariableNodeState), 1};
    case NodeKernel::Ladder:
    case NodeKernel::NativeLadder: return {sizeof(LadderNodeState), 1};
    case NodeKernel::FilterBank: return {sizeof(FilterBankNodeState), 1};
    case NodeKernel::Unison: return {static_cast<std::uint64_t>(node.kind.count) * sizeof(UnisonVoice), 1};
    case NodeKernel::SampleHoldBank: return {sizeof(SampleHoldBankNode), 1};
    case NodeKernel::TriggerDelay: return {sizeof(TriggerDelayNode), 1};
    case NodeKernel::ControlSequencer: return {sizeof(ControlSequencerState), 1};
    case NodeKernel::SamplePlayer: return {sizeof(SamplePlayerNode), 1};
    case NodeKernel::WideValue:
      // Among the wide value nodes only the hold bank takes a block of its own; the others add no
      // heap storage.
      return node.kind.type == NodeType::SampleHoldBank ? StorageSize{sizeof(WideHoldBankNode), 1} : StorageSize{};
    default: return StorageSize{};
  }
}

// A granular node's controls as the voices are built with them.
std::array<float, granular_node::kControls> construction_controls(const CompiledPatch& program, std::size_t index,
                                                                  double rate) noexcept {
  // The rate is narrowed to binary32 before the control law sees it. control_value aborts on a
  // control outside the catalogue, so a granular node must have at least kControls parameters.
  const StorageConstruction construction(program, static_cast<float>(rate));
  std::array<float, granular_node::kControls> controls{};
  for (std::size_t c = 0; c < controls.size(); ++c) controls[c] = construction.control_value(index, c);
  return controls;
}

}  // namespace

// An empty array costs neither bytes nor a block. Otherwise the array is one block, and a product
// beyond 64 bits is reported instead of wrapping: 3 elements of 8 bytes give 24 bytes and 1 block.
std::expected<StorageSize, NodeStorageError> array_storage(std::uint64_t count, std::uint64_t element_bytes) noexcept {
  if (count == 0) return StorageSize{};
  std::uint64_t bytes = 0;
  if (__builtin_mul_overflow(count, element_bytes, &bytes)) return std::unexpected(NodeStorageError::CapacityOverflow);
  return StorageSize{bytes, 1};
}

std::string_view debug_text(ValuePrecision precision) noexcept {
  return precision == ValuePrecision::Binary64 ? "Binary64" : "Binary32";
}

NodeSignalLaw node_signal_law(const CompiledNode& node) noexcept {
  NodeSignalLaw law;
  law.marked_wide = node.wide_signals;
  law.signal_precision = node.wide_signals ? ValuePrecision::Binary64 : ValuePrecision::Binary32;
  bool native = false;
  switch (law_class(node.kind.type)) {
    case LawClass::Always: native = true; break;
    // Variants 0 and 1 are not native, 2 and up are.
    case LawClass::Oscillator: native = node.laws.oscillator_variant >= 2; break;
    case LawClass::Fm: native = is_binary64(node.laws.fm_numerics); break;
    case LawClass::Filter: native = is_binary64(node.laws.filter_numerics); break;
    case LawClass::Function: native = is_binary64(node.laws.function_numerics); break;
    case LawClass::Other: native = false; break;
  }
  // Wide signals are a condition for every class: a filter with binary64 numerics but binary32
  // signals is still not native.
  native = native && node.wide_signals;
  law.native = native;
  law.native_again = native;
  // 0 when the node is not native; otherwise the numeric value of the signal precision.
  law.native_precision = native ? static_cast<std::uint8_t>(law.signal_precision) : 0;
  if (node.kind.type == NodeType::Oscillator) {
    // Set for variant 3 alone, and independent of whether the node turned out native.
    law.oscillator_marker = node.laws.oscillator_variant == 3 ? 1 : 0;
  }
  return law;
}

// The type picks the kernel, and for some types a second setting picks between two. FM operators,
// the state-variable and ladder filters and function generators follow their numerics, even
// without wide signals. Sample holds, hold banks, sequential switches and unit delays follow the
// signal width and share the WideValue kernel when wide.
NodeKernel node_kernel(const CompiledNode& node) noexcept {
  const bool wide = node.wide_signals;
  switch (node.kind.type) {
    case NodeType::Oscillator: return NodeKernel::Oscillator;
    case NodeType::SyncOscillator: return NodeKernel::SyncOscillator;
    case NodeType::MultiWaveOscillator: return NodeKernel::MultiWave;
    case NodeType::Wavefolder: return NodeKernel::Wavefolder;
    case NodeType::CombResonator: return NodeKernel::Comb;
    case NodeType::Unison: return NodeKernel::Unison;
    case NodeType::FmOperator: return is_binary64(node.laws.fm_numerics) ? NodeKernel::NativeFm : NodeKernel::FmSource;
    case NodeType::Additive: return NodeKernel::Partials;
    case NodeType::Wavetable: return NodeKernel::Wavetable;
    case NodeType::Lfo: return NodeKernel::Lfo;
    case NodeType::Envelope: return NodeKernel::Envelope;
    case NodeType::Filter: return NodeKernel::Filter;
    case NodeType::StateVariableFilter:
      return is_binary64(node.laws.filter_numerics) ? NodeKernel::NativeStateVariable : NodeKernel::StateVariable;
    case NodeType::LadderFilter:
      return is_binary64(node.laws.filter_numerics) ? NodeKernel::NativeLadder : NodeKernel::Ladder;
    case NodeType::FilterBank: return NodeKernel::FilterBank;
    case NodeType::Noise: return NodeKernel::Noise;
    case NodeType::ColoredNoise:
    case NodeType::PhysicalNoise: return NodeKernel::ColoredNoise;
    case NodeType::SampleHold: return wide ? NodeKernel::WideValue : NodeKernel::SampleHold;
    case NodeType::SampleHoldBank: return wide ? NodeKernel::WideValue : NodeKernel::SampleHoldBank;
    case NodeType::TriggerDelay: return NodeKernel::TriggerDelay;
    case NodeType::Slew: return NodeKernel::Slew;
    case NodeType::StepSequencer: return NodeKernel::StepSequencer;
    case NodeType::MusicalClock: return NodeKernel::MusicalClock;
    case NodeType::SequentialSwitch: return wide ? NodeKernel::WideValue : NodeKernel::SequentialSwitch;
    case NodeType::ControlSequencer: return NodeKernel::ControlSequencer;
    case NodeType::UnitDelay: return wide ? NodeKernel::WideValue : NodeKernel::UnitDelay;
    case NodeType::ContourEnvelope: return NodeKernel::Contour;
    case NodeType::FunctionGenerator:
      return is_binary64(node.laws.function_numerics) ? NodeKernel::NativeFunction : NodeKernel::FunctionGenerator;
    case NodeType::SpectralMorph: return NodeKernel::SpectralMorph;
    case NodeType::SamplePlayer: return NodeKernel::SamplePlayer;
    case NodeType::Granular: return NodeKernel::Granular;
    case NodeType::Performance:
    case NodeType::Mixer:
    case NodeType::Vca:
    case NodeType::Math:
    case NodeType::Constant:
    case NodeType::Output: return NodeKernel::Utility;
  }
  // Reached only for a value that matches no case. The switch has no default, so compilers can
  // warn when a new node type is left out of it.
  return NodeKernel::Utility;
}

SmootherLayout smoother_layout(const PatchPrecision& precision) noexcept {
  // The control precision matters only with binary64 parameters: Precise control over binary32
  // parameters still gives binary32 smoothers.
  if (precision.parameters != ValuePrecision::Binary64) return SmootherLayout::Binary32;
  return precision.control == ControlPrecision::Precise ? SmootherLayout::ScaledDoubleDouble : SmootherLayout::Binary64;
}

std::expected<LaneLayout, NodeStorageError> control_lanes(const NodeStorageShape& shape) noexcept {
  const LanePrecision precision =
      shape.parameters == ValuePrecision::Binary64 ? LanePrecision::Binary64 : LanePrecision::Binary32;
  // Binary64 smoothers are records with an item; compensated ones are wide.
  const bool item = shape.smoothers != SmootherLayout::Binary32;
  const bool compensated = shape.smoothers == SmootherLayout::ScaledDoubleDouble;
  // The fourth argument asks for binary32 values in binary64 layouts too, because the kernels read
  // those.
  const auto layout = LaneLayout::counted(shape.controls, item, precision, true, compensated);
  // There are two levels to unwrap: the outer one fails on overflow, the inner one is empty when
  // the combination has no layout.
  if (!layout) return std::unexpected(NodeStorageError::CapacityOverflow);
  // Compensated smoothers over binary32 parameters: no such layout.
  if (!*layout) return std::unexpected(NodeStorageError::InvalidShape);
  return **layout;
}

// Sizes state, controls, smoothers and modulation separately and then as a total. The addition of
// each group is checked, so a huge count ends in an error and not in a small wrapped size.
std::expected<NodeStorage, NodeStorageError> node_storage_size(const NodeStorageShape& shape) noexcept {
  NodeStorage out;
  out.state = shape.state;
  const bool wide = shape.parameters == ValuePrecision::Binary64;

  // The controls are lanes: the binary32 values the kernels read (and
  // their binary64 source under a binary64 parameter law), one smoother
  // record each, and the pending words beyond the first 64 controls.
  const auto lanes = control_lanes(shape);
  if (!lanes) return std::unexpected(lanes.error());
  // The layout has a binary64 size even for binary32 parameters, so it may be counted only when
  // the parameters are wide.
  const StorageSize binary64_values = wide ? LaneLayout::array(lanes->binary64_bytes) : StorageSize{};
  auto controls = LaneLayout::array(lanes->binary32_bytes).checked_add(binary64_values);
  auto smoothing = LaneLayout::array(lanes->item_bytes).checked_add(LaneLayout::array(lanes->word_bytes));
  if (!controls || !smoothing) return std::unexpected(NodeStorageError::CapacityOverflow);
  out.controls = *controls;
  out.smoothers = *smoothing;

  // Overlay: binary32 bases (and binary64 ones), one bound pair per target,
  // and an expression table when expressions feed several targets.
  const std::uint64_t t = shape.modulation_targets;
  // With at least as many expressions as targets no table is needed. 4 targets fed by 2
  // expressions get a table of 2 entries; 4 targets and 4 expressions get none.
  const std::uint64_t e = shape.modulation_expressions < t ? shape.modulation_expressions : 0;
  auto bases = array_storage(t, 4);
  auto wide_bases = wide ? array_storage(t, 8) : std::expected<StorageSize, NodeStorageError>(StorageSize{});
  auto bounds = array_storage(t, 8);
  // An entry is 16 bytes when the modulation uses double-double values and 8 bytes otherwise.
  auto table = array_storage(e, shape.double_double ? 16 : 8);
  if (!bases || !wide_bases || !bounds || !table) return std::unexpected(NodeStorageError::CapacityOverflow);
  auto modulation = StorageSize::checked_total4(*bases, *wide_bases, *bounds, *table);
  if (!modulation) return std::unexpected(modulation.error());
  out.modulation = *modulation;

  // The lanes' four arrays are the controls and the smoothers together.
  const std::optional<StorageSize> lane_total = LaneLayout::storage(*lanes);
  if (!lane_total) return std::unexpected(NodeStorageError::CapacityOverflow);
  // Adds the lane total instead of out.controls and out.smoothers, which cover the same arrays;
  // adding both would count them twice. The fourth term is empty.
  auto total = StorageSize::checked_total4(out.state, *lane_total, out.modulation, {});
  if (!total) return std::unexpected(total.error());
  out.total = *total;
  return out;
}

// Builds the whole plan for one node or returns the first error met. The order matters: the kernel
// is needed for the state checks, and shape_is_valid fills the comb layout that the state size is
// taken from.
std::expected<NodePlan, NodeStorageError> compile_node_plan(const CompiledPatch& program, std::size_t index,
                                                            double internal_rate) noexcept {
  // An index past the last node is reported as an invalid shape, not as an abort.
  if (index >= program.nodes.size()) return std::unexpected(NodeStorageError::InvalidShape);
  const CompiledNode& node = program.nodes[index];
  NodePlan plan;
  plan.kernel = node_kernel(node);
  plan.utility = utility_node::kind_of(node.kind.type);
  plan.signal_law = node_signal_law(node);
  plan.source_law = node.laws.phase_source;
  plan.fm_numerics = node.laws.fm_numerics;
  if (!shape_is_valid(program, node, internal_rate, plan.comb_layout)) {
    return std::unexpected(NodeStorageError::InvalidShape);
  }
  if (!state_is_built(plan.kernel, node.kind.type)) return std::unexpected(NodeStorageError::InvalidShape);
  // Phase "legacy_f32" with tuning "binary64" has no oscillator variant.
  if (node.kind.type == NodeType::Oscillator && node.laws.oscillator_variant > 3) {
    return std::unexpected(NodeStorageError::InvalidShape);
  }

  // Counted from the catalogue of the node's kind, not from the values it stores. layout_mismatch
  // is where a stored set of another size shows up.
  plan.control_count = static_cast<std::uint32_t>(parameter_descriptors(node.kind).size());
  plan.control_precision = program.precision.parameters;
  // Kept apart from the control precision: this one describes the authored values and is what a
  // source is compared with before copying.
  plan.authored_precision = program.precision.targets;
  plan.smoothers = smoother_layout(program.precision);

  NodeStorageShape shape;
  // The history and the boxed node state.
  if (plan.comb_layout) shape.state = StorageSize{plan.comb_layout->bytes + sizeof(CombResonatorNode), 2};
  else shape.state = state_heap(node, plan.kernel);
  // Replaces the empty size that state_heap gave for this kernel.
  if (plan.kernel == NodeKernel::Granular) {
    // Same preference as in shape_is_valid, which has already limited this count to 1 to 64.
    const std::uint32_t grains = node.granular ? node.granular->grains : node.kind.count;
    const auto controls = construction_controls(program, index, internal_rate);
    // The window is planned from the values the controls have at construction, with rate, macros
    // and control law applied, and not from the raw authored ones.
    plan.birth_window = GranularNode::plan_birth_window(internal_rate, grains, controls);
    // A birth bound table is borrowed from the shared resources and costs
    // the voice nothing.
    shape.state = granular_node::state_storage(grains);
  }
  shape.controls = plan.control_count;
  shape.parameters = program.precision.parameters;
  shape.smoothers = plan.smoothers;
  // Targets and expressions are counted separately because one expression can feed several
  // targets, which decides whether an expression table is needed.
  shape.modulation_targets = node.modulation.target_count();
  shape.modulation_expressions = node.modulation.expressions.size();
  shape.double_double = node.modulation.double_double;
  auto storage = node_storage_size(shape);
  if (!storage) return std::unexpected(storage.error());
  plan.storage = *storage;
  return plan;
}

std::optional<parameter_storage::LayoutMismatch> parameter_storage::layout_mismatch(
    const NodePlan& plan, const ParameterValues& source) noexcept {
  // Precision is compared first, so a source that differs in both respects is reported as
  // Precision. nullopt means the source fits.
  if (plan.authored_precision != source.precision()) return LayoutMismatch::Precision;
  if (plan.control_count != source.size()) return LayoutMismatch::Count;
  return std::nullopt;
}

namespace {

// Turns a mismatch into an invariant failure, so the copy functions below go on only with a source
// that fits the plan.
void check_planned(const NodePlan& plan, const ParameterValues& source) {
  const auto mismatch = parameter_storage::layout_mismatch(plan, source);
  if (mismatch == parameter_storage::LayoutMismatch::Precision) {
    base::invariant_failure("authored parameter domain must match planned layout");
  }
  if (mismatch == parameter_storage::LayoutMismatch::Count) {
    base::invariant_failure("authored parameter layout must match its source");
  }
}

}  // namespace

// The copy keeps the source's own precision, whereas the overload below writes binary64 numbers
// into storage the caller provides.
ParameterValues parameter_storage::copy_planned(const NodePlan& plan, const ParameterValues& source) {
  check_planned(plan, source);
  ParameterValues copy = source;
  return copy;
}

void parameter_storage::copy_planned(const NodePlan& plan, const ParameterValues& source, std::span<double> target) {
  check_planned(plan, source);
  // The loop runs over the target and reads the source at the same index, so a longer target would
  // read past the source and a shorter one would drop values.
  if (target.size() != source.size()) base::invariant_failure("authored parameter layout must match its source");
  // get_f64 is used whatever the authored precision is, so the target receives doubles in either
  // case.
  for (std::size_t i = 0; i < target.size(); ++i) target[i] = source.get_f64(i);
}

}  // namespace synth
