#pragma once
// Latency compensation: the extra delay each input of each node needs so that
// paths of different latency line up, and the latency at the graph's output.
#include <cstdint>
#include <expected>
#include <vector>

#include "fx/graph/document.hpp"

namespace fx {

struct LatencyPlan {
  // Empty when no node of the graph has latency; otherwise one list per node
  // in document order, each empty or holding one delay per resolved input.
  std::vector<std::vector<std::uint64_t>> compensation;
  std::uint64_t total_latency = 0;

  friend bool operator==(const LatencyPlan&, const LatencyPlan&) = default;
};

// The fixed latency of a kind in samples (oversampling and look-ahead).
std::uint64_t node_latency(EffectNodeKind kind) noexcept;
// True when some node of the document has a latency.
bool has_latent_node(const EffectGraphDocument& document) noexcept;

// `compiled` must be the compilation of `document`.
LatencyPlan plan_latency_compensation(const EffectGraphDocument& document, const CompiledEffectGraph& compiled);

// 8 bytes per sample of delay over the whole plan; a delay sum of 2^60 or
// more is a capacity overflow.
std::expected<std::uint64_t, EffectGraphError> compensation_storage_bytes(const LatencyPlan& plan);

namespace fx_graph {

// Compiles the document and discards the result.
std::expected<void, EffectGraphError> validate_graph(const EffectGraphDocument& document);
// Compiles, plans latency and gives the latency of the output node.
std::expected<std::uint64_t, EffectGraphError> graph_latency(const EffectGraphDocument& document);

} // namespace fx_graph
} // namespace fx
