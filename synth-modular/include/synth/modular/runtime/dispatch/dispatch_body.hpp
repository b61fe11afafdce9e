/*
 * Computes one sample of one node. run_f32 clears the output span, picks a kernel by the tag held
 * in the node's state, hands it the gathered inputs and the node's controls, and sanitises what it
 * wrote. payload gives the kernel a typed reference to that state, so the tag and the stored type
 * must agree; a mismatch, or a tag with no binary32 kernel here, ends in unreachable. run_f32
 * returns nothing and so cannot report a failure, which is why needs_checked_entry lets a caller
 * pick out the node that needs the other route beforehand.
 */
#pragma once
// The binary32 dispatch body, force-inlined into the dispatcher routine and
// into each block render kernel so that the per-sample node loop makes one
// indirect jump per node and no call. Include it only where it is inlined.
#include <algorithm>
#include <span>

#include "base/invariant.hpp"
#include "synth/modular/program/inputs.hpp"
#include "synth/modular/runtime/dispatch/node_runtime.hpp"

namespace synth::node_dispatch {

// Being noreturn, it lets the refused cases of the switch below stand without a break: control
// cannot fall through into the next case.
[[noreturn]] inline void unreachable(const char* message) noexcept { base::invariant_failure_abort(message); }

// The reference points into the node's own state, so what a kernel changes through it is still
// there at the next sample. T must be the type stored for the tag being handled.
template <typename T>
[[gnu::always_inline]] inline T& payload(NodeState& state) noexcept {
  T* p = state.get<T>();
  if (p == nullptr) unreachable("internal error: entered unreachable code: node state payload matches its tag");
  return *p;
}

// Zeroes a node's few outputs in place: four at a time and then the rest
// one by one, written out so that the compiler does not turn it into a
// library call per node and sample.
[[gnu::always_inline]] inline void zero_outputs(std::span<float> outputs) noexcept {
  float* o = outputs.data();
  std::size_t n = outputs.size();
  // Seven outputs take one pass here and leave n = 3 for the single writes below; an empty span
  // writes nothing.
  for (; n >= 4; n -= 4, o += 4) {
    o[0] = 0.0f;
    o[1] = 0.0f;
    o[2] = 0.0f;
    o[3] = 0.0f;
  }
  if (n > 0) o[0] = 0.0f;
  if (n > 1) o[1] = 0.0f;
  if (n > 2) o[2] = 0.0f;
}

// Whether a node has to take the checked entry of `dispatch_node_f32`: the
// wavetable is the one kernel that can fail. Every other node gives the
// same through `run_f32` inlined into a checked loop.
[[gnu::always_inline]] inline bool needs_checked_entry(const NodeRuntime& node) noexcept {
  return node.state.kernel() == NodeKernel::Wavetable;
}

// Zeroes the outputs, runs the kernel of the node's tag (every tag through
// the table, the wavetable's unchecked source included) and sanitises the
// outputs.
[[gnu::always_inline]] inline void run_f32(NodeRuntime& node, std::span<const float> inputs, bool controls_changed,
                                           const VoiceFrame& frame, bool clock_input, float internal_rate,
                                           std::span<float> outputs) noexcept {
  (void)clock_input;
  (void)internal_rate;
  // Kernels that write only some of their outputs, or none, rely on these zeros. The inputs must
  // not overlap the outputs, since they would be erased here before the kernel reads them.
  zero_outputs(outputs);
  const std::span<const float> controls = node.controls;
  switch (node.state.kernel()) {
    case NodeKernel::Noise: {
      // A 32-bit xorshift step: a state of 0 maps to itself, so the noise needs a nonzero state to
      // move. The top 24 bits fit a float exactly and scale to [-1, 1) before the control
      // multiplies them. From x = 1 the new state is 270369, its top bits are 1056, and the value
      // is about -0.99987.
      std::uint32_t x = payload<NoiseState>(node.state).x;
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      payload<NoiseState>(node.state).x = x;
      outputs[0] = (static_cast<float>(x >> 8) * 0x1p-23f - 1.0f) * controls[0];
      break;
    }
    case NodeKernel::SampleHold: {
      SampleHoldState& s = payload<SampleHoldState>(node.state);
      // Samples only on the rise through 0.5, remembering the last level in the state. With input
      // 0 at 1, 2, 3, 4 and input 1 at 0, 0.7, 0.9, 0.2, the second sample stores 2 and the next
      // two keep it.
      const bool high = inputs[1] >= 0.5f;
      if (high && s.high == 0) s.held = inputs[0];
      s.high = high ? 1 : 0;
      outputs[0] = s.held;
      break;
    }
    // No kernel runs, so the outputs stay at the zeros written above.
    case NodeKernel::UnitDelay: break;
    case NodeKernel::ControlSequencer:
      control_sequence::process(payload<ControlSequencerState>(node.state), inputs, controls, outputs);
      break;
    case NodeKernel::SamplePlayer:
      sample_player_node::process(payload<SamplePlayerNode>(node.state), inputs, controls, outputs);
      break;
    case NodeKernel::Granular:
      granular_node::process(payload<GranularNode>(node.state), inputs, controls, outputs);
      break;
    case NodeKernel::TriggerDelay:
      TriggerDelayNode::process(payload<TriggerDelayNode>(node.state), inputs, controls, outputs);
      break;
    case NodeKernel::SequentialSwitch:
      switch_node::process(payload<SequentialSwitchNode>(node.state), inputs, controls, outputs);
      break;
    case NodeKernel::SampleHoldBank:
      sample_hold_bank_node::process(payload<SampleHoldBankNode>(node.state), inputs, controls, outputs);
      break;
    case NodeKernel::Envelope:
      outputs[0] = envelope_node::kernel(payload<EnvelopeNodeState>(node.state), inputs[0], controls, node.has_overlay);
      break;
    case NodeKernel::Contour:
      // Only this kernel, the partials and the spectral morph are told through controls_changed
      // that a control moved.
      outputs[0] = contour_envelope::kernel(payload<ContourNodeState>(node.state), inputs[0], controls, controls_changed);
      break;
    case NodeKernel::Utility:
      utility_node::process(payload<UtilityState>(node.state), inputs, controls, frame, outputs);
      break;
    case NodeKernel::FmSource:
      outputs[0] = FmOperatorNode::process(payload<FmOperatorState>(node.state), inputs, controls, internal_rate);
      break;
    case NodeKernel::Wavetable:
      outputs[0] = WavetableNode::process(payload<WavetableState>(node.state), inputs, controls, internal_rate);
      break;
    case NodeKernel::Partials:
      outputs[0] =
          AdditiveNode::process(payload<PartialBank>(node.state), inputs, controls, internal_rate, controls_changed);
      break;
    case NodeKernel::SpectralMorph:
      outputs[0] = SpectralMorphNode::process(payload<SpectralMorphState>(node.state), inputs, controls, internal_rate,
                                              controls_changed);
      break;
    case NodeKernel::Oscillator:
      outputs[0] = oscillator_node::process(payload<OscillatorState>(node.state), inputs, controls);
      break;
    case NodeKernel::Lfo:
      outputs[0] = lfo_node::process(payload<LfoState>(node.state), controls);
      break;
    case NodeKernel::StepSequencer: {
      // Two values come back from one call, so this node must have at least two outputs; the span
      // does not check the index.
      const auto [value, gate] =
          step_clock::process(payload<StepClockState>(node.state), inputs, controls, clock_input, internal_rate);
      outputs[0] = value;
      outputs[1] = gate;
      break;
    }
    case NodeKernel::MusicalClock:
      // The transport pointer is null in a default frame, so it is checked before the reference is
      // formed.
      if (frame.transport == nullptr) unreachable("internal error: entered unreachable code: voice frame binds its transport");
      musical_clock_node::process(payload<MusicalClockState>(node.state), *frame.transport, controls, outputs);
      break;
    case NodeKernel::Unison:
      unison_node::process(payload<UnisonNodeState>(node.state), inputs, controls, outputs);
      break;
    case NodeKernel::SyncOscillator:
      sync_node::process(payload<SyncOscillatorNodeState>(node.state), inputs, controls, outputs);
      break;
    case NodeKernel::MultiWave:
      // Shares its function name with the sync oscillator above; the payload type selects the code
      // that runs.
      sync_node::process(payload<MultiWaveNodeState>(node.state), inputs, controls, outputs);
      break;
    case NodeKernel::ColoredNoise:
      noise_node::process(payload<NoiseNode>(node.state), inputs, controls, outputs);
      break;
    case NodeKernel::FunctionGenerator:
      mseg_node::process(payload<FunctionGeneratorState>(node.state), inputs, controls, outputs);
      break;
    case NodeKernel::Wavefolder:
      wavefolder_node::process(payload<WavefolderState>(node.state), inputs, controls, outputs);
      break;
    case NodeKernel::Slew:
      slew_node::process(payload<SlewState>(node.state), inputs, controls, outputs);
      break;
    case NodeKernel::Filter:
      // The filter kinds take the note pitch, in semitones, straight from the voice frame and not
      // through an input port.
      outputs[0] = filter_node::process(payload<FilterNodeState>(node.state), inputs, controls, frame.note_pitch);
      break;
    case NodeKernel::StateVariable:
      filter_node::process(payload<StateVariableNodeState>(node.state), inputs, controls, frame.note_pitch, outputs);
      break;
    case NodeKernel::Ladder:
      filter_node::process(payload<LadderNodeState>(node.state), inputs, controls, frame.note_pitch, outputs);
      break;
    case NodeKernel::FilterBank:
      // Controls come before inputs here, unlike the neighbouring calls. Both are spans of the
      // same type, so swapping them would still compile.
      filter_bank_node::process(payload<FilterBankNodeState>(node.state), controls, inputs, frame.note_pitch, outputs);
      break;
    case NodeKernel::Comb:
      CombResonatorNode::process(payload<CombResonatorNode>(node.state), inputs, controls, outputs);
      break;
    // The tags from here to the default must be routed elsewhere before run_f32 is called;
    // reaching one does not return.
    case NodeKernel::NativeFm:
      unreachable("internal error: entered unreachable code: native FM requires the validated wide entry");
    case NodeKernel::NativeLadder:
    case NodeKernel::NativeStateVariable:
      unreachable("internal error: entered unreachable code: native wide filter cannot enter binary32 dispatcher");
    case NodeKernel::WideValue:
      unreachable("internal error: entered unreachable code: wide value state requires precise signal dispatch");
    case NodeKernel::NativeFunction:
      unreachable("internal error: entered unreachable code: native function cannot enter binary32 dispatcher");
    // Because of this default, a newly added kernel tag without its own case can compile unnoticed
    // and only stops when such a node runs.
    default:
      // The node plan refuses every kind whose state has no kernel yet.
      unreachable("internal error: entered unreachable code: node plan admitted a kernel without a state");
  }
  // Applied after every kernel that returns, so a non-finite result leaves as 0. Only the outputs
  // are changed: a bad value held in the node's state stays there.
  for (float& out : outputs) out = sanitize_signal(out);
}

}  // namespace synth::node_dispatch
