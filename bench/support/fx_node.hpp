#pragma once
// One effect node ready to run through the dispatch: its parameter slots at
// their resolved values and a constructed processor.
#include <map>
#include <utility>
#include <vector>

#include "fx/graph/document.hpp"
#include "fx/graph/node_processor.hpp"

namespace bench_support {

struct FxNode {
  std::vector<fx::EffectParameterSlot> slots;
  fx::NodeProcessor processor;
};

inline FxNode make_fx_node(fx::EffectNodeKind kind, std::map<fx::EffectParameterKey, double> values,
                           float rate = 48000.0f) {
  const fx::EffectNode node{1, kind, std::move(values), {}};
  auto params = fx::runtime_parameters(node, fx::node_parameter_descriptors(kind), rate);
  std::vector<fx::EffectParameterSlot> slots;
  std::vector<double> initial;
  for (const auto& p : params.value()) {
    slots.push_back(fx::EffectParameterSlot::make(p.value, p.smoothing_ms, p.descriptor, rate));
    initial.push_back(p.value);
  }
  return {std::move(slots), fx::NodeProcessor::construct(kind, rate, initial)};
}

} // namespace bench_support
