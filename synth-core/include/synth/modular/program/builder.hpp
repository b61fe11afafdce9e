#pragma once
// Builds a `CompiledPatch` from nodes, cables, modulations, macros and
// settings, and checks what the records promise: a node table sorted by
// identity, the port and control counts each kind fixes, and modulation
// targets that name existing sources. A record that breaks them stops the
// program with the broken promise as its message.
#include <cstdint>
#include <vector>

#include "synth/modular/program/compiled_patch.hpp"

namespace synth {

struct NodePort {
  NodeId node = 0;
  std::uint32_t port = 0;
};

class ProgramBuilder {
 public:
  explicit ProgramBuilder(PatchPrecision precision = {});

  // Adds a node; its parameters start at their catalogue defaults.
  ProgramBuilder& node(NodeId id, NodeKind kind, NodeLaws laws = {}, std::uint32_t stochastic_identity = 0);
  // An authored parameter value, stored in the patch's target precision.
  ProgramBuilder& parameter(ParameterKey key, double value);
  ProgramBuilder& cable(NodePort from, NodePort to, MappingValue gain = MappingValue::binary32(1.0f),
                        MappingValue offset = MappingValue::binary32(0.0f), std::uint32_t delay = 0);
  // The voice gate read `delay` samples late by an unconnected gate port.
  ProgramBuilder& delayed_gate(NodePort port, std::uint32_t delay);
  ProgramBuilder& modulation(NodePort from, ParameterKey target, MappingValue scale, MappingValue offset);
  ProgramBuilder& macro(std::uint8_t index, MappingValue value);
  ProgramBuilder& macro_route(std::uint8_t index, ParameterKey target, MappingValue depth);
  ProgramBuilder& output(NodeId id);
  ProgramBuilder& quality(std::uint8_t quality);

  CompiledPatch build() const;

 private:
  struct Cable {
    NodePort from;
    NodePort to;
    MappingValue gain;
    MappingValue offset;
    std::uint32_t delay;
  };
  struct Modulation {
    NodePort from;
    ParameterKey target;
    MappingValue scale;
    MappingValue offset;
  };
  struct Route {
    std::uint8_t macro;
    ParameterKey target;
    MappingValue depth;
  };
  struct Node {
    NodeId id;
    NodeKind kind;
    NodeLaws laws;
    std::uint32_t stochastic_identity;
  };
  struct Value {
    ParameterKey key;
    double value;
  };
  struct GateDelay {
    NodePort port;
    std::uint32_t delay;
  };

  PatchPrecision precision_;
  std::vector<Node> nodes_;
  std::vector<Value> values_;
  std::vector<Cable> cables_;
  std::vector<GateDelay> gate_delays_;
  std::vector<Modulation> modulations_;
  std::array<MappingValue, 8> macros_{};
  std::vector<Route> routes_;
  std::optional<NodeId> output_;
  std::uint8_t quality_ = 0;
};

}  // namespace synth
