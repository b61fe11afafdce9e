#pragma once
// One node of one modular voice as the dispatchers see it, and the binary32
// dispatcher: one kernel call per node and sample, outputs sanitised into
// [-1e6, 1e6] with non-finite values 0.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "synth/instrument/contract/render_fault.hpp"
#include "synth/modular/nodes/state/node_state.hpp"
#include "synth/modular/nodes/state/voice_frame.hpp"

namespace synth {

struct NodeRuntime {
  NodeState state;
  // What the kernels read, one value per catalogue row.
  std::vector<float> controls;
  // Present (not empty) when the node's parameter law is binary64; the
  // binary32 controls then mirror it.
  std::vector<double> wide_controls;
  bool has_overlay = false;

  bool has_wide_controls() const noexcept { return !wide_controls.empty(); }
};

// Where a render fault happened.
struct RenderFaultContext {
  std::optional<std::uint8_t> voice;
  std::optional<std::uint32_t> node;
};

using DispatchStatus = std::expected<void, InstrumentRenderFault>;

// One node for one sample of a binary32 graph.
DispatchStatus dispatch_node_f32(NodeRuntime& node, std::span<const float> inputs, bool controls_changed,
                                 const VoiceFrame& frame, bool clock_input, float internal_rate,
                                 std::span<float> outputs, const RenderFaultContext& fault) noexcept;

}  // namespace synth
