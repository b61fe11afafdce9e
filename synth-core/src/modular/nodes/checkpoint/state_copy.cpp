/*
 * Brings a live voice back to the state held in its twin. NodeStates::copy_from_checkpoint first
 * compares what binds the two voices, then runs through the nodes: copy_node checks the shapes and
 * copies the record, copy_node_state picks the payload copy by kernel, and the arrays follow in
 * one block copy. The voice's own fields come last. A different binding is reported through the
 * returned flag with nothing written, while a mismatch found deeper down aborts, since the live
 * voice may then be half copied.
 */
#include "synth/modular/nodes/checkpoint/state_copy.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <span>
#include <variant>

#include "base/invariant.hpp"
#include "synth/modular/storage/small_copy.hpp"
#include "synth/modular/runtime/modular_voice.hpp"

namespace synth {

namespace {

bool is_function(NodeKernel k) noexcept { return k == NodeKernel::FunctionGenerator || k == NodeKernel::NativeFunction; }
bool is_state_variable(NodeKernel k) noexcept {
  return k == NodeKernel::StateVariable || k == NodeKernel::NativeStateVariable;
}
bool is_ladder(NodeKernel k) noexcept { return k == NodeKernel::Ladder || k == NodeKernel::NativeLadder; }

template <typename T>
T& live_payload(NodeState& state) {
  // The kernel that chose T and the stored payload must agree: get returns null for another type,
  // and going on would read the wrong state, so the process aborts.
  T* p = state.get<T>();
  if (p == nullptr) base::invariant_failure_abort("internal error: entered unreachable code: node state tag binds its payload");
  return *p;
}

// The twin side is const, so a copy cannot change the saved state.
template <typename T>
const T& twin_payload(const NodeState& state) {
  const T* p = state.get<T>();
  if (p == nullptr) base::invariant_failure_abort("internal error: entered unreachable code: node state tag binds its payload");
  return *p;
}

[[noreturn]] void unreachable(const char* what) noexcept { base::invariant_failure_abort(what); }

// Copies a twin's array into the live block of the same length.
template <typename T>
[[gnu::always_inline]] inline void copy_array(std::span<T> live, std::span<const T> twin, const char* what) noexcept {
  // elements gets one count for both sides, so unequal lengths must stop here or the copy would
  // run past the shorter array.
  if (live.size() != twin.size()) unreachable(what);
  small_copy::elements(live.data(), twin.data(), live.size());
}

// The kinds whose binary64 form runs as a wide value family.
bool has_wide_family(NodeKernel k) noexcept {
  return k == NodeKernel::SampleHold || k == NodeKernel::SampleHoldBank || k == NodeKernel::SequentialSwitch ||
         k == NodeKernel::UnitDelay;
}

bool is_fm(NodeKernel k) noexcept { return k == NodeKernel::FmSource || k == NodeKernel::NativeFm; }

// Copies a node's record and checks its changing arrays. When both records
// keep those arrays in their voices' blocks (false when one was built on its
// own), the caller moves the blocks whole.
bool copy_node(NodeRuntime& live, const NodeRuntime& twin) noexcept {
  live.smoothers.check_checkpoint_twin(twin.smoothers);
  // Lengths are compared here but the contents stay untouched; the block copy or copy_node_arrays
  // moves them later and relies on these checks.
  if (live.controls.size() != twin.controls.size()) unreachable("assertion failed: checkpoint control count");
  if (live.has_wide_controls() != twin.has_wide_controls()) {
    unreachable("internal error: entered unreachable code: checkpoint parameter domain");
  }
  if (live.wide_controls.size() != twin.wide_controls.size()) unreachable("assertion failed: checkpoint parameter count");
  if (live.pending.words.size() != twin.pending.words.size()) {
    unreachable("assertion failed: checkpoint pending control words");
  }
  // These two are copied with the record; the words they go with are among the arrays and follow
  // later.
  live.pending.primary = twin.pending.primary;
  live.pending.summary = twin.pending.summary;
  // An overlay must be on both sides or on neither, because its copy works in place and does not
  // create one.
  if (live.overlay.has_value() != twin.overlay.has_value()) {
    unreachable("internal error: entered unreachable code: checkpoint construction shape");
  }
  if (live.overlay) live.overlay->copy_from_checkpoint(*twin.overlay);
  live.has_overlay = twin.has_overlay;
  node_state_copy::copy_node_state(live.state, twin.state);
  // One record kept outside its block is enough for false, since the block copy would then miss
  // its arrays.
  return live.is_placed() && twin.is_placed();
}

// The changing arrays of two checked records, one at a time.
void copy_node_arrays(NodeRuntime& live, const NodeRuntime& twin) noexcept {
  // Takes the live lengths for both sides, which copy_node has already found equal.
  live.smoothers.copy_from_checkpoint(twin.smoothers);
  small_copy::elements(live.controls.data(), twin.controls.data(), live.controls.size());
  small_copy::elements(live.wide_controls.data(), twin.wide_controls.data(), live.wide_controls.size());
  small_copy::elements(live.pending.words.data(), twin.pending.words.data(), live.pending.words.size());
}

}  // namespace

namespace {

// The kinds copy_source_state copies.
bool is_source_kind(NodeKernel kernel) noexcept {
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
    case NodeKernel::Comb:
    case NodeKernel::SampleHoldBank:
    case NodeKernel::SequentialSwitch:
    case NodeKernel::TriggerDelay:
    case NodeKernel::ControlSequencer:
    case NodeKernel::SamplePlayer:
    case NodeKernel::Granular:
    case NodeKernel::WideValue: return true;
    default: return false;
  }
}

// The copy of one payload whose twin is of the same kernel, with the law
// checks of each kind: one branch on the kernel, then the kind's copy.
void copy_payload(NodeState& live, const NodeState& twin, NodeKernel kernel) noexcept {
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
      // Plain assignment takes the whole record over, so a field added to such a state needs no
      // change here.
      live_payload<WavefolderState>(live) = twin_payload<WavefolderState>(twin);
      break;
    case NodeKernel::Slew:
      live_payload<SlewState>(live) = twin_payload<SlewState>(twin);
      break;
    case NodeKernel::Filter:
      live_payload<FilterNodeState>(live) = twin_payload<FilterNodeState>(twin);
      break;
    // Native and plain kernels share one payload type here, so the accessors could not tell them
    // apart; the equal kernels required on entry do.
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
      // The bank has a copy of its own; the gains beside it are taken one by one, so a field added
      // to FilterBankNodeState must be added here too.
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
    case NodeKernel::Noise: live_payload<NoiseState>(live) = twin_payload<NoiseState>(twin); break;
    case NodeKernel::SampleHold: live_payload<SampleHoldState>(live) = twin_payload<SampleHoldState>(twin); break;
    case NodeKernel::UnitDelay: live_payload<UnitDelayState>(live) = twin_payload<UnitDelayState>(twin); break;
    case NodeKernel::Envelope: {
      EnvelopeNodeState& l = live_payload<EnvelopeNodeState>(live);
      const EnvelopeNodeState& t = twin_payload<EnvelopeNodeState>(twin);
      // As with the filter bank, the parts are copied one by one: the envelope by its law, then
      // the two fields kept beside it.
      envelope_law::copy_from_checkpoint(l.envelope, t.envelope);
      l.applied = t.applied;
      l.gate = t.gate;
      break;
    }
    case NodeKernel::Contour: live_payload<ContourNodeState>(live) = twin_payload<ContourNodeState>(twin); break;
    case NodeKernel::Utility:
      utility_node::copy_from_checkpoint(live_payload<UtilityState>(live), twin_payload<UtilityState>(twin));
      break;
    case NodeKernel::FmSource:
      FmOperatorNode::copy_from_checkpoint(live_payload<FmOperatorState>(live), twin_payload<FmOperatorState>(twin));
      break;
    case NodeKernel::NativeFm:
      NativeFmNode::copy_from_checkpoint(live_payload<NativeFmState>(live), twin_payload<NativeFmState>(twin));
      break;
    case NodeKernel::Wavetable:
      WavetableNode::copy_from_checkpoint(live_payload<WavetableState>(live), twin_payload<WavetableState>(twin));
      break;
    case NodeKernel::Partials:
      PartialBank::copy_from_checkpoint(live_payload<PartialBank>(live), twin_payload<PartialBank>(twin));
      break;
    case NodeKernel::SpectralMorph:
      SpectralMorphNode::copy_from_checkpoint(live_payload<SpectralMorphState>(live),
                                              twin_payload<SpectralMorphState>(twin));
      break;
    default:
      // A kind that keeps no state of its own yet holds the empty payload.
      if (live.get<std::monostate>() == nullptr || twin.get<std::monostate>() == nullptr) {
        unreachable("internal error: entered unreachable code: checkpoint node kind");
      }
      break;
  }
}

