/*
 * Advances one voice's graph by one sample in binary64. A step forms the frequency and the voice
 * frame, lets the unit delays publish the inputs they took last sample, runs the nodes in
 * evaluation order, and only then lets the unit delays take new inputs, which is what makes
 * feedback through them possible. In timed graphs outputs go into the history ring at the current
 * write index, which moves on after the last of them. A node fault ends the step early, before the
 * ring and the transport advance.
 */
#include "synth/modular/runtime/wide_epoch.hpp"

#include "base/invariant.hpp"
#include "synth/modular/runtime/dispatch/wide_dispatch.hpp"
#include "synth/modular/signal_range.hpp"

namespace synth {

namespace {

[[noreturn]] void wide_unreachable(const char* message) noexcept { base::invariant_failure_abort(message); }

// The value a unit-delay holder gives the signal storage before the node
// pass: a binary64 unit delay its value, a binary32 one its value widened,
// any other state 0.
double held_value(const NodeState& state) noexcept {
  if (const WideValueState* wide = state.get<WideValueState>()) {
    return wide->sub_kind == wide_value::kUnitDelay ? wide->held : 0.0;
  }
  if (const UnitDelayState* narrow = state.get<UnitDelayState>()) return static_cast<double>(narrow->held);
  return 0.0;
}

// Takes the unit delay's input for the next sample.
void hold_input(NodeRuntime& node, const CompiledNode& row, double x) noexcept {
  if (WideValueState* wide = node.state.get<WideValueState>()) {
    // A wide state of another sub-kind is left as it is, and the call still ends here without
    // trying the binary32 state.
    if (wide->sub_kind == wide_value::kUnitDelay) wide->held = sanitize_signal(x);
    return;
  }
  if (row.kind.type == NodeType::UnitDelay) {
    // Narrowing comes before sanitizing, so the value that is checked is the very float that gets
    // stored.
    if (UnitDelayState* narrow = node.state.get<UnitDelayState>()) narrow->held = sanitize_signal(static_cast<float>(x));
  }
}

// Each pair names a signal slot and the start of its ring segment. Every record of one sample must
// use the same write index, or delays would differ between signals.
void record(WideHistory& history, std::span<const SignalHistory> pairs, std::span<const double> signals) noexcept {
  for (const SignalHistory& pair : pairs) {
    history.values[pair.history_offset + history.write_index] = signals[pair.signal_slot];
  }
}

}  // namespace

void voice_transport::advance_frame(VoiceTransport& transport) noexcept {
  if (transport.frames == ~static_cast<unsigned __int128>(0)) {
    transport.anchor += transport.tempo * 0x1p128 / (60.0 * transport.rate);
    transport.frames = 1;
  } else {
    transport.frames += 1;
  }
}

// Timed decides at compile time whether the ring is used at all; Checked is only handed on to
// dispatch_node_wide.
template <bool Timed, bool Checked>
WideStepResult WideEpoch<Timed, Checked>::step(WideGraphVoice& voice) noexcept {
  Binary64Carrier* carrier = voice.carrier;
  if (carrier == nullptr) wide_unreachable("internal error: entered unreachable code: construction bound wide graph");
  const CompiledPatch& program = voice.program;
  WideHistory* history = nullptr;
  const TransportBinding* binding = nullptr;
  if constexpr (Timed) {
    // Both the ring and the binding are dereferenced below, so a timed step aborts if either is
    // absent.
    if (!carrier->history) wide_unreachable("internal error: entered unreachable code: wide transport");
    if (!program.transport) wide_unreachable("internal error: entered unreachable code: compiled wide timing");
    history = &*carrier->history;
    binding = &*program.transport;
  }
  const std::span<double> signals(carrier->signals);
  const std::span<double> inputs(carrier->inputs);
  // The precision of the mappings, not that of the signals, decides whether cables are summed with
  // compensation.
  const bool compensated = program.precision.mappings == ValuePrecision::Binary64;

  // 1. The performance signals.
  const double s0 = voice.signals.wide_value_at(0);
  const double s1 = voice.signals.wide_value_at(1);
  const double s2 = voice.signals.wide_value_at(2);
  const double s3 = voice.signals.wide_value_at(3);

  // 2. The tuning offset, switched off once it rests at a zero target.
  const double offset = voice.tuning_offset_active ? voice.tuning_offset.step() : 0.0;
  // The target is tested too, because an offset gliding through zero may read 0.0 for one sample
  // while still on its way. Once the flag is off, step() is no longer called. A program without
  // the standard key table keeps it on.
  if (offset == 0.0 && voice.tuning_offset_target == 0.0 && program.standard_key_table) {
    voice.tuning_offset_active = false;
  }

  // 3., 4. The frequency and the wide voice frame.
  const double frequency = carrier->pitch.advance(s0, offset);
  // Built after the pitch has advanced, so frequency and pitch belong to the same sample. The
  // transport is passed by pointer and moves only after the node pass, so all nodes of a step see
  // the same position.
  const WideVoiceFrame frame{&voice.transport,
                             frequency,
                             carrier->pitch.pitch,
                             voice.gate ? 1.0 : 0.0,
                             static_cast<double>(voice.velocity),
                             s1,
                             s2,
                             s0,
                             s3};

  // 5. The gate history.
  if constexpr (Timed) {
    // Written before any port is read, at the slot from which gate delays are counted back.
    if (binding->kind == 1) history->values[binding->gate_slot + history->write_index] = frame.gate;
  }

  // 6. The unit delays give last sample's inputs.
  for (const std::uint32_t index : program.unit_delays) {
    const CompiledNode& row = program.nodes[index];
    // Must precede the node pass, as a node evaluated early may read a unit delay. An input of 0.5
    // taken in sample 10 appears here in sample 11.
    signals[row.output_offset] = held_value(voice.nodes[index].state);
    if constexpr (Timed) record(*history, program.histories_of(row), signals);
  }

  // 7. The node pass.
  for (const std::uint32_t index : program.evaluation_order) {
    const CompiledNode& row = program.nodes[index];
    NodeRuntime& node = voice.nodes[index];
    if (row.input_count > inputs.size()) wide_unreachable("assertion failed: node inputs fit the binary64 input scratch");
    // The scratch is shared by all nodes, so these values last only until the next node's inputs
    // are written.
    const std::span<double> node_inputs = inputs.first(row.input_count);
    const std::span<double> carry = voice.port_carry != nullptr ? voice.port_carry->wide(index) : std::span<double>{};
    if constexpr (Timed) {
      WideInput::write_block(row.input_ports(), signals, frequency, frame.gate, node_inputs, history, *binding,
                             compensated, carry);
    } else {
      WideInput::write_block_gated(row.input_ports(), signals, frequency, frame.gate, node_inputs, compensated, carry);
    }
    // Controls are refreshed from the signals as they stand now, which includes the outputs of
    // nodes evaluated earlier in this pass.
    const bool changed = node.refresh_controls(signals);
    const RenderFaultContext context{voice.voice_index, row.identity, voice.work};
    // The output span points straight into the signal storage, where the cables of later nodes
    // pick the values up without a copy.
    const DispatchStatus status =
        dispatch_node_wide(node, node_inputs, changed, frame, row.clock_input, voice.internal_rate,
                           signals.subspan(row.output_offset, row.output_count), carrier->fallback_inputs,
                           carrier->fallback_outputs, context, Checked);
    if (!status) return std::unexpected(WideStepFault{row.identity, status.error()});
    // Recorded at the current slot, so a cable with delay 1 finds this value in the next sample at
    // head - 1.
    if constexpr (Timed) record(*history, program.histories_of(row), signals);
  }

  // 8. The unit delays take this sample's inputs.
  for (const std::uint32_t index : program.unit_delays) {
    const CompiledNode& row = program.nodes[index];
    // Input 0 is read below, so a unit delay without inputs aborts instead of holding a leftover
    // scratch value.
    if (row.input_count == 0 || row.input_count > inputs.size()) {
      wide_unreachable("assertion failed: a unit delay has an input within the binary64 input scratch");
    }
    const std::span<double> node_inputs = inputs.first(row.input_count);
    const std::span<double> carry = voice.port_carry != nullptr ? voice.port_carry->wide(index) : std::span<double>{};
    if constexpr (Timed) {
      WideInput::write_block(row.input_ports(), signals, frequency, frame.gate, node_inputs, history, *binding,
                             compensated, carry);
    } else {
      WideInput::write_block_gated(row.input_ports(), signals, frequency, frame.gate, node_inputs, compensated, carry);
    }
    hold_input(voice.nodes[index], row, node_inputs[0]);
  }

  // 9., 10. The history and the transport advance.
  if constexpr (Timed) history->write_index = (history->write_index + 1) & history->mask;
  if (voice.has_tempo_node && voice.transport.running != 0) voice_transport::advance_frame(voice.transport);

  // 11. The stereo output.
  const std::uint32_t o = program.nodes[program.output_node].output_offset;
  return StereoSample{static_cast<float>(signals[o]), static_cast<float>(signals[o + 1])};
}

// The body of step is defined here, so callers elsewhere link against these four combinations.
template struct WideEpoch<true, false>;
template struct WideEpoch<true, true>;
template struct WideEpoch<false, false>;
template struct WideEpoch<false, true>;

}  // namespace synth
