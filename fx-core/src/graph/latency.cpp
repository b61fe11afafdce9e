/*
 * Works out how late the signal reaches each node and how much delay the earlier inputs of a node
 * need to line up with its latest one. plan_latency_compensation walks the compiled order and adds
 * each node's own latency to its latest input. The resulting plan feeds the storage estimate, and
 * the fx_graph functions compile a document first and then report on it.
 */
#include "fx/graph/latency.hpp"

namespace fx {

std::uint64_t node_latency(EffectNodeKind kind) noexcept {
  switch (kind.tag) {
    case EffectKind::saturation:
    case EffectKind::harmonic_drive:
      return 42;
    case EffectKind::true_peak_limiter:
      return 384;
    // The expander is the one kind whose latency depends on a setting, its lookahead.
    case EffectKind::expander:
      switch (kind.lookahead()) {
        case ExpanderLookahead::short_: return 96;
        case ExpanderLookahead::medium: return 240;
        case ExpanderLookahead::long_: return 480;
        default: return 0;
      }
    default:
      return 0;
  }
}

bool has_latent_node(const EffectGraphDocument& document) noexcept {
  for (const EffectNode& node : document.nodes) {
    if (node_latency(node.kind) != 0) return true;
  }
  return false;
}

LatencyPlan plan_latency_compensation(const EffectGraphDocument& document, const CompiledEffectGraph& compiled) {
  LatencyPlan plan;
  // With no latent node all arrivals would be zero, so the plan keeps an empty compensation
  // vector. Check its size before indexing it by node.
  if (!has_latent_node(document)) return plan;
  const std::size_t count = document.nodes.size();
  std::vector<std::uint64_t> arrival(count, 0);
  plan.compensation.resize(count);
  // The order must place sources ahead of the nodes they feed. A source visited later would still
  // read as arrival 0 here.
  for (const std::size_t n : compiled.order) {
    const auto& inputs = compiled.inputs[n];
    std::uint64_t latest = 0;
    for (const CompiledInput& input : inputs) latest = arrival[input.source] > latest ? arrival[input.source] : latest;
    bool uneven = false;
    for (const CompiledInput& input : inputs) uneven = uneven || arrival[input.source] != latest;
    if (uneven) {
      auto& list = plan.compensation[n];
      list.reserve(inputs.size());
      // Entry i belongs to input i of the node. If the inputs arrive at 384 and 42, the list is 0
      // and 342. A node whose inputs arrive together keeps an empty list.
      for (const CompiledInput& input : inputs) list.push_back(latest - arrival[input.source]);
    }
    arrival[n] = latest + node_latency(document.nodes[n].kind);
  }
  plan.total_latency = arrival[compiled.output];
  return plan;
}

std::expected<std::uint64_t, EffectGraphError> compensation_storage_bytes(const LatencyPlan& plan) {
  constexpr std::uint64_t kLimit = std::uint64_t{1} << 60;
  std::uint64_t sum = 0;
  for (const auto& list : plan.compensation) {
    for (const std::uint64_t delay : list) {
      // Counts 8 bytes per unit of delay, so a total delay of 342 needs 2736 bytes. Holding the
      // sum below 2^60 keeps the final multiplication below 2^63, so it can't overflow.
      if (__builtin_add_overflow(sum, delay, &sum) || sum >= kLimit) {
        return std::unexpected(EffectGraphError::storage(dsp::StorageLayoutError::CapacityOverflow));
      }
    }
  }
  return sum * 8;
}

namespace fx_graph {

// Runs a full compile and discards the graph, so it accepts exactly the documents that compile.
std::expected<void, EffectGraphError> validate_graph(const EffectGraphDocument& document) {
  auto compiled = compile_effect_graph(document);
  if (!compiled) return std::unexpected(std::move(compiled.error()));
  return {};
}

std::expected<std::uint64_t, EffectGraphError> graph_latency(const EffectGraphDocument& document) {
  auto compiled = compile_effect_graph(document);
  if (!compiled) return std::unexpected(std::move(compiled.error()));
  return plan_latency_compensation(document, *compiled).total_latency;
}

} // namespace fx_graph
} // namespace fx