// The checks between two kernels of the source kinds that differ.
void check_source_laws(NodeKernel kernel, NodeKernel other) noexcept {
  if (is_function(kernel) && is_function(other)) unreachable("internal error: entered unreachable code: checkpoint function law");
  if ((is_state_variable(kernel) && is_state_variable(other)) || (is_ladder(kernel) && is_ladder(other))) {
    unreachable("internal error: entered unreachable code: checkpoint filter law");
  }
}

}  // namespace

// Returns false, with nothing copied, when the live kernel is not a source kind, and this comes
// before the general mismatch test: a live Envelope gives false even if the twin is an Lfo, while
// a live Lfo with an Envelope twin aborts.
bool node_state_copy::copy_source_state(NodeState& live, const NodeState& twin) {
  const NodeKernel kernel = live.kernel();
  const NodeKernel other = twin.kernel();
  if (kernel != other) check_source_laws(kernel, other);
  if (!is_source_kind(kernel)) return false;
  if (other != kernel) unreachable("internal error: entered unreachable code: checkpoint node kind");
  copy_payload(live, twin, kernel);
  return true;
}

// Once the kernels differ, no path returns; the tests that follow choose which message the abort
// carries, from the more specific to the general.
void node_state_copy::copy_node_state(NodeState& live, const NodeState& twin) noexcept {
  const NodeKernel kernel = live.kernel();
  const NodeKernel other = twin.kernel();
  if (kernel == other) {
    copy_payload(live, twin, kernel);
    return;
  }
  // Twins of one program never differ here; name the law that does.
  if ((kernel == NodeKernel::WideValue && has_wide_family(other)) ||
      (other == NodeKernel::WideValue && has_wide_family(kernel))) {
    unreachable("internal error: entered unreachable code: checkpoint signal precision");
  }
  if (is_fm(kernel) && is_fm(other)) unreachable("internal error: entered unreachable code: checkpoint native FM law");
  check_source_laws(kernel, other);
  unreachable("internal error: entered unreachable code: checkpoint node kind");
}

