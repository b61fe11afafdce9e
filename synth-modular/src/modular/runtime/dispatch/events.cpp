// What a voice reset and a full note start do to each node state. Controls
// are read as their smoothing targets (the values last written), not their
// smoothed values, so a note start on a sounding voice sees the settings
// the player asked for.
#include <array>

#include "base/invariant.hpp"
#include "synth/modular/runtime/dispatch/node_runtime.hpp"

namespace synth {

namespace {

// A port index past the end of the row's table counts as unconnected, the same as a port with no
// cables. For a row with 3 ports, asking about port 5 gives true, so note_start can test a port
// without checking the table size first.
bool unconnected(const CompiledNode& row, std::size_t port) noexcept {
  return port >= row.ports.size() || row.ports[port].cable_count == 0;
}

template <typename T>
T& payload(NodeRuntime& node) noexcept {
  // The caller picks T from the kernel tag, so a null here means the tag and the stored payload
  // disagree. The callers are noexcept and have no error to return, hence the abort.
  T* p = node.state.get<T>();
  if (p == nullptr) base::invariant_failure_abort("internal error: entered unreachable code: node state tag binds its payload");
  return *p;
}

// The targets of the first `n` controls (at most 16).
std::array<float, 16> targets(const NodeRuntime& node, std::size_t n) noexcept {
  // Value-initialised, so entries from n up to 15 read as 0 when the node has fewer than 16
  // controls.
  std::array<float, 16> t{};
  for (std::size_t i = 0; i < n && i < t.size(); ++i) t[i] = node.target(i);
  return t;
}

// The targets of every control of a partial node (at most 11 node controls
// and 64 groups of 14).
constexpr std::size_t kMaxPartialNodeControls = 11 + 14 * 64;
// A stack copy sized for the largest partial node, 11 + 14 * 64 = 907 floats, so an event needs no
// heap memory for it. It is large for a local, which is why it is built just in the cases that
// read the groups.
struct PartialTargets {
  std::array<float, kMaxPartialNodeControls> values{};
  std::size_t count = 0;

