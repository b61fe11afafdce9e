#include "synth/modular/nodes/checkpoint/state_copy.hpp"

#include "base/invariant.hpp"

namespace synth {

namespace {

bool is_function(NodeKernel k) noexcept { return k == NodeKernel::FunctionGenerator || k == NodeKernel::NativeFunction; }
bool is_state_variable(NodeKernel k) noexcept {
  return k == NodeKernel::StateVariable || k == NodeKernel::NativeStateVariable;
}
bool is_ladder(NodeKernel k) noexcept { return k == NodeKernel::Ladder || k == NodeKernel::NativeLadder; }

template <typename T>
T& live_payload(NodeState& state) {
  T* p = state.get<T>();
  if (p == nullptr) base::invariant_failure_abort("internal error: entered unreachable code: node state tag binds its payload");
  return *p;
}

template <typename T>
const T& twin_payload(const NodeState& state) {
  const T* p = state.get<T>();
  if (p == nullptr) base::invariant_failure_abort("internal error: entered unreachable code: node state tag binds its payload");
  return *p;
}

}  // namespace

bool node_state_copy::copy_source_state(NodeState& live, const NodeState& twin) {
  const NodeKernel kernel = live.kernel();
  if (is_function(kernel) && is_function(twin.kernel()) && kernel != twin.kernel()) {
    base::invariant_failure_abort("internal error: entered unreachable code: checkpoint function law");
  }
  if (kernel != twin.kernel() && ((is_state_variable(kernel) && is_state_variable(twin.kernel())) ||
                                 (is_ladder(kernel) && is_ladder(twin.kernel())))) {
    base::invariant_failure_abort("internal error: entered unreachable code: checkpoint filter law");
  }
  switch (kernel) {
    case NodeKernel::Oscillator:
    case NodeKernel::Lfo:
    case NodeKernel::StepSequencer:
    case NodeKernel::MusicalClock:
    case NodeKernel::Unison:
    case NodeKernel::SyncOscillator:
    case NodeKernel::MultiWave:
    case NodeKernel::ColoredNoise:
    case NodeKernel::FunctionGenerator:
    case NodeKernel::NativeFunction:
    case NodeKernel::Wavefolder:
    case NodeKernel::Slew:
    case NodeKernel::Filter:
    case NodeKernel::StateVariable:
    case NodeKernel::NativeStateVariable:
    case NodeKernel::Ladder:
    case NodeKernel::NativeLadder:
    case NodeKernel::FilterBank:
    case NodeKernel::Comb: break;
    case NodeKernel::SampleHoldBank:
    case NodeKernel::SequentialSwitch:
    case NodeKernel::TriggerDelay:
    case NodeKernel::ControlSequencer:
    case NodeKernel::SamplePlayer:
    case NodeKernel::Granular:
    case NodeKernel::WideValue: break;
    default: return false;
  }
  if (twin.kernel() != kernel) base::invariant_failure_abort("internal error: entered unreachable code: checkpoint node kind");
  switch (kernel) {
    case NodeKernel::Oscillator:
      oscillator_node::copy_from_checkpoint(live_payload<OscillatorState>(live), twin_payload<OscillatorState>(twin));
      break;
    case NodeKernel::Lfo:
      lfo_node::copy_from_checkpoint(live_payload<LfoState>(live), twin_payload<LfoState>(twin));
      break;
    case NodeKernel::StepSequencer:
      step_clock::copy_from_checkpoint(live_payload<StepClockState>(live), twin_payload<StepClockState>(twin));
      break;
    case NodeKernel::MusicalClock:
      musical_clock_node::copy_from_checkpoint(live_payload<MusicalClockState>(live),
                                               twin_payload<MusicalClockState>(twin));
      break;
    case NodeKernel::Unison:
      unison_node::copy_from_checkpoint(live_payload<UnisonNodeState>(live), twin_payload<UnisonNodeState>(twin));
      break;
    case NodeKernel::SyncOscillator:
      sync_node::copy_from_checkpoint(live_payload<SyncOscillatorNodeState>(live),
                                      twin_payload<SyncOscillatorNodeState>(twin));
      break;
    case NodeKernel::MultiWave:
      sync_node::copy_from_checkpoint(live_payload<MultiWaveNodeState>(live), twin_payload<MultiWaveNodeState>(twin));
      break;
    case NodeKernel::ColoredNoise:
      noise_node::copy_from_checkpoint(live_payload<NoiseNode>(live), twin_payload<NoiseNode>(twin));
      break;
    case NodeKernel::FunctionGenerator:
      mseg_node::copy_from_checkpoint(live_payload<FunctionGeneratorState>(live),
                                      twin_payload<FunctionGeneratorState>(twin));
      break;
    case NodeKernel::NativeFunction:
      mseg_node::copy_from_checkpoint(live_payload<NativeFunctionState>(live), twin_payload<NativeFunctionState>(twin));
      break;
    case NodeKernel::Wavefolder:
      live_payload<WavefolderState>(live) = twin_payload<WavefolderState>(twin);
      break;
    case NodeKernel::Slew:
      live_payload<SlewState>(live) = twin_payload<SlewState>(twin);
      break;
    case NodeKernel::Filter:
      live_payload<FilterNodeState>(live) = twin_payload<FilterNodeState>(twin);
      break;
    case NodeKernel::StateVariable:
    case NodeKernel::NativeStateVariable:
      live_payload<StateVariableNodeState>(live) = twin_payload<StateVariableNodeState>(twin);
      break;
    case NodeKernel::Ladder:
    case NodeKernel::NativeLadder:
      live_payload<LadderNodeState>(live) = twin_payload<LadderNodeState>(twin);
      break;
    case NodeKernel::Comb:
      live_payload<CombResonatorNode>(live).copy_from_checkpoint(twin_payload<CombResonatorNode>(twin));
      break;
    case NodeKernel::FilterBank: {
      FilterBankNodeState& l = live_payload<FilterBankNodeState>(live);
      const FilterBankNodeState& t = twin_payload<FilterBankNodeState>(twin);
      filter::bank_copy_from(l.bank, t.bank);
      l.gain_db = t.gain_db;
      l.gain = t.gain;
      break;
    }
    case NodeKernel::SampleHoldBank:
      sample_hold_bank_node::copy_from_checkpoint(live_payload<SampleHoldBankNode>(live),
                                                  twin_payload<SampleHoldBankNode>(twin));
      break;
    case NodeKernel::ControlSequencer:
      control_sequence::copy_from_checkpoint(live_payload<ControlSequencerState>(live),
                                             twin_payload<ControlSequencerState>(twin));
      break;
    case NodeKernel::SamplePlayer:
      sample_player_node::copy_from_checkpoint(live_payload<SamplePlayerNode>(live), twin_payload<SamplePlayerNode>(twin));
      break;
    case NodeKernel::Granular:
      granular_node::copy_from_checkpoint(live_payload<GranularNode>(live), twin_payload<GranularNode>(twin));
      break;
    case NodeKernel::TriggerDelay:
      TriggerDelayNode::copy_from_checkpoint(live_payload<TriggerDelayNode>(live), twin_payload<TriggerDelayNode>(twin));
      break;
    case NodeKernel::SequentialSwitch:
      switch_node::copy_from_checkpoint(live_payload<SequentialSwitchNode>(live),
                                        twin_payload<SequentialSwitchNode>(twin));
      break;
    case NodeKernel::WideValue:
      wide_value::copy_from_checkpoint(live_payload<WideValueState>(live), twin_payload<WideValueState>(twin));
      break;
    default: break;
  }
  return true;
}

}  // namespace synth
