#pragma once
// The running form of one effect graph: built once from a prepared graph,
// then processed one stereo frame at a time without allocating. Controls,
// reset and state transfer into a replacement runtime happen between blocks.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "fx/graph/document.hpp"
#include "fx/graph/node_processor.hpp"
#include "fx/graph/slots.hpp"
#include "fx/node/frame.hpp"

namespace fx {

struct PreparedEffectGraph;

struct RuntimeConnection {
  std::uint64_t source = 0;
  double gain = 0.0;
};

// A ring of `length` stereo frames delaying one input; without a ring the
// source passes undelayed. `nonzero` counts the frames with a non-zero
// channel, so silence is known without a scan.
struct CompensationDelayLine {
  std::unique_ptr<StereoFrame[]> ring;
  std::uint64_t length = 0;
  std::uint64_t position = 0;
  std::uint64_t nonzero = 0;
  std::uint32_t source_tag = 0;
};
using CompensationDelay = CompensationDelayLine;

struct EffectNodeState {
  NodeProcessor processor;
  TransferShape shape;
  float sample_rate = 48000.0f;
  EffectNodeKind kind;
  std::vector<EffectParameterSlot> parameters;
  std::vector<CompensationDelayLine> compensation;
  std::uint32_t id = 0;
  // Set on both partners by swap_matching_state; the next
  // transfer_state_from leaves such positions alone and clears the mark.
  bool state_swapped = false;
  // Set by each parameter application, cleared by whatever else changes a
  // slot (a control target, a state exchange): while it is set and the
  // processor rests, the slots are as its last application left them.
  bool slots_untouched = false;
};
using RuntimeNode = EffectNodeState;

// The shape of a node's state: code 0 for input, gain and mixer, 1 to 9 for
// the node kinds the runtime runs directly, the studio codes from 10 on.
TransferShape node_transfer_shape(const NodeStateLayout& layout);

namespace fx_graph {

// One record per node, in document order, with exactly the counted lists.
std::vector<EffectNodeState> build_runtime_nodes(std::size_t node_count, const PreparedEffectGraph& prepared,
                                                 float sample_rate);
// One line per input; a non-zero delay gets a zeroed ring from the source
// of the document connection.
std::vector<CompensationDelayLine> build_compensation_delays(std::span<const std::uint64_t> delays,
                                                             const EffectNode& node);
std::vector<std::vector<RuntimeConnection>> copy_input_lists(std::size_t node_count,
                                                             const std::vector<std::vector<CompiledInput>>& inputs);
std::vector<std::uint64_t> copy_order(std::size_t node_count, const std::vector<std::size_t>& order);

} // namespace fx_graph

enum class EffectControlErrorKind : std::uint8_t {
  Admission,
  ForeignEngine,
  StaleGeneration,
  TopologyMismatch,
  AddressUnavailable,
  ValueOutOfDomain,
  BatchSize,
  DuplicateTarget,
  AlreadyCommitted,
};

struct EffectControlError {
  EffectControlErrorKind kind = EffectControlErrorKind::AddressUnavailable;
  // The two generations of StaleGeneration.
  std::uint64_t source_generation = 0;
  std::uint64_t current_generation = 0;
  // The resource pool's refusal of Admission.
  std::optional<dsp::AdmissionError> admission;

  static EffectControlError stale_generation(std::uint64_t source, std::uint64_t current) noexcept {
    return {EffectControlErrorKind::StaleGeneration, source, current, std::nullopt};
  }
  static EffectControlError of(EffectControlErrorKind kind) noexcept { return {kind, 0, 0, std::nullopt}; }
  static EffectControlError admission_failed(dsp::AdmissionError error) noexcept {
    return {EffectControlErrorKind::Admission, 0, 0, error};
  }

  friend bool operator==(const EffectControlError&, const EffectControlError&) = default;
};

std::string display_text(const EffectControlError& error);
// The variant's name, with the two generations of StaleGeneration and the
// nested admission error of Resource.
std::string debug_text(const EffectControlError& error);

class EffectGraphRuntime {
 public:
  static constexpr double kDefaultTempo = 120.0;
  static constexpr float kSampleLimit = 1000000.0f;

