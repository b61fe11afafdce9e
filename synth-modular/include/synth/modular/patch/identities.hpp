#pragma once
// The identities of a modular patch: its nodes, sample and spectrum assets
// (wavetables use `WavetableId`), the ports that cables and modulations
// join, and the key that names one parameter of one node.
#include <cstdint>
#include <string>

#include "synth/modular/settings.hpp"

namespace synth {

using NodeId = std::uint32_t;

struct SampleId {
  std::uint32_t value = 0;
  friend constexpr bool operator==(const SampleId&, const SampleId&) = default;
};

struct SpectrumId {
  std::uint32_t value = 0;
  friend constexpr bool operator==(const SpectrumId&, const SpectrumId&) = default;
};

// "NodeId(3)". NodeId is a plain number in the compiled program, so its
// diagnostic form has a name of its own.
std::string node_id_debug_text(NodeId id);
// "SampleId(4)", "SpectrumId(2)"
std::string debug_text(SampleId id);
std::string debug_text(SpectrumId id);

// One end of a cable or the source of a modulation: an output port of the
// source node, or an input port of a cable's destination.
struct NodePort {
  NodeId node = 0;
  std::uint8_t port = 0;

  friend constexpr bool operator==(const NodePort&, const NodePort&) = default;
};

// A parameter of a patch: a node and one of its parameters.
struct ParameterKey {
  NodeId node = 0;
  ParameterId parameter{};

  // Same node and `ParameterId::eq` parameters.
  static bool eq(const ParameterKey& a, const ParameterKey& b) noexcept;
};

}  // namespace synth
