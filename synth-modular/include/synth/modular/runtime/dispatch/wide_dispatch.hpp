#pragma once
// The dispatcher of the binary64 graph: kernels with a binary64 form run
// natively on binary64 inputs and outputs; every other kernel runs through
// the binary32 dispatcher on converted values.
#include <span>

#include "synth/modular/runtime/dispatch/node_runtime.hpp"

namespace synth {

// The scratch spans must hold the node's input and output counts. With
// `routine` the fallback calls `dispatch_node_f32` (which can report a
// fault); without, the inlined dispatch body.
DispatchStatus dispatch_node_wide(NodeRuntime& node, std::span<const double> inputs, bool controls_changed,
                                  const WideVoiceFrame& frame, bool clock_input, float internal_rate,
                                  std::span<double> outputs, std::span<float> input_scratch,
                                  std::span<float> output_scratch, const RenderFaultContext& fault,
                                  bool routine) noexcept;

}  // namespace synth
