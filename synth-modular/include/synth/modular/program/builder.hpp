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
  // A macro with its identity, the bank slot it reads (0..7) and its
  // initial value; macros keep the order they are added in. The short form
  // names the macro by its slot.
  ProgramBuilder& macro(std::uint32_t id, std::uint8_t slot, MappingValue initial);
  ProgramBuilder& macro(std::uint8_t slot, MappingValue initial);
  // A route of the macro with identity `id`.
  ProgramBuilder& macro_route(std::uint32_t id, ParameterKey target, MappingValue depth);
  ProgramBuilder& output(NodeId id);
  ProgramBuilder& quality(std::uint8_t quality);
  // The latency the transport of delayed cables adds to the output, in
  // internal phase ticks; counted only when the patch has such a transport.
  ProgramBuilder& transport_latency(InternalPhaseTicks ticks);
  ProgramBuilder& play_mode(const PlayMode& mode);
  // Assets in index order; a node binds one by the index it was added at.
  // The asset counts follow the lists.
  ProgramBuilder& wavetable(CompiledWavetable entry);
  ProgramBuilder& spectrum(CompiledSpectrum entry);
  ProgramBuilder& sample(CompiledSample entry);
  // The key table; `standard` marks the equal-tempered table at 440 Hz.
  ProgramBuilder& keys(const std::array<double, 128>& frequencies, double reference_hz, bool standard);
  // Orders nodes after the sources of their modulations too, and breaks a
  // loop without a delay at its lowest node (which then reads its later
  // sources one sub-step late) instead of refusing it.
  ProgramBuilder& open_loops();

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
  struct Macro {
    std::uint32_t id;
    std::uint8_t slot;
    MappingValue initial;
  };
  struct Route {
    std::uint32_t macro;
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
  std::vector<Macro> macros_;
  std::vector<Route> routes_;
  std::optional<NodeId> output_;
  std::uint8_t quality_ = 0;
  InternalPhaseTicks transport_latency_{};
  PlayMode play_mode_{};
  std::vector<CompiledWavetable> wavetables_;
  std::vector<CompiledSpectrum> spectra_;
  std::vector<CompiledSample> samples_;
  std::optional<std::array<double, 128>> keys_;
  double reference_hz_ = 440.0;
  bool standard_keys_ = true;
  bool open_loops_ = false;
};

}  // namespace synth