  explicit PartialTargets(const NodeRuntime& node) noexcept {
    // Extra controls are dropped, not written past the array. Entries beyond count stay 0, so a
    // fixed index such as values[5] is defined even on a short node.
    count = node.controls.size() < values.size() ? node.controls.size() : values.size();
    for (std::size_t i = 0; i < count; ++i) values[i] = node.target(i);
  }
  // The controls after the first `fixed` ones. With 35 controls and fixed = 7 the span holds 28
  // values, two groups of 14. The test comes before the subtraction because count - fixed is
  // unsigned and would wrap on a short node. The span points into this object and must not outlive
  // it.
  std::span<const float> groups(std::size_t fixed) const noexcept {
    return count > fixed ? std::span<const float>(values.data() + fixed, count - fixed) : std::span<const float>{};
  }
};

// A control's target in the node's parameter precision.
double target_value(const NodeRuntime& node, std::size_t control) noexcept {
  // Widening a float to double is exact, so callers can use one double path for both precisions.
  // Reading the binary64 target directly keeps the digits that a trip through float would round
  // off.
  return node.has_wide_controls() ? node.wide_target(control) : static_cast<double>(node.target(control));
}

// The `phase` control's target, binary64 where the node has binary64 controls.
double start_phase(const NodeRuntime& node) noexcept { return target_value(node, 5); }

// Control 6 is read without a size check, unlike in on(). The kernels that reach this are the FM
// sources, the wavetable and the two partial nodes, and they must have at least 7 controls. A NaN
// compares false and so does not retrigger.
bool retriggers(const NodeRuntime& node) noexcept { return node.target(6) >= 0.5f; }

// Shared by reset, which calls it unconditionally, and note_start, which asks retriggers first.
// NativeFm takes its phase through start_phase and so keeps binary64; the other two take the float
// target.
void restart_source(NodeRuntime& node) noexcept {
  switch (node.state.kernel()) {
    case NodeKernel::FmSource: FmOperatorNode::restart(payload<FmOperatorState>(node), node.target(5)); return;
    case NodeKernel::NativeFm: NativeFmNode::restart(payload<NativeFmState>(node), start_phase(node)); return;
    case NodeKernel::Wavetable: WavetableNode::restart(payload<WavetableState>(node), node.target(5)); return;
    default: return;
  }
}

// The targets of every control (at most the largest catalogue).
constexpr std::size_t kMaxControls = 10 + 3 * 64;

// Sized for 10 + 3 * 64 = 202 controls. span() points into the object itself: in a call such as
// restart(s, all_targets(node).span()) the temporary lives until the call returns, so a callee may
// read the span but must not store it.
struct Targets {
  std::array<float, kMaxControls> values{};
  std::size_t count = 0;
  std::span<const float> span() const noexcept { return {values.data(), count}; }
};

Targets all_targets(const NodeRuntime& node) noexcept {
  Targets t;
  // Clamped to the array, so count never exceeds what values holds and span() stays in bounds.
  t.count = node.controls.size() < kMaxControls ? node.controls.size() : kMaxControls;
  for (std::size_t i = 0; i < t.count; ++i) t.values[i] = node.target(i);
  return t;
}

struct WideTargets {
  std::array<double, kMaxControls> values{};
  std::size_t count = 0;
  std::span<const double> span() const noexcept { return {values.data(), count}; }
};

WideTargets all_wide_targets(const NodeRuntime& node) noexcept {
  // Callers either test has_wide_controls() first or handle NativeFunction, whose construction in
  // build_node_state refuses an empty binary64 span. Getting here without wide controls therefore
  // breaks an invariant.
  if (!node.has_wide_controls()) {
    base::invariant_failure_abort("internal error: entered unreachable code: compiled native function values");
  }
  WideTargets t;
  t.count = node.wide_controls.size() < kMaxControls ? node.wide_controls.size() : kMaxControls;
  for (std::size_t i = 0; i < t.count; ++i) t.values[i] = node.wide_target(i);
  return t;
}

// A toggle's target is on at 0.5 or more (a NaN is off).
bool on(const NodeRuntime& node, std::size_t control) noexcept {
  // The size test makes a toggle that the node does not have read as off, so note_start leaves
  // such a node running.
  return control < node.controls.size() && node.target(control) >= 0.5f;
}

// Re-reads the switch settings from the targets and restarts it.
void events_restart_switch(NodeRuntime& node) noexcept {
  SequentialSwitchNode& s = payload<SequentialSwitchNode>(node);
  // The binary64 targets are preferred when present, so the switch settings are not rounded
  // through float on a restart.
  if (node.has_wide_controls()) {
    switch_node::restart(s, all_wide_targets(node).span());
  } else {
    switch_node::restart(s, all_targets(node).span());
  }
}

}  // namespace

// Chooses by kernel tag, then either overwrites the stored state directly or hands the payload to
// the node's own reset with the current targets. Unlike note_start it ignores retrigger toggles
// and cables. The salt matters to Noise alone; ColoredNoise restarts from its targets. A new
// kernel needs a case here and in note_start, since both defaults abort.
void node_events::reset(NodeRuntime& node, const CompiledNode& row, std::uint32_t salt) noexcept {
  (void)row;
  switch (node.state.kernel()) {
    case NodeKernel::Noise:
      // A salt of 0 is stored as 1, so x never starts at 0 after a reset. Salts 0 and 1 therefore
      // give the same sequence.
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
      // The remembered gate is cleared together with the envelope. Left high, it would make a gate
      // that is still high look already handled, and the envelope would not start again.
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
      if (node.has_wide_controls()) {
        // The empty argument takes the place of binary32 values; a node with wide controls passes
        // its binary64 targets instead.
        wide_value::reset(payload<WideValueState>(node), {}, all_wide_targets(node).span());
      } else {
        wide_value::reset(payload<WideValueState>(node), all_targets(node).span());
      }
      return;
    case NodeKernel::SequentialSwitch:
      events_restart_switch(node);
      return;
    case NodeKernel::TriggerDelay:
      TriggerDelayNode::clear(payload<TriggerDelayNode>(node));
      return;
    case NodeKernel::SamplePlayer:
      sample_player_node::reset(payload<SamplePlayerNode>(node));
      return;
    case NodeKernel::Granular:
      granular_node::reset(payload<GranularNode>(node));
      return;
    case NodeKernel::ControlSequencer:
      control_sequence::restart(payload<ControlSequencerState>(node), all_targets(node).span());
      return;
    case NodeKernel::SampleHoldBank:
      sample_hold_bank_node::clear(payload<SampleHoldBankNode>(node));
      return;
    // Listed although there is nothing to do, because falling through to the default would abort.
    case NodeKernel::Utility:
      return;
    case NodeKernel::FmSource:
    case NodeKernel::NativeFm:
    case NodeKernel::Wavetable:
      restart_source(node);
      return;
    case NodeKernel::Partials: {
      PartialBank& bank = payload<PartialBank>(node);
      const PartialTargets t(node);
      // Control 5 gives the common start phase and the groups begin after 7 node controls. The
      // envelopes are cleared too, so the partials stay closed until open_envelopes runs at a note
      // start or the node itself opens them.
      PartialBank::reset_phases(bank, t.values[5], t.groups(7));
      PartialBank::clear_envelopes(bank);
      return;
    }
    case NodeKernel::SpectralMorph: {
      SpectralMorphState& state = payload<SpectralMorphState>(node);
      // The phase restart is handed over as a request with the new phase, while the envelopes in
      // the inner bank are cleared at once.
      SpectralMorphNode::request_restart(state, node.target(5));
      PartialBank::clear_envelopes(state.bank);
      return;
    }
    case NodeKernel::Oscillator:
      oscillator_node::restart(payload<OscillatorState>(node), start_phase(node));
      return;
    case NodeKernel::Lfo:
      lfo_node::restart(payload<LfoState>(node));
      return;
    case NodeKernel::StepSequencer:
      step_clock::reset(payload<StepClockState>(node));
      return;
    case NodeKernel::MusicalClock:
      musical_clock_node::reset(payload<MusicalClockState>(node));
      return;
    case NodeKernel::Unison:
      unison_node::restart(payload<UnisonNodeState>(node), all_targets(node).span());
      return;
    case NodeKernel::SyncOscillator:
      // Indices 5 and 10 are read without a check here; build_node_state has already required 11
      // controls for both sync kernels.
      sync_node::restart(payload<SyncOscillatorNodeState>(node), node.target(5), node.target(10));
      return;
    case NodeKernel::MultiWave:
      sync_node::restart(payload<MultiWaveNodeState>(node), node.target(5), node.target(10));
      return;
    case NodeKernel::ColoredNoise:
      noise_node::restart(payload<NoiseNode>(node), all_targets(node).span());
      return;
    case NodeKernel::Wavefolder:
      wavefolder_node::clear(payload<WavefolderState>(node));
      return;
    case NodeKernel::Filter:
      filter_node::clear(payload<FilterNodeState>(node));
      return;
    case NodeKernel::FilterBank:
      filter_bank_node::clear(payload<FilterBankNodeState>(node));
      return;
    case NodeKernel::Comb:
      CombResonatorNode::clear(payload<CombResonatorNode>(node));
      return;
    // Both kernels share one payload type, so one clear serves the binary32 and the native
    // variant. The ladder pair below works the same way.
    case NodeKernel::StateVariable:
    case NodeKernel::NativeStateVariable:
      filter_node::clear(payload<StateVariableNodeState>(node));
      return;
    case NodeKernel::Ladder:
    case NodeKernel::NativeLadder:
      filter_node::clear(payload<LadderNodeState>(node));
      return;
    case NodeKernel::Slew: {
      SlewState& s = payload<SlewState>(node);
      // All three targets are loaded before restart so that it runs with the new settings. A note
      // start differs: it passes the stored rise and fall back in.
      s.set_rates(target_value(node, 0), target_value(node, 1), target_value(node, 2));
      s.restart();
      return;
    }
    case NodeKernel::FunctionGenerator:
      mseg_node::reset(payload<FunctionGeneratorState>(node), all_targets(node).span());
      return;
    case NodeKernel::NativeFunction:
      mseg_node::reset(payload<NativeFunctionState>(node), all_wide_targets(node).span());
      return;
    default:
      // Each node family adds its reset with its state.
      base::invariant_failure_abort("internal error: entered unreachable code: reset of a node state not built");
  }
}

// Decides per kernel whether a new note touches the state. Envelope-like nodes start unless a
// cable drives their gate, many others restart when their own toggle is on, the step sequencer
// resets on each note, and the group that returns at once keeps running. Targets are re-read for
// the nodes that do restart.
void node_events::note_start(NodeRuntime& node, const CompiledNode& row) noexcept {
  switch (node.state.kernel()) {
    case NodeKernel::Envelope:
      // With a cable on port 0 the cable's signal starts the envelope, and the note must not start
      // it as well.
      if (unconnected(row, 0)) {
        EnvelopeNodeState& e = payload<EnvelopeNodeState>(node);
        e.envelope.start();
        // The voice gate the port reads is already high: no second start.
        e.gate = true;
      }
      return;
    case NodeKernel::Contour:
      if (unconnected(row, 0)) {
        // n is capped at 16, the size of the array that targets returns, so the span below cannot
        // run past it.
        const std::size_t n = node.controls.size() < 16 ? node.controls.size() : 16;
        const std::array<float, 16> t = targets(node, n);
        contour_envelope::note_start(payload<ContourNodeState>(node), std::span<const float>(t.data(), n));
      }
      return;
    // Apart from Utility, these are nodes that reset does change. A note start leaves them alone,
    // so a filter keeps its memory and a clock keeps its position when a sounding voice takes a
    // new note.
    case NodeKernel::Noise:
    case NodeKernel::SampleHold:
    case NodeKernel::UnitDelay:
    case NodeKernel::Utility:
    case NodeKernel::MusicalClock:
    case NodeKernel::Filter:
    case NodeKernel::StateVariable:
    case NodeKernel::NativeStateVariable:
    case NodeKernel::Ladder:
    case NodeKernel::NativeLadder:
    case NodeKernel::FilterBank:
      return;
    case NodeKernel::Oscillator:
      if (on(node, 6)) oscillator_node::restart(payload<OscillatorState>(node), start_phase(node));
      return;
    case NodeKernel::Lfo:
      if (on(node, 3)) lfo_node::restart(payload<LfoState>(node));
      return;
    case NodeKernel::StepSequencer:
      step_clock::reset(payload<StepClockState>(node));
      return;
    case NodeKernel::Unison:
      if (on(node, 6)) unison_node::restart(payload<UnisonNodeState>(node), all_targets(node).span());
      return;
    case NodeKernel::SyncOscillator:
      if (on(node, 6)) sync_node::restart(payload<SyncOscillatorNodeState>(node), node.target(5), node.target(10));
      return;
    case NodeKernel::MultiWave:
      if (on(node, 6)) sync_node::restart(payload<MultiWaveNodeState>(node), node.target(5), node.target(10));
      return;
    case NodeKernel::ColoredNoise:
      if (on(node, 6)) noise_node::restart(payload<NoiseNode>(node), all_targets(node).span());
      return;
    case NodeKernel::Comb:
      if (on(node, 8)) CombResonatorNode::clear(payload<CombResonatorNode>(node));
      return;
    case NodeKernel::Wavefolder:
      if (on(node, 6)) wavefolder_node::clear(payload<WavefolderState>(node));
      return;
    case NodeKernel::Slew:
      if (on(node, 3)) {
        // The rates keep their settings; only the reset value is re-read.
        SlewState& s = payload<SlewState>(node);
        s.set_rates(s.rise, s.fall, target_value(node, 2));
        s.restart();
      }
      return;
    case NodeKernel::FunctionGenerator:
      // A cable on either port is enough to take the start away from the note.
      if (unconnected(row, 0) && unconnected(row, 1)) {
        mseg_node::note_start(payload<FunctionGeneratorState>(node), all_targets(node).span());
      }
      return;
    case NodeKernel::NativeFunction:
      if (unconnected(row, 0) && unconnected(row, 1)) {
        mseg_node::note_start(payload<NativeFunctionState>(node), all_wide_targets(node).span());
      }
      return;
    case NodeKernel::FmSource:
    case NodeKernel::NativeFm:
    case NodeKernel::Wavetable:
      if (retriggers(node)) restart_source(node);
      return;
    case NodeKernel::Partials: {
      PartialBank& bank = payload<PartialBank>(node);
      const PartialTargets t(node);
      // Phases and envelopes are decided separately: the toggle governs the phases, a cable on
      // port 4 governs the envelopes. With the toggle off and port 4 connected, a note changes
      // nothing here.
      if (retriggers(node)) PartialBank::reset_phases(bank, t.values[5], t.groups(7));
      if (unconnected(row, 4)) PartialBank::open_envelopes(bank, t.groups(7));
      return;
    }
    case NodeKernel::SpectralMorph: {
      SpectralMorphState& state = payload<SpectralMorphState>(node);
      if (retriggers(node)) SpectralMorphNode::request_restart(state, node.target(5));
      if (unconnected(row, 4)) {
        // Copied only when the envelopes open, since the restart request needs just control 5. The
        // groups start at 11 on this node, against 7 for Partials.
        const PartialTargets t(node);
        PartialBank::open_envelopes(state.bank, t.groups(11));
      }
      return;
    }
    case NodeKernel::WideValue: {
      WideValueState& state = payload<WideValueState>(node);
      // The toggle sits at control 5 for the sequential switch, matching the SequentialSwitch
      // kernel below, and at control 0 for the other sub kinds.
      const bool reset = on(node, state.sub_kind == wide_value::kSequentialSwitch ? 5 : 0);
      if (!reset) return;
      if (node.has_wide_controls()) {
        wide_value::note_start(state, true, {}, all_wide_targets(node).span());
      } else {
        wide_value::note_start(state, true, all_targets(node).span());
      }
      return;
    }
    case NodeKernel::SequentialSwitch:
      if (on(node, 5)) events_restart_switch(node);
      return;
    case NodeKernel::SamplePlayer:
      // The note is passed on in both cases, along with whether port 5 has a cable; the player
      // decides what that means. Granular does the same with port 7.
      sample_player_node::note_start(payload<SamplePlayerNode>(node), !unconnected(row, 5));
      return;
    case NodeKernel::Granular:
      granular_node::note_start(payload<GranularNode>(node), !unconnected(row, 7));
      return;
    case NodeKernel::TriggerDelay:
      if (on(node, 1)) TriggerDelayNode::clear(payload<TriggerDelayNode>(node));
      return;
    case NodeKernel::ControlSequencer:
      if (on(node, 6)) control_sequence::restart(payload<ControlSequencerState>(node), all_targets(node).span());
      return;
    case NodeKernel::SampleHoldBank:
      if (on(node, 0)) sample_hold_bank_node::clear(payload<SampleHoldBankNode>(node));
      return;
    default:
      base::invariant_failure_abort("internal error: entered unreachable code: note start of a node state not built");
  }
}

// Under an overlay the control arrays hold modulated values, left there by refresh_controls. The
// unmodulated bases are loaded back first, so the node starts from its own settings and not from
// the previous note's modulation.
void node_events::start_node(NodeRuntime& node, const CompiledNode& row) noexcept {
  if (node.overlay) {
    if (node.has_wide_controls()) {
      node.overlay->load_wide_bases(node.wide_controls);
      const std::size_t n = node.controls.size() < node.wide_controls.size() ? node.controls.size() : node.wide_controls.size();
      // The float controls mirror the binary64 ones and must be refreshed whenever those change,
      // or code that reads the float side would still see modulated values.
      for (std::size_t i = 0; i < n; ++i) node.controls[i] = static_cast<float>(node.wide_controls[i]);
    } else {
      node.overlay->load_bases(node.controls);
    }
  }
  note_start(node, row);
}

}  // namespace synth