CheckpointCopyFlag NodeStates::copy_from_checkpoint(ModularVoice& live, const ModularVoice& twin) noexcept {
  // The binding: the program, the voice's place in its bank, its two
  // rates, and the shape its resources gave it. Compared, never copied.
  const auto binding = [](const ModularVoice& v) {
    // Packs both rates by their bits, the sample rate low and the internal rate high, so the
    // comparison is exact: 0.0 and -0.0 differ, and a NaN equals itself.
    const std::uint64_t rates = std::uint64_t{std::bit_cast<std::uint32_t>(v.sample_rate_)} |
                                std::uint64_t{std::bit_cast<std::uint32_t>(v.internal_rate_)} << 32;
    // Fields start at bits 0, 32, 40 and 41. With output_left_ 3, two sub-steps, a filtered output
    // and no tempo node the word is 0x10200000003.
    const std::uint64_t shape = std::uint64_t{v.output_left_} | std::uint64_t{v.sub_steps_} << 32 |
                                std::uint64_t{v.output_.is_filtered() ? 1u : 0u} << 40 |
                                std::uint64_t{v.has_tempo_node_ ? 1u : 0u} << 41;
    // Programs are compared by address, so an equal program built a second time does not match.
    return std::array<std::uint64_t, 4>{static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(v.program_.get())),
                                        v.voice_, rates, shape};
  };
  // Nothing has been written yet, so a mismatched twin leaves the live voice as it was; true in
  // the flag stands for that.
  if (binding(live) != binding(twin)) return {true};

  const std::size_t count = std::min(live.nodes_.size(), twin.nodes_.size());
  bool all_in_blocks = true;
  // &= does not short-circuit, so copy_node runs for each node even after one has returned false;
  // && would leave later nodes uncopied.
  for (std::size_t i = 0; i < count; ++i) all_in_blocks &= copy_node(live.nodes_[i], twin.nodes_[i]);
  // The nodes' changing arrays, every node's checked above: one pass over
  // the block, then (only when a record was built apart from its voice)
  // that record's arrays on their own.
  if (live.block_.size() != twin.block_.size()) unreachable("assertion failed: checkpoint voice block length");
  // The whole block is copied by bytes, so both voices must have their arrays at the same offsets.
  // memcpy must not be given null pointers even for zero bytes, hence the test for an empty block.
  if (live.block_.size() != 0) std::memcpy(live.block_.bytes().data(), twin.block_.bytes().data(), live.block_.size());
  if (!all_in_blocks) {
    for (std::size_t i = 0; i < count; ++i) {
      // An array kept apart on either side was not carried over by the block copy. This runs after
      // it, so that it has the last word for such nodes.
      if (!live.nodes_[i].is_placed() || !twin.nodes_[i].is_placed()) copy_node_arrays(live.nodes_[i], twin.nodes_[i]);
    }
  }

  // These buffers are outside the nodes' records, so they are length-checked and copied here.
  copy_array(std::span<float>(live.signals_), std::span<const float>(twin.signals_),
             "assertion failed: checkpoint signal count");
  copy_array(std::span<float>(live.scratch_), std::span<const float>(twin.scratch_),
             "assertion failed: checkpoint input scratch length");
  PortCarry::copy_from(live.port_carry_, twin.port_carry_);

  // For the optional parts, presence is compared and the contents copied in place, so the copy
  // neither adds nor drops a part.
  if (live.carrier_.has_value() != twin.carrier_.has_value()) {
    unreachable("internal error: entered unreachable code: same program binds graph signal domain");
  }
  if (live.carrier_) Binary64Carrier::copy_from(*live.carrier_, *twin.carrier_);
  if (live.timing_.has_value() != twin.timing_.has_value()) {
    unreachable("internal error: entered unreachable code: same program and resources bind transport shape");
  }
  if (live.timing_) live.timing_->copy_from_checkpoint(*twin.timing_);
  if (live.glide_.has_value() != twin.glide_.has_value()) {
    unreachable("internal error: entered unreachable code: same program binds play mode");
  }
  // The mono glide is a plain record: configuration, slew, target, flags.
  if (live.glide_) *live.glide_ = *twin.glide_;

  // From here on come the fields kept in the voice itself. One that changes while rendering and is
  // missing from this list would keep its later value after a restore.
  envelope_law::copy_from_checkpoint(live.envelope_, twin.envelope_);
  live.output_.copy_from_checkpoint(twin.output_);
  live.transport_ = twin.transport_;
  live.performance_ = twin.performance_;
  live.start_count_ = twin.start_count_;
  live.start_count_exact_ = twin.start_count_exact_;
  live.et_pitch_bits_ = twin.et_pitch_bits_;
  live.et_frequency_ = twin.et_frequency_;
  live.cache_reference_bits_ = twin.cache_reference_bits_;
  live.cache_offset_bits_ = twin.cache_offset_bits_;
  live.cache_frequency_ = twin.cache_frequency_;
  live.tuning_ = twin.tuning_;
  live.tuning_offset_ = twin.tuning_offset_;
  live.key_frequency_ = twin.key_frequency_;
  live.bend_ = twin.bend_;
  live.settings_ = twin.settings_;
  live.gain_smoother_ = twin.gain_smoother_;
  live.velocity_smoother_ = twin.velocity_smoother_;
  live.note_pitch_ = twin.note_pitch_;
  live.velocity_ = twin.velocity_;
  live.fade_gain_ = twin.fade_gain_;
  live.fade_factor_ = twin.fade_factor_;
  live.rendered_ = twin.rendered_;
  live.tuning_active_ = twin.tuning_active_;
  live.gate_ = twin.gate_;
  live.fading_ = twin.fading_;
  // False tells the caller that the bindings matched and the copy is complete.
  return {false};
}

}  // namespace synth
