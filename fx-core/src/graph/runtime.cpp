/*
 * Turns a prepared effect graph into one that can play, runs audio through it, and hands live
 * state from an old graph to its successor. The build helpers pair document nodes with their
 * prepared records, and construct gathers the results. During playback process cuts the buffers
 * into runs, and process_run walks order_, where a node reads its sources' stored frames from
 * outputs_, works in place on its own stretch and leaves the result there for later nodes. Control
 * calls find a slot by node id and role and move its smoother's target. For a handover,
 * swap_matching_state pairs nodes by position and marks them, then transfer_state_from pairs the
 * rest by id and clears the marks.
 */
#include "fx/graph/runtime.hpp"

#include <array>
#include <bit>
#include <cmath>
#include <utility>

#include "base/invariant.hpp"
#include "base/num.hpp"
#include "fx/graph/setup.hpp"
#include "fx/parameters.hpp"

namespace fx {
namespace {

constexpr double kLimit = 1000000.0;

// NaN and both infinities become 0, not the limit, while finite values are clamped: -3000000 gives
// -1000000. Clamping comes before the cast because converting a double outside float's range is
// undefined.
float sanitised(double v) noexcept {
  if (!std::isfinite(v)) return 0.0f;
  return static_cast<float>(base::fclamp(v, -kLimit, kLimit));
}
StereoFrame sanitised(StereoFrame f) noexcept { return {sanitised(f.left), sanitised(f.right)}; }
// Both +0 and -0 count as zero here. The running counts in the compensation lines rest on this
// test giving the same answer when a frame enters a ring and when it leaves.
bool nonzero(StereoFrame f) noexcept { return f.left != 0.0f || f.right != 0.0f; }

// The role is the low byte of the identity, so 0x1203 has role 0x03. Descriptors that differ just
// in higher bits share a role, and find_in then returns the first of them.
std::uint8_t role_of(const ParameterDescriptor& d) noexcept { return static_cast<std::uint8_t>(d.identity() & 0xff); }

template <typename T>
TransferShape block_shape(std::uint8_t code, float rate) noexcept {
  // Size and alignment stand for the shape of a processor that is one fixed block.
  // node_transfer_shape and processor_shape both come through here with the same codes, so a
  // recorded shape and a derived one can compare equal.
  TransferShape shape;
  shape.code = code;
  shape.sample_rate = rate;
  shape.lengths[0] = sizeof(T);
  shape.lengths[1] = alignof(T);
  return shape;
}

// The shape derived from what the processor holds, for the kinds whose
// recorded shape is checked before a transfer.
std::optional<TransferShape> processor_shape(const EffectNodeState& node) noexcept {
  const NodeProcessor& p = node.processor;
  TransferShape shape;
  switch (node.kind.tag) {
    case EffectKind::stereo_width:
      // An empty result makes shape_is_valid fail, so a node whose processor is not of the type
      // its kind calls for takes no part in a transfer.
      if (!p.stereo_image()) return std::nullopt;
      return block_shape<StereoImageNode>(1, node.sample_rate);
    case EffectKind::linked_bus_dynamics:
      if (!p.linked_bus_dynamics()) return std::nullopt;
      return block_shape<LinkedBusDynamics>(2, node.sample_rate);
    case EffectKind::compressor:
      if (!p.compressor()) return std::nullopt;
      return block_shape<CompressorNode>(3, node.sample_rate);
    case EffectKind::soft_clipper: {
      const SoftClipperNode* clipper = p.soft_clipper();
      if (!clipper) return std::nullopt;
      // The curve is not part of the shape, as the block has one size whatever the curve, so each
      // channel is checked against the kind here.
      for (const auto& c : clipper->channels()) {
        if (c.curve != node.kind.curve()) return std::nullopt;
      }
      return block_shape<SoftClipperNode>(5, node.sample_rate);
    }
    case EffectKind::chorus:
      // The shape has room for one line length that speaks for both channels, so unequal channels
      // have no valid shape.
      if (!p.chorus() || p.chorus()->right().line_frames() != p.chorus()->line_frames()) return std::nullopt;
      shape.code = 6;
      shape.sample_rate = node.sample_rate;
      shape.lengths[0] = p.chorus()->line_frames();
      return shape;
    case EffectKind::phaser:
      if (!p.phaser() || p.phaser()->left().stages() != node.kind.stages() ||
          p.phaser()->right().stages() != node.kind.stages()) {
        return std::nullopt;
      }
      shape.code = 7;
      shape.sample_rate = node.sample_rate;
      shape.lengths[0] = node.kind.stages();
      return shape;
    default:
      return std::nullopt;
  }
}

// The processor must hold the type the kind calls for before anything else is looked at. Kinds
// numbered 5 or lower pass on that alone; studio kinds ask the processor for its shape and the
// others use processor_shape. A shape that cannot be derived counts as invalid.
bool shape_is_valid(const EffectNodeState& node) noexcept {
  const NodeTag tag = node_tag(node.kind);
  if (node.processor.tag() != tag) return false;
  const auto n = node.kind.number();
  if (n <= 5) return true;
  if (tag == NodeTag::studio) {
    const StudioProcessor* studio = node.processor.studio();
    if (!studio) return false;
    const auto shape = studio->transfer_shape(node.kind);
    return shape && *shape == node.shape;
  }
  const auto shape = processor_shape(node);
  return shape && *shape == node.shape;
}

// Compares what defines a parameter, not where it stands: the document value and the smoother are
// left out, so an edited value does not block a transfer. exchange_node_state makes the edited
// value the new target instead.
bool same_slot(const EffectParameterSlot& a, const EffectParameterSlot& b) noexcept {
  const ParameterDescriptor& x = a.descriptor;
  const ParameterDescriptor& y = b.descriptor;
  return x.key == y.key && x.label == y.label && x.unit == y.unit && bitwise_equal(x.min, y.min) &&
         bitwise_equal(x.max, y.max) && bitwise_equal(x.default_value, y.default_value) &&
         bitwise_equal(x.smoothing_ms, y.smoothing_ms) && x.integer == y.integer &&
         bitwise_equal(a.smoothing_ms, b.smoothing_ms);
}

// The first node of `nodes` with the id whose kind can take the state.
template <typename Nodes>
auto* partner(Nodes& nodes, const EffectNodeState& p) noexcept {
  for (auto& q : nodes) {
    if (q.id == p.id && EffectNodeKind::state_compatible(p.kind, q.kind)) return &q;
  }
  // The cast gives the null result the same pointer type as &q, const or not, which the deduced
  // return type needs.
  return static_cast<decltype(&nodes[0])>(nullptr);
}

// Exchanges the processor, the compensation lines fed by the same source
// with the same length, and the smoothers of equal keys; the new node's
// smoothers then head for its document values.
void exchange_node_state(EffectNodeState& p, EffectNodeState& q) noexcept {
  // The smoothers on both sides are about to be replaced, and process_frames receives this mark
  // together with the slots, so it may no longer say they are untouched.
  p.slots_untouched = false;
  q.slots_untouched = false;
  // The recorded shapes are not exchanged with the processors. Both callers therefore compare them
  // first; otherwise a node would carry a shape that belongs to the other processor.
  std::swap(p.processor, q.processor);
  // Remembers which of q's lines have been taken. With two inputs from source 4, both delayed by
  // 64, the first takes k = 0 and the second k = 1; without the mark the second would take k = 0
  // again and receive the ring p had just given away.
  std::array<bool, kMaxEffectConnections> used{};
  for (CompensationDelayLine& line : p.compensation) {
    if (!line.ring) continue;
    for (std::size_t k = 0; k < q.compensation.size() && k < used.size(); ++k) {
      CompensationDelayLine& theirs = q.compensation[k];
      if (used[k] || !theirs.ring || theirs.source_tag != line.source_tag || theirs.length != line.length) continue;
      // The whole line is exchanged, so ring, position and nonzero count stay together and remain
      // true of each other.
      std::swap(line, theirs);
      used[k] = true;
      break;
    }
  }
  for (EffectParameterSlot& s : p.parameters) {
    for (EffectParameterSlot& t : q.parameters) {
      if (t.descriptor.key != s.descriptor.key) continue;
      std::swap(s.smoother, t.smoother);
      // The smoother now holds the old graph's progress. If it stood at 0.5 and the new document
      // says 0.8, it moves on from 0.5 towards 0.8 instead of jumping. A document value that is
      // not finite leaves the old target in place.
      if (std::isfinite(s.document_value)) s.smoother.set_target(s.document_value);
      break;
    }
  }
}

} // namespace

// Works from the layout alone, before a processor exists. Codes and lengths have to agree with
// what processor_shape reads back from the finished processor, or a freshly built node would fail
// shape_is_valid.
TransferShape node_transfer_shape(const NodeStateLayout& layout) {
  const float rate = layout.sample_rate;
  TransferShape shape;
  shape.sample_rate = rate;
  switch (layout.tag) {
    // These three share the default code and lengths, so their shapes are equal at equal rates and
    // the kinds must be compared as well.
    case NodeTag::input:
    case NodeTag::gain:
    case NodeTag::mixer: return shape;
    case NodeTag::stereo_width: return block_shape<StereoImageNode>(1, rate);
    case NodeTag::linked_bus_dynamics: return block_shape<LinkedBusDynamics>(2, rate);
    case NodeTag::compressor: return block_shape<CompressorNode>(3, rate);
    case NodeTag::equalizer: return block_shape<EqualizerNode>(4, rate);
    case NodeTag::soft_clipper: return block_shape<SoftClipperNode>(5, rate);
    case NodeTag::chorus:
      shape.code = 6;
      shape.lengths[0] = layout.history_frames;
      return shape;
    case NodeTag::phaser:
      shape.code = 7;
      shape.lengths[0] = layout.stages;
      return shape;
    case NodeTag::echo:
      shape.code = 8;
      shape.lengths[0] = layout.history_frames;
      return shape;
    case NodeTag::reverb:
      shape.code = 9;
      shape.lengths = {layout.plate.predelay, layout.plate.tank_lines[0], layout.plate.tank_lines[3],
                       layout.plate.output_allpasses[3]};
      return shape;
    // No allocated lengths are known yet, so an empty set is passed. build_runtime_nodes replaces
    // this shape with the one the constructed processor reports.
    case NodeTag::studio: {
      const auto studio = studio_transfer_shape(layout.studio.variant, layout.studio.payload, layout.kind, rate, {});
      if (!studio) base::invariant_failure("studio kind and variant disagree");
      return *studio;
    }
  }
  return shape;
}

namespace fx_graph {

std::vector<CompensationDelayLine> build_compensation_delays(std::span<const std::uint64_t> delays,
                                                             const EffectNode& node) {
  std::vector<CompensationDelayLine> lines;
  lines.reserve(delays.size());
  // Inputs without delay get an entry too, with no ring, so that line k belongs to input k in
  // gather_inputs.
  for (std::size_t i = 0; i < delays.size(); ++i) {
    CompensationDelayLine line;
    line.length = delays[i];
    // The tag is the source's document id, not its index. Ids let exchange_node_state match lines
    // between two graphs whose nodes stand at different positions.
    if (i < node.inputs.size()) line.source_tag = node.inputs[i].source;
    // make_unique value-initialises the frames, so a new line starts out with silence.
    if (line.length != 0) line.ring = std::make_unique<StereoFrame[]>(line.length);
    lines.push_back(std::move(line));
  }
  return lines;
}

std::vector<EffectNodeState> build_runtime_nodes(std::size_t node_count, const PreparedEffectGraph& prepared,
                                                 float sample_rate) {
  // The loop below indexes document nodes and prepared records with the same i, so both lists must
  // have exactly node_count entries.
  if (prepared.document == nullptr || prepared.nodes.size() != node_count ||
      prepared.document->nodes.size() != node_count) {
    base::invariant_failure("one validated layout per node");
  }
  std::vector<EffectNodeState> nodes;
  nodes.reserve(node_count);
  for (std::size_t i = 0; i < node_count; ++i) {
    const EffectNode& doc = prepared.document->nodes[i];
    const PreparedNode& record = prepared.nodes[i];
    std::vector<EffectParameterSlot> slots;
    // Start values are gathered in a fixed array and passed to the processor as a span. It holds
    // 64, so a node with 65 parameters trips the check that follows.
    std::array<double, 64> initial{};
    if (record.parameters.size() > initial.size()) base::invariant_failure("node parameter index out of range");
    if (!record.parameters.empty()) {
      slots.reserve(record.parameters.size());
      for (std::size_t k = 0; k < record.parameters.size(); ++k) {
        const RuntimeParameter& p = record.parameters[k];
        // The slot and the processor get the same starting value, so the two agree before the
        // first run.
        slots.push_back(EffectParameterSlot::make(p.value, p.smoothing_ms, p.descriptor, sample_rate));
        initial[k] = p.value;
      }
    }
    // The layout fixes sizes for one particular kind. Building another kind from it would give a
    // processor that does not fit its recorded shape.
    if (!(record.layout.kind == doc.kind)) {
      base::invariant_failure(
          "internal error: entered unreachable code: the borrowed document retains its validated processor layout");
    }
    const std::span<const double> values(initial.data(), record.parameters.size());
    EffectNodeState state{NodeProcessor::construct(doc.kind, record.layout, values),
                          node_transfer_shape(record.layout),
                          sample_rate,
                          doc.kind,
                          std::move(slots),
                          {},
                          doc.id};
    if (const StudioProcessor* studio = state.processor.studio()) {
      // A studio shape carries the lengths its processor allocated.
      const auto shape = studio->transfer_shape(doc.kind);
      if (!shape) base::invariant_failure("studio kind and variant disagree");
      state.shape = *shape;
    }
    // A node without compensation keeps an empty vector, which process_run tests before it looks
    // at the first line.
    if (!record.compensation.empty()) state.compensation = build_compensation_delays(record.compensation, doc);
    nodes.push_back(std::move(state));
  }
  return nodes;
}

// The outer list gets an entry for nodes without inputs too, because process_run looks it up by
// node index. Sources are indices here, unlike the ids in the document.
std::vector<std::vector<RuntimeConnection>> copy_input_lists(std::size_t node_count,
                                                             const std::vector<std::vector<CompiledInput>>& inputs) {
  if (inputs.size() != node_count) base::invariant_failure("one input list per node");
  std::vector<std::vector<RuntimeConnection>> lists;
  lists.reserve(node_count);
  for (const auto& list : inputs) {
    std::vector<RuntimeConnection> copy;
    if (!list.empty()) {
      copy.reserve(list.size());
      for (const CompiledInput& input : list) copy.push_back({input.source, input.gain});
    }
    lists.push_back(std::move(copy));
  }
  return lists;
}

// Just the length is checked here. Whether an entry names an existing node is tested by
// process_run when it uses it.
std::vector<std::uint64_t> copy_order(std::size_t node_count, const std::vector<std::size_t>& order) {
  if (order.size() != node_count) base::invariant_failure("one order entry per node");
  std::vector<std::uint64_t> copy;
  copy.reserve(node_count);
  for (const std::size_t n : order) copy.push_back(n);
  return copy;
}

} // namespace fx_graph

// An admission error that carries no detail gives an empty text. For a stale generation the
// caller's number comes first: source 3 against current 5 reads "generation 3 is stale; current is
// 5".
std::string display_text(const EffectControlError& error) {
  switch (error.kind) {
    case EffectControlErrorKind::Admission:
      return error.admission ? std::string(dsp::display_text(*error.admission)) : std::string();
    case EffectControlErrorKind::ForeignEngine: return "effect controls belong to a different engine";
    case EffectControlErrorKind::StaleGeneration:
      return "effect control source generation " + std::to_string(error.source_generation) + " is stale; current is " +
             std::to_string(error.current_generation);
    case EffectControlErrorKind::TopologyMismatch: return "effect controls require the same complete routing topology";
    case EffectControlErrorKind::AddressUnavailable: return "effect control address is unavailable";
    case EffectControlErrorKind::ValueOutOfDomain:
      return "effect control value is outside its portable physical domain";
    case EffectControlErrorKind::BatchSize: return "effect control batch must contain 1..=256 updates";
    case EffectControlErrorKind::DuplicateTarget: return "effect control batch contains a duplicate target";
    case EffectControlErrorKind::AlreadyCommitted: return "effect controls were already committed";
  }
  return {};
}

// Several names differ from the enumerators, such as WrongEngine for ForeignEngine and
// UnknownParameter for AddressUnavailable, so a search for the printed word may not lead to the
// enumerator. In StaleGeneration, expected is the caller's generation and actual the current one.
std::string debug_text(const EffectControlError& error) {
  switch (error.kind) {
    case EffectControlErrorKind::Admission:
      return "Resource(" + (error.admission ? dsp::debug_text(*error.admission) : std::string()) + ")";
    case EffectControlErrorKind::ForeignEngine: return "WrongEngine";
    case EffectControlErrorKind::StaleGeneration:
      return "StaleGeneration { expected: " + std::to_string(error.source_generation) +
             ", actual: " + std::to_string(error.current_generation) + " }";
    case EffectControlErrorKind::TopologyMismatch: return "InvalidTopology";
    case EffectControlErrorKind::AddressUnavailable: return "UnknownParameter";
    case EffectControlErrorKind::ValueOutOfDomain: return "InvalidValue";
    case EffectControlErrorKind::BatchSize: return "InvalidCount";
    case EffectControlErrorKind::DuplicateTarget: return "DuplicateParameter";
    case EffectControlErrorKind::AlreadyCommitted: return "AlreadyCommitted";
  }
  return {};
}

// The document behind prepared is borrowed and read here for nodes and schema version, so it must
// still be alive during this call.
EffectGraphRuntime EffectGraphRuntime::construct(const PreparedEffectGraph& prepared) {
  const std::size_t n = prepared.node_count;
  EffectGraphRuntime runtime;
  runtime.nodes_ = fx_graph::build_runtime_nodes(n, prepared, prepared.sample_rate);
  // Node i owns the frames from i * kFrameRun up to the next multiple. With a run of 32, node 3
  // would own frames 96 to 127. process_run and gather_inputs use the same arithmetic.
  runtime.outputs_.assign(n * kFrameRun, StereoFrame{});
  runtime.order_ = fx_graph::copy_order(n, prepared.compiled.order);
  runtime.inputs_ = fx_graph::copy_input_lists(n, prepared.compiled.inputs);
  runtime.output_ = prepared.compiled.output;
  runtime.history_bytes_ = prepared.history_bytes;
  runtime.graph_latency_ = prepared.total_latency;
  runtime.sample_rate_ = prepared.sample_rate;
  runtime.schema_version_ = prepared.document->schema_version;
  return runtime;
}

// Zero, negative and non-finite tempos are ignored without notice and the earlier tempo stays. A
// new one reaches the processors with the next run.
void EffectGraphRuntime::set_tempo(double bpm) noexcept {
  if (std::isfinite(bpm) && bpm > 0.0) tempo_bpm_ = bpm;
}

StereoFrame EffectGraphRuntime::process_block(float left, float right) noexcept {
  process_run(&left, &right, 1);
  return {left, right};
}

void EffectGraphRuntime::process(std::span<float> left, std::span<float> right) noexcept {
  // With spans of unequal length the shorter one decides, and the tail of the longer is left as it
  // was.
  const std::size_t n = left.size() < right.size() ? left.size() : right.size();
  for (std::size_t start = 0; start < n; start += kFrameRun) {
    // The last run takes the remainder: 70 frames at a run length of 32 go through as 32, 32 and
    // 6.
    const std::size_t count = n - start < kFrameRun ? n - start : kFrameRun;
    process_run(left.data() + start, right.data() + start, count);
  }
}

// Works in place: left and right are read at input nodes and overwritten after the last node has
// run. The order must put sources before their readers, since a node placed too early would read
// frames left from the previous run.
void EffectGraphRuntime::process_run(float* left, float* right, std::size_t count) noexcept {
  if (count == 0) return;
  // A longer run would spill from one node's stretch of outputs_ into the next.
  if (count > kFrameRun) base::invariant_failure_abort("effect frame run longer than the node buffers");
  for (const std::uint64_t n : order_) {
    if (n >= nodes_.size()) base::invariant_failure_abort("effect node index out of range");
    EffectNodeState& node = nodes_[n];
    StereoFrame* frames = outputs_.data() + n * kFrameRun;
    if (node.processor.tag() == NodeTag::input) {
      for (std::size_t i = 0; i < count; ++i) {
        frames[i] = {sanitised(static_cast<double>(left[i])), sanitised(static_cast<double>(right[i]))};
      }
    } else {
      const auto& connections = inputs_[n];
      // Sources are checked once per run here, so the direct copy and gather_inputs can index
      // outputs_ without testing every frame.
      for (const RuntimeConnection& c : connections) {
        if (c.source >= nodes_.size()) base::invariant_failure_abort("effect node index out of range");
      }
      const bool delayed = !node.compensation.empty() && node.compensation[0].ring;
      if (connections.size() == 1 && connections[0].gain == 1.0 && !delayed) {
        // A stored output is finite and within the limit, so 0 + x × 1 is x
        // again, except that −0 becomes +0, as adding +0 does.
        const StereoFrame* source = outputs_.data() + connections[0].source * kFrameRun;
        for (std::size_t i = 0; i < count; ++i) frames[i] = {source[i].left + 0.0f, source[i].right + 0.0f};
      } else {
        gather_inputs(n, frames, count);
      }
    }
    node.processor.process_frames(std::span<StereoFrame>(frames, count), node.parameters, node.slots_untouched,
                                  tempo_bpm_);
    for (std::size_t i = 0; i < count; ++i) {
      // Within the limit (which a NaN is not), a sample keeps its bits.
      const bool kept = std::fabs(frames[i].left) <= kSampleLimit && std::fabs(frames[i].right) <= kSampleLimit;
      if (!kept) frames[i] = sanitised(frames[i]);
    }
  }
  // Position of the last frame within each node's stretch. The early return for a count of zero
  // keeps the subtraction from wrapping.
  newest_ = count - 1;
  const StereoFrame* out = outputs_.data() + output_ * kFrameRun;
  for (std::size_t i = 0; i < count; ++i) {
    left[i] = out[i].left;
    right[i] = out[i].right;
  }
}

void EffectGraphRuntime::gather_inputs(std::uint64_t n, StereoFrame* frames, std::size_t count) noexcept {
  EffectNodeState& node = nodes_[n];
  const auto& connections = inputs_[n];
  // Frames run in the outer loop so that each ring takes exactly one step per frame. The caller
  // has already checked the sources.
  for (std::size_t i = 0; i < count; ++i) {
    // The sum is kept in double and narrowed once at the end, after clamping, so large parts that
    // cancel are not cut off on the way.
    double sum_l = 0.0;
    double sum_r = 0.0;
    for (std::size_t k = 0; k < connections.size(); ++k) {
      const RuntimeConnection& c = connections[k];
      StereoFrame f = outputs_[c.source * kFrameRun + i];
      if (k < node.compensation.size() && node.compensation[k].ring) {
        CompensationDelayLine& line = node.compensation[k];
        // Reading before writing gives a delay of exactly length frames. With length 3, a frame
        // stored at position 0 is read when the position has gone 1, 2 and back to 0, three frames
        // later.
        const StereoFrame r = line.ring[line.position];
        line.ring[line.position] = f;
        if (++line.position == line.length) line.position = 0;
        // Counts the frames in the ring that are not zero: plus one for an arriving frame, minus
        // one for a leaving one. is_silent can then judge a line without scanning it.
        if (nonzero(f)) ++line.nonzero;
        if (nonzero(r)) --line.nonzero;
        f = r;
      }
      sum_l += static_cast<double>(f.left) * c.gain;
      sum_r += static_cast<double>(f.right) * c.gain;
    }
    frames[i] = {sanitised(sum_l), sanitised(sum_r)};
  }
}

// Sound still travelling through a compensation line counts, even if every processor is at rest.
// Frames left in outputs_ are not considered.
bool EffectGraphRuntime::is_silent() const noexcept {
  for (const EffectNodeState& node : nodes_) {
    for (const CompensationDelayLine& line : node.compensation) {
      if (line.ring && line.nonzero != 0) return false;
    }
    if (!node.processor.is_silent(node.parameters)) return false;
  }
  return true;
}

const EffectNodeState* EffectGraphRuntime::find_node(std::uint32_t node_id) const noexcept {
  // Ids are searched in node order and the first match wins; an unknown id gives null.
  for (const EffectNodeState& node : nodes_) {
    if (node.id == node_id) return &node;
  }
  return nullptr;
}

EffectNodeState* EffectGraphRuntime::find_node(std::uint32_t node_id) noexcept {
  // Casting const away is allowed because this overload is called on a runtime that is itself not
  // const.
  return const_cast<EffectNodeState*>(std::as_const(*this).find_node(node_id));
}

const EffectParameterSlot* EffectGraphRuntime::find_in(const EffectNodeState& node, std::uint8_t role) noexcept {
  for (const EffectParameterSlot& slot : node.parameters) {
    if (role_of(slot.descriptor) == role) return &slot;
  }
  return nullptr;
}

const EffectParameterSlot* EffectGraphRuntime::find(std::uint32_t node_id, std::uint8_t role) const noexcept {
  const EffectNodeState* node = find_node(node_id);
  return node ? find_in(*node, role) : nullptr;
}

// Resolves the value against the slot's descriptor without changing the graph. An unknown node or
// role gives an empty result.
std::optional<double> EffectGraphRuntime::apply_control(std::uint32_t node_id, std::uint8_t role,
                                                        double value) const noexcept {
  const EffectParameterSlot* slot = find(node_id, role);
  if (!slot) return std::nullopt;
  return resolve_control_value(slot->descriptor, value);
}

// A non-finite value, an unknown node or a missing role gives false and changes nothing. Otherwise
// the result is true, also when the resolved value is not finite and the smoother keeps its
// target.
bool EffectGraphRuntime::set_control_target(std::uint32_t node_id, std::uint8_t role, double value) noexcept {
  if (!std::isfinite(value)) return false;
  EffectNodeState* node = find_node(node_id);
  // The slot belongs to a node this call may change.
  auto* slot = node ? const_cast<EffectParameterSlot*>(find_in(*node, role)) : nullptr;
  if (!slot) return false;
  const auto host = resolve_control_value(slot->descriptor, value);
  if (!host) base::invariant_failure_abort("finite target and host-bound descriptor");
  if (std::isfinite(*host)) {
    slot->smoother.set_target(*host);
    // The smoother has changed, so the next process_frames must not be told that the slots are
    // untouched.
    node->slots_untouched = false;
  }
  return true;
}

// Compares positions, ids, compatible kinds, connections and gains with the snapshot. Parameter
// values are left out, so a document that differs just in those still matches.
bool EffectGraphRuntime::control_topology_matches(const EffectGraphDocument& snapshot) const noexcept {
  if (snapshot.schema_version != schema_version_) return false;
  if (snapshot.nodes.size() != nodes_.size()) return false;
  // output_ is an index while the snapshot names its output by id, so the index is range-checked
  // and then translated. Connection sources below are translated likewise.
  if (output_ >= nodes_.size() || nodes_[output_].id != snapshot.output) return false;
  for (std::size_t i = 0; i < nodes_.size(); ++i) {
    const EffectNodeState& mine = nodes_[i];
    const EffectNode& theirs = snapshot.nodes[i];
    if (!EffectNodeKind::state_compatible(mine.kind, theirs.kind)) return false;
    if (mine.id != theirs.id) return false;
    const auto& connections = inputs_[i];
    if (connections.size() != theirs.inputs.size()) return false;
    for (std::size_t j = 0; j < connections.size(); ++j) {
      if (nodes_[connections[j].source].id != theirs.inputs[j].source) return false;
      if (!bitwise_equal(connections[j].gain, theirs.inputs[j].gain)) return false;
    }
  }
  return true;
}

void EffectGraphRuntime::reset_state() noexcept {
  for (EffectNodeState& node : nodes_) {
    for (CompensationDelayLine& line : node.compensation) {
      if (!line.ring) continue;
      for (std::uint64_t k = 0; k < line.length; ++k) line.ring[k] = StereoFrame{};
      line.position = 0;
      // The count has to fall with the ring; a leftover count would make is_silent report sound in
      // an empty line for good.
      line.nonzero = 0;
    }
    node.processor.reset();
  }
  for (StereoFrame& f : outputs_) f = StereoFrame{};
}

// Asks whether state can be handed over, not whether the wiring is equal. Nodes are paired by id
// and compatible kind, and for each pair shape, rate and parameters must agree.
bool EffectGraphRuntime::same_topology(const EffectGraphRuntime& other) const noexcept {
  // Compares the bits of the rates, so a NaN rate equals itself here, unlike in
  // swap_matching_state.
  if (std::bit_cast<std::uint32_t>(sample_rate_) != std::bit_cast<std::uint32_t>(other.sample_rate_)) return false;
  // A runtime without nodes (only a moved-from one has none) matches only
  // another without nodes: it has no state to hand on, nor a place for any.
  if (nodes_.empty() || other.nodes_.empty()) return nodes_.empty() && other.nodes_.empty();
  for (const EffectNodeState& p : nodes_) {
    const EffectNodeState* q = partner(other.nodes_, p);
    // A node that exists in just one graph does not stand in the way; it has no state to exchange.
    if (!q) continue;
    if (!shape_is_valid(p) || !shape_is_valid(*q)) return false;
    if (std::bit_cast<std::uint32_t>(p.sample_rate) != std::bit_cast<std::uint32_t>(q->sample_rate)) return false;
    if (!(p.shape == q->shape)) return false;
    if (p.parameters.size() != q->parameters.size()) return false;
    for (std::size_t k = 0; k < p.parameters.size(); ++k) {
      if (!same_slot(p.parameters[k], q->parameters[k])) return false;
    }
  }
  return true;
}

// Everything is checked before the first exchange here, so a refusal moves no state in this call.
// Exchanges made earlier by swap_matching_state stay, and the marks are cleared on both outcomes
// so that the next handover starts afresh.
bool EffectGraphRuntime::transfer_state_from(EffectGraphRuntime& old) noexcept {
  const auto clear_marks = [](std::vector<EffectNodeState>& nodes) {
    for (EffectNodeState& node : nodes) node.state_swapped = false;
  };
  if (!same_topology(old)) {
    clear_marks(nodes_);
    clear_marks(old.nodes_);
    return false;
  }
  for (EffectNodeState& p : nodes_) {
    // A marked node already holds the old state. Exchanging it a second time would give that state
    // back.
    if (p.state_swapped) continue;
    EffectNodeState* q = partner(old.nodes_, p);
    if (!q || q->state_swapped) continue;
    exchange_node_state(p, *q);
  }
  clear_marks(nodes_);
  clear_marks(old.nodes_);
  tempo_bpm_ = old.tempo_bpm_;
  return true;
}

// Pairs nodes by position and does not compare ids. The result is the number of positions looked
// at, not of exchanges: graphs of 5 and 3 nodes give 3 even if nothing matched.
std::size_t EffectGraphRuntime::swap_matching_state(EffectGraphRuntime& old) noexcept {
  const std::size_t n = nodes_.size() < old.nodes_.size() ? nodes_.size() : old.nodes_.size();
  for (std::size_t i = 0; i < n; ++i) {
    EffectNodeState& p = nodes_[i];
    EffectNodeState& q = old.nodes_[i];
    // Ordered comparison: a NaN rate never matches.
    if (!(p.sample_rate == q.sample_rate) || !(p.shape == q.shape)) continue;
    // Equal shapes alone do not tell a gain from a mixer.
    if (!EffectNodeKind::state_compatible(p.kind, q.kind) || !shape_is_valid(p) || !shape_is_valid(q)) continue;
    exchange_node_state(p, q);
    // These marks are read by transfer_state_from, which skips the pair and then clears them.
    p.state_swapped = true;
    q.state_swapped = true;
  }
  return n;
}

} // namespace fx
