#include "synth/modular/runtime/dispatch/node_runtime.hpp"

#include "synth/modular/runtime/dispatch/dispatch_body.hpp"

namespace synth {

DispatchStatus dispatch_node_f32(NodeRuntime& node, std::span<const float> inputs, bool controls_changed,
                                 const VoiceFrame& frame, bool clock_input, float internal_rate,
                                 std::span<float> outputs, const RenderFaultContext& fault) noexcept {
  // The wavetable is the one kernel that can fail: every wavetable node
  // takes its checked entry here, ahead of the table. A fault leaves the
  // outputs as the previous sample left them.
  if (node_dispatch::needs_checked_entry(node)) {
    RenderWorkCounters discarded;
    const auto sample = WavetableNode::process_checked(node_dispatch::payload<WavetableState>(node.state), inputs,
                                                       node.controls, internal_rate,
                                                       fault.work != nullptr ? *fault.work : discarded);
    if (!sample) return std::unexpected(InstrumentRenderFault{fault.voice, fault.node, std::nullopt, sample.error()});
    std::fill(outputs.begin(), outputs.end(), 0.0f);
    if (!outputs.empty()) outputs[0] = sanitize_signal(*sample);
    return {};
  }
  node_dispatch::run_f32(node, inputs, controls_changed, frame, clock_input, internal_rate, outputs);
  return {};
}

}  // namespace synth
