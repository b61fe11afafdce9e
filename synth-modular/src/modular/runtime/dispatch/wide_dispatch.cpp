/*
 * Runs one node of a graph whose signals are binary64. A kernel with a binary64 form works on the
 * inputs directly; otherwise the inputs are narrowed into float scratch, the binary32 dispatcher
 * runs the node, and its outputs are widened again. The path is chosen anew on each call from the
 * node's kernel, from whether it has wide controls and, for the oscillator, from its variant.
 * Outputs are zeroed before either path and sanitised after it, except when the checked binary32
 * dispatcher fails and its status is returned at once.
 */
#include "synth/modular/runtime/dispatch/wide_dispatch.hpp"

#include "synth/modular/runtime/dispatch/dispatch_body.hpp"

namespace synth {

namespace {

// Runs the kernels that have a binary64 form; false when the node takes the
// fallback.
bool run_native(NodeRuntime& node, std::span<const double> inputs, const WideVoiceFrame& frame,
                std::span<double> outputs) noexcept {
  switch (node.state.kernel()) {
    case NodeKernel::Utility: {
      UtilityState& state = node_dispatch::payload<UtilityState>(node.state);
      // The inputs stay binary64 in both branches and only the element type of the control span
      // differs, so a utility node without wide controls still runs natively instead of taking the
      // fallback.
      if (node.has_wide_controls()) {
        utility_node::process_wide(state, inputs, std::span<const double>(node.wide_controls), frame, outputs);
      } else {
        utility_node::process_wide(state, inputs, std::span<const float>(node.controls), frame, outputs);
      }
      return true;
    }
    case NodeKernel::NativeFm:
      // The native kernels of FM, the two filters and the function
      // generator need binary64 controls; without them the fallback stops
      // with the binary32 dispatcher's text.
      if (!node.has_wide_controls()) return false;
      outputs[0] = NativeFmNode::process(node_dispatch::payload<NativeFmState>(node.state), inputs,
                                         std::span<const double>(node.wide_controls));
      return true;
    case NodeKernel::Oscillator: {
      OscillatorState& state = node_dispatch::payload<OscillatorState>(node.state);
      // Variants 0 and 1 are binary32 nodes in every graph.
      if (state.variant < 2) return false;
      // From variant 2 upward both control widths have a native form, so missing wide controls do
      // not send the oscillator to the fallback.
      outputs[0] = node.has_wide_controls()
                       ? oscillator_node::process_wide(state, inputs, std::span<const double>(node.wide_controls))
                       : oscillator_node::process_wide(state, inputs, std::span<const float>(node.controls));
      return true;
    }
    case NodeKernel::NativeFunction:
      if (!node.has_wide_controls()) return false;
      mseg_node::process(node_dispatch::payload<NativeFunctionState>(node.state), inputs,
                         std::span<const double>(node.wide_controls), outputs);
      return true;
    case NodeKernel::Slew: {
      SlewState& state = node_dispatch::payload<SlewState>(node.state);
      if (node.has_wide_controls()) {
        slew_node::process(state, inputs, std::span<const double>(node.wide_controls), outputs);
      } else {
        slew_node::process(state, inputs, std::span<const float>(node.controls), outputs);
      }
      return true;
    }
    case NodeKernel::NativeStateVariable:
      if (!node.has_wide_controls()) return false;
      filter_node::process_precise(node_dispatch::payload<StateVariableNodeState>(node.state), inputs,
                                   std::span<const double>(node.wide_controls), frame.note_pitch, outputs);
      return true;
    case NodeKernel::NativeLadder:
      if (!node.has_wide_controls()) return false;
      filter_node::process_precise(node_dispatch::payload<LadderNodeState>(node.state), inputs,
                                   std::span<const double>(node.wide_controls), frame.note_pitch, outputs);
      return true;
    case NodeKernel::WideValue:
      if (node.has_wide_controls()) {
        wide_value::process(node_dispatch::payload<WideValueState>(node.state), inputs,
                            std::span<const double>(node.wide_controls), outputs);
      } else {
        wide_value::process(node_dispatch::payload<WideValueState>(node.state), inputs,
                            std::span<const float>(node.controls), outputs);
      }
      return true;
    // Each path that returns false does so before a kernel has run, so neither the node's state
    // nor the outputs have moved when the fallback takes over. A refusal after processing would
    // step the node twice for one sample.
    default: return false;
  }
}

}  // namespace

DispatchStatus dispatch_node_wide(NodeRuntime& node, std::span<const double> inputs, bool controls_changed,
                                  const WideVoiceFrame& frame, bool clock_input, float internal_rate,
                                  std::span<double> outputs, std::span<float> input_scratch,
                                  std::span<float> output_scratch, const RenderFaultContext& fault,
                                  bool routine) noexcept {
  // Some kernels write less than the whole span: FM and the oscillator assign only outputs[0]. The
  // fill gives the remaining ports a defined zero.
  std::fill(outputs.begin(), outputs.end(), 0.0);
  if (!run_native(node, inputs, frame, outputs)) {
    // The scratch may be longer than the node needs but not shorter. With 3 inputs and 8 scratch
    // entries, the first 3 are used and the rest are left alone.
    if (input_scratch.size() < inputs.size()) node_dispatch::unreachable("compiled adapter input span");
    if (output_scratch.size() < outputs.size()) node_dispatch::unreachable("compiled adapter output span");
    const std::span<float> narrow_in = input_scratch.first(inputs.size());
    const std::span<float> narrow_out = output_scratch.first(outputs.size());
    for (std::size_t i = 0; i < inputs.size(); ++i) narrow_in[i] = static_cast<float>(inputs[i]);
    const VoiceFrame narrow_frame = frame.narrowed();
    // The routine path passes the fault context on and can report a failing status. The other path
    // calls the kernel runner, from which no status is read.
    if (routine) {
      const DispatchStatus status = dispatch_node_f32(node, narrow_in, controls_changed, narrow_frame, clock_input,
                                                      internal_rate, narrow_out, fault);
      // Leaving here skips the widening loop, so on failure the caller finds the zeros written at
      // the top.
      if (!status) return status;
    } else {
      node_dispatch::run_f32(node, narrow_in, controls_changed, narrow_frame, clock_input, internal_rate, narrow_out);
    }
    for (std::size_t i = 0; i < outputs.size(); ++i) outputs[i] = static_cast<double>(narrow_out[i]);
  }
  for (double& out : outputs) out = sanitize_signal(out);
  return {};
}

}  // namespace synth
