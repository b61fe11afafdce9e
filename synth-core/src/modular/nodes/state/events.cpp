// What a voice reset and a full note start do to each node state. Controls
// are read as their smoothing targets (the values last written), not their
// smoothed values, so a note start on a sounding voice sees the settings
// the player asked for.
#include <array>

#include "base/invariant.hpp"
#include "synth/modular/nodes/state/runtime.hpp"

namespace synth {

namespace {

bool unconnected(const CompiledNode& row, std::size_t port) noexcept {
  return port >= row.ports.size() || row.ports[port].cable_count == 0;
}

template <typename T>
T& payload(NodeRuntime& node) noexcept {
  T* p = node.state.get<T>();
  if (p == nullptr) base::invariant_failure_abort("internal error: entered unreachable code: node state tag binds its payload");
  return *p;
}

// The targets of the first `n` controls (at most 16).
std::array<float, 16> targets(const NodeRuntime& node, std::size_t n) noexcept {
  std::array<float, 16> t{};
  for (std::size_t i = 0; i < n && i < t.size(); ++i) t[i] = node.target(i);
  return t;
}

}  // namespace

void node_events::reset(NodeRuntime& node, const CompiledNode& row, std::uint32_t salt) noexcept {
  (void)row;
  switch (node.state.kernel()) {
    case NodeKernel::Noise:
      payload<NoiseState>(node).x = salt != 0 ? salt : 1;
      return;
    case NodeKernel::SampleHold:
      payload<SampleHoldState>(node) = SampleHoldState{};
      return;
    case NodeKernel::UnitDelay:
      payload<UnitDelayState>(node).held = 0.0f;
      return;
    case NodeKernel::Envelope: {
      EnvelopeNodeState& e = payload<EnvelopeNodeState>(node);
      e.envelope.reset();
      e.gate = false;
      return;
    }
    case NodeKernel::Contour: {
      ContourNodeState& c = payload<ContourNodeState>(node);
      c.stages.go_idle();
      c.gate = false;
      return;
    }
    case NodeKernel::WideValue:
      wide_value::reset(payload<WideValueState>(node));
      return;
    case NodeKernel::Utility:
      return;
    default:
      // Each node family adds its reset with its state.
      base::invariant_failure_abort("internal error: entered unreachable code: reset of a node state not built");
  }
}

void node_events::note_start(NodeRuntime& node, const CompiledNode& row) noexcept {
  switch (node.state.kernel()) {
    case NodeKernel::Envelope:
      if (unconnected(row, 0)) {
        EnvelopeNodeState& e = payload<EnvelopeNodeState>(node);
        e.envelope.start();
        // The voice gate the port reads is already high: no second start.
        e.gate = true;
      }
      return;
    case NodeKernel::Contour:
      if (unconnected(row, 0)) {
        const std::size_t n = node.controls.size() < 16 ? node.controls.size() : 16;
        const std::array<float, 16> t = targets(node, n);
        contour_envelope::note_start(payload<ContourNodeState>(node), std::span<const float>(t.data(), n));
      }
      return;
    case NodeKernel::Noise:
    case NodeKernel::SampleHold:
    case NodeKernel::UnitDelay:
    case NodeKernel::Utility:
      return;
    case NodeKernel::WideValue:
      wide_value::note_start(payload<WideValueState>(node));
      return;
    default:
      base::invariant_failure_abort("internal error: entered unreachable code: note start of a node state not built");
  }
}

void node_events::start_node(NodeRuntime& node, const CompiledNode& row) noexcept {
  if (node.overlay) {
    if (node.has_wide_controls()) {
      node.overlay->load_wide_bases(node.wide_controls);
      const std::size_t n = node.controls.size() < node.wide_controls.size() ? node.controls.size() : node.wide_controls.size();
      for (std::size_t i = 0; i < n; ++i) node.controls[i] = static_cast<float>(node.wide_controls[i]);
    } else {
      node.overlay->load_bases(node.controls);
    }
  }
  note_start(node, row);
}

}  // namespace synth
