#include "synth/modular/nodes/state/runtime.hpp"

#include "synth/modular/nodes/state/dispatch_body.hpp"

namespace synth {

DispatchStatus dispatch_node_f32(NodeRuntime& node, std::span<const float> inputs, bool controls_changed,
                                 const VoiceFrame& frame, bool clock_input, float internal_rate,
                                 std::span<float> outputs, const RenderFaultContext& fault) noexcept {
  // The checked wavetable source is the one kernel that can fail; it joins
  // here, ahead of the table, with the wavetable node state.
  (void)fault;
  node_dispatch::run_f32(node, inputs, controls_changed, frame, clock_input, internal_rate, outputs);
  return {};
}

}  // namespace synth
