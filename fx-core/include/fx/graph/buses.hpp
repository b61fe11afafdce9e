#pragma once
// The effect graphs of a scene's buses: at most one for the master bus and
// one per track, validated together, with the latency of every bus.
#include <cstdint>
#include <expected>
#include <vector>

#include "fx/graph/document.hpp"

namespace fx {

struct EffectBus {
  enum class Target : std::uint8_t { master, track };
  Target target = Target::master;
  std::uint8_t track = 0;

  static constexpr EffectBus master() noexcept { return {Target::master, 0}; }
  static constexpr EffectBus track_bus(std::uint8_t index) noexcept { return {Target::track, index}; }

  friend constexpr bool operator==(const EffectBus&, const EffectBus&) = default;
};

struct EffectBusGraph {
  EffectBus bus;
  EffectGraphDocument graph;
};

struct SceneEffectLatency {
  // One entry per track for the first min(track count, 256) tracks.
  std::vector<std::uint64_t> track_latency;
  std::uint32_t track_count = 0;
  std::uint64_t max_track_latency = 0;
  std::uint64_t master_latency = 0;

  friend bool operator==(const SceneEffectLatency&, const SceneEffectLatency&) = default;
};

inline constexpr std::size_t kMaxSceneBusGraphs = 257;
inline constexpr std::size_t kMaxSceneEffectNodes = 1024;

namespace fx_graph {

std::expected<void, EffectGraphError> validate_track_graphs(const std::vector<EffectBusGraph>& buses,
                                                            std::uint32_t track_count);
std::expected<SceneEffectLatency, EffectGraphError> compile_track_graphs(const std::vector<EffectBusGraph>& buses,
                                                                         std::uint32_t track_count);

} // namespace fx_graph
} // namespace fx
