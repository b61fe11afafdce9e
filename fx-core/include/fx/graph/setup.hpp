#pragma once
// Runtime preparation: the history size of a graph, the storage of a scene's
// effect graphs, and the prepared graph with every allocation its runtime
// will make counted in advance.
#include <cstdint>
#include <expected>
#include <vector>

#include "dsp/memory/resources.hpp"
#include "fx/graph/buses.hpp"
#include "fx/graph/descriptors.hpp"
#include "fx/graph/document.hpp"
#include "fx/graph/latency.hpp"
#include "fx/graph/layout.hpp"

namespace fx {

inline constexpr std::uint64_t kMaxEffectHistoryBytes = 67108864;
inline constexpr std::uint64_t kMaxSceneEffectBytes = 134217728;
inline constexpr std::uint64_t kMaxSceneAlignmentSamples = 16777216;

struct PreparedNode {
  NodeStateLayout layout;
  std::vector<RuntimeParameter> parameters;
  // One delay per input when the plan gives the node a list, else empty.
  std::vector<std::uint64_t> compensation;
};

struct PreparedEffectGraph {
  // Kept by reference: the document must outlive the prepared graph.
  const EffectGraphDocument* document = nullptr;
  float sample_rate = 48000.0f;
  CompiledEffectGraph compiled;
  LatencyPlan plan;
  std::vector<PreparedNode> nodes;
  std::uint64_t node_count = 0;
  std::uint64_t order_count = 0;
  std::uint64_t input_list_count = 0;
  // Bytes of the node records, output frames, order and input lists.
  std::uint64_t list_bytes = 0;
  std::uint64_t history_bytes = 0;
  std::uint64_t total_latency = 0;
  // Everything the runtime will allocate.
  dsp::StorageSize storage;
};

namespace fx_graph {

// The history bytes of a graph at a rate on top of `base_bytes`: echo, plate,
// chorus, phaser and studio histories, at most 64 MiB in all.
std::expected<std::uint64_t, EffectGraphError> history_bytes(const EffectGraphDocument& document, float sample_rate,
                                                             std::uint64_t base_bytes);
// Compiles, plans latency and gives `history_bytes` over the compensation
// bytes.
std::expected<std::uint64_t, EffectGraphError> graph_history_bytes(const EffectGraphDocument& document,
                                                                   float sample_rate);

std::expected<PreparedEffectGraph, EffectGraphError> prepare_runtime(const EffectGraphDocument& document,
                                                                     float sample_rate);

// The alignment delay of the scene's tracks (8 bytes per sample) plus the
// storage of every bus graph's runtime, at most 128 MiB.
std::expected<std::uint64_t, EffectGraphError> storage_for_scene(const std::vector<EffectBusGraph>& buses,
                                                                 std::uint32_t track_count, float sample_rate);

} // namespace fx_graph
} // namespace fx
