/*
 * Builds parameter slots from a kind and its values, and pairs them with a processor constructed
 * from the values those slots start at, so that a test can run one node without a graph.
 */
#pragma once
// Parameter slots and processors built the way a runtime builds them.
#include <map>
#include <vector>

#include "fx/graph/document.hpp"
#include "fx/graph/node_processor.hpp"

namespace fx::testing {

inline std::vector<EffectParameterSlot> make_slots(EffectNodeKind kind, std::map<EffectParameterKey, double> values,
                                                   float rate) {
  // The id is arbitrary and the node has no inputs, since only its parameters are used.
  const EffectNode node{1, kind, std::move(values), {}};
  auto params = runtime_parameters(node, node_parameter_descriptors(kind), rate);
  std::vector<EffectParameterSlot> slots;
  for (const RuntimeParameter& p : params.value()) {
    slots.push_back(EffectParameterSlot::make(p.value, p.smoothing_ms, p.descriptor, rate));
  }
  return slots;
}

inline std::vector<double> current_values(const std::vector<EffectParameterSlot>& slots) {
  std::vector<double> values;
  for (const auto& s : slots) values.push_back(s.smoother.value());
  return values;
}

struct Node {
  // Must stay declared before the processor, whose initialiser reads the finished slots.
  std::vector<EffectParameterSlot> slots;
  NodeProcessor processor;

  Node(EffectNodeKind kind, std::map<EffectParameterKey, double> values, float rate)
      : slots(make_slots(kind, std::move(values), rate)),
        processor(NodeProcessor::construct(kind, rate, current_values(slots))) {}

  StereoFrame tick(float left, float right) {
    // Applied before processing, so a target set between two ticks reaches the very next frame.
    processor.apply_parameters(slots);
    return processor.process({left, right}, slots, 120.0);
  }
};

} // namespace fx::testing
