#pragma once
// The effect graph of one track or bus as the application builds it, and its
// compilation into a processing order with resolved inputs.
#include <cstdint>
#include <expected>
#include <map>
#include <vector>

#include "fx/graph/error.hpp"
#include "fx/node/kinds.hpp"

namespace fx {

struct EffectConnection {
  std::uint32_t source = 0;
  double gain = 1.0;

  friend bool operator==(const EffectConnection&, const EffectConnection&) = default;
};

struct EffectNode {
  std::uint32_t id = 0;
  EffectNodeKind kind;
  std::map<EffectParameterKey, double> parameters;
  std::vector<EffectConnection> inputs;

  friend bool operator==(const EffectNode&, const EffectNode&) = default;
};

struct EffectGraphDocument {
  std::uint32_t schema_version = 0;
  std::vector<EffectNode> nodes;
  std::uint32_t output = 0;

  friend bool operator==(const EffectGraphDocument&, const EffectGraphDocument&) = default;
};

struct CompiledInput {
  std::size_t source = 0;
  double gain = 0.0;

  friend bool operator==(const CompiledInput&, const CompiledInput&) = default;
};

struct CompiledEffectGraph {
  std::vector<std::size_t> order;
  std::vector<std::vector<CompiledInput>> inputs;
  std::size_t output = 0;

  friend bool operator==(const CompiledEffectGraph&, const CompiledEffectGraph&) = default;
};

inline constexpr std::size_t kMaxEffectNodes = 64;
inline constexpr std::size_t kMaxEffectConnections = 256;

// The lowest schema version that can hold the node: the base of its kind
// raised by the versions of the keys it sets.
std::uint32_t required_schema_version(const EffectNode& node) noexcept;

std::expected<CompiledEffectGraph, EffectGraphError> compile_effect_graph(const EffectGraphDocument& document);

} // namespace fx