  // Cannot fail once the graph is prepared; allocates exactly the prepared
  // storage.
  static EffectGraphRuntime construct(const PreparedEffectGraph& prepared);

  // Frames are rendered node by node in runs of at most this many: each
  // node keeps this many output frames.
  static constexpr std::size_t kFrameRun = 64;

  // One frame through every node.
  StereoFrame process_block(float left, float right) noexcept;
  // Every frame of the shorter span through the graph, in place, with the
  // same bits as that many process_block calls: each node takes a run of
  // frames before the next node does, which the order's sources-first
  // arrangement and each node's own state allow.
  void process(std::span<float> left, std::span<float> right) noexcept;
  bool is_silent() const noexcept;

  // Keeps the last good tempo for a tempo that is not finite or not above 0.
  void set_tempo(double bpm) noexcept;
  double tempo_bpm() const noexcept { return tempo_bpm_; }

  std::optional<double> apply_control(std::uint32_t node_id, std::uint8_t role, double value) const noexcept;
  bool set_control_target(std::uint32_t node_id, std::uint8_t role, double value) noexcept;
  bool control_topology_matches(const EffectGraphDocument& snapshot) const noexcept;
  void reset_state() noexcept;
  bool same_topology(const EffectGraphRuntime& other) const noexcept;
  bool transfer_state_from(EffectGraphRuntime& old) noexcept;
  // For every position below both node counts whose node has the same kind,
  // sample rate and state shape in both runtimes, exchanges the two nodes'
  // state whole (processor, compensation lines, smoothers); other positions
  // keep their own. Returns the number of positions compared. A later
  // transfer_state_from skips the exchanged positions.
  std::size_t swap_matching_state(EffectGraphRuntime& old) noexcept;

  std::size_t node_count() const noexcept { return nodes_.size(); }
  const EffectNodeState& node(std::size_t index) const noexcept { return nodes_[index]; }
  const std::vector<std::uint64_t>& order() const noexcept { return order_; }
  const std::vector<std::vector<RuntimeConnection>>& inputs() const noexcept { return inputs_; }
  // The node's output in the last frame rendered.
  StereoFrame output_of(std::size_t index) const noexcept { return outputs_[index * kFrameRun + newest_]; }
  std::uint64_t output() const noexcept { return output_; }
  std::uint64_t history_bytes() const noexcept { return history_bytes_; }
  std::uint64_t graph_latency() const noexcept { return graph_latency_; }
  float sample_rate() const noexcept { return sample_rate_; }
  std::uint32_t schema_version() const noexcept { return schema_version_; }

 private:
  EffectGraphRuntime() = default;
  // `count` (1 … kFrameRun) frames through every node, read from and
  // written back to `left` and `right`.
  void process_run(float* left, float* right, std::size_t count) noexcept;
  // Node n's inputs for `count` frames: the weighted sum of its sources'
  // outputs, through its compensation lines, sanitised.
  void gather_inputs(std::uint64_t n, StereoFrame* frames, std::size_t count) noexcept;
  const EffectParameterSlot* find(std::uint32_t node_id, std::uint8_t role) const noexcept;
  // The node's slot of the role, on a node found already.
  static const EffectParameterSlot* find_in(const EffectNodeState& node, std::uint8_t role) noexcept;
  const EffectNodeState* find_node(std::uint32_t node_id) const noexcept;
  EffectNodeState* find_node(std::uint32_t node_id) noexcept;

  std::vector<std::uint64_t> order_;
  std::vector<std::vector<RuntimeConnection>> inputs_;
  std::uint64_t output_ = 0;
  std::vector<EffectNodeState> nodes_;
  // kFrameRun frames for each node, node after node; a run fills each
  // node's first frames.
  std::vector<StereoFrame> outputs_;
  std::size_t newest_ = 0;
  std::uint64_t history_bytes_ = 0;
  std::uint64_t graph_latency_ = 0;
  double tempo_bpm_ = kDefaultTempo;
  float sample_rate_ = 48000.0f;
  std::uint32_t schema_version_ = 0;
};

} // namespace fx
