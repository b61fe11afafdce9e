/*
 * Validates the effect graphs attached to the master and track buses and gathers the latency of
 * each. compile_track_graphs validates first, because it then uses the track number as an index
 * without another check.
 */
#include "fx/graph/buses.hpp"

#include <array>

#include "fx/graph/latency.hpp"

namespace fx::fx_graph {

std::expected<void, EffectGraphError> validate_track_graphs(const std::vector<EffectBusGraph>& buses,
                                                            std::uint32_t track_count) {
  if (buses.size() > kMaxSceneBusGraphs) return std::unexpected(EffectGraphError::limit_exceeded());
  bool master_seen = false;
  std::array<bool, 256> track_seen{};
  std::size_t nodes = 0;
  for (const EffectBusGraph& entry : buses) {
    bool& seen = entry.bus.target == EffectBus::Target::master ? master_seen : track_seen[entry.bus.track];
    if (seen) return std::unexpected(EffectGraphError::invalid("duplicate effect bus"));
    seen = true;
    if (entry.bus.target == EffectBus::Target::track && entry.bus.track >= track_count) {
      return std::unexpected(EffectGraphError::invalid("unknown effect track"));
    }
    if (auto valid = validate_graph(entry.graph); !valid) return valid;
    // The node limit covers all buses together, so graphs that are valid singly can still exceed
    // it.
    nodes += entry.graph.nodes.size();
    if (nodes > kMaxSceneEffectNodes) return std::unexpected(EffectGraphError::limit_exceeded());
  }
  return {};
}

std::expected<SceneEffectLatency, EffectGraphError> compile_track_graphs(const std::vector<EffectBusGraph>& buses,
                                                                         std::uint32_t track_count) {
  if (auto valid = validate_track_graphs(buses, track_count); !valid) return std::unexpected(valid.error());
  SceneEffectLatency latency;
  latency.track_count = track_count;
  latency.track_latency.assign(track_count < 256 ? track_count : 256, 0);
  for (const EffectBusGraph& entry : buses) {
    std::uint64_t samples = 0;
    // Only graphs with a latent node are measured; others count as 0, as do tracks without a
    // graph.
    if (has_latent_node(entry.graph)) {
      auto measured = graph_latency(entry.graph);
      if (!measured) return std::unexpected(std::move(measured.error()));
      samples = *measured;
    }
    if (entry.bus.target == EffectBus::Target::master) {
      latency.master_latency = samples;
    } else {
      latency.track_latency[entry.bus.track] = samples;
    }
  }
  // The master is left out of this maximum: tracks at 96, 0 and 240 with a master at 480 give 240.
  for (const std::uint64_t samples : latency.track_latency) {
    if (samples > latency.max_track_latency) latency.max_track_latency = samples;
  }
  return latency;
}

} // namespace fx::fx_graph
