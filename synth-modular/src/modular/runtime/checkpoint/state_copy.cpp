#include "synth/modular/runtime/checkpoint/state_copy.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <span>
#include <type_traits>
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

[[noreturn]] void unreachable(const char* what) noexcept { base::invariant_failure_abort(what); }

// A plain record taken whole through the block copy: an assignment of a
// record of this size may compile to a string move, which starts slowly.
template <typename T>
[[gnu::always_inline]] inline void copy_plain(T& live, const T& twin) noexcept {
  static_assert(std::is_trivially_copyable_v<T>);
  small_copy::bytes(&live, &twin, sizeof(T));
}

// Copies a twin's array into the live block of the same length.
template <typename T>
[[gnu::always_inline]] inline void copy_array(std::span<T> live, std::span<const T> twin, const char* what) noexcept {
  if (live.size() != twin.size()) unreachable(what);
  small_copy::elements(live.data(), twin.data(), live.size());
}

// The kinds whose binary64 form runs as a wide value family.
bool has_wide_family(NodeKernel k) noexcept {
  return k == NodeKernel::SampleHold || k == NodeKernel::SampleHoldBank || k == NodeKernel::SequentialSwitch ||
         k == NodeKernel::UnitDelay;
}

bool is_fm(NodeKernel k) noexcept { return k == NodeKernel::FmSource || k == NodeKernel::NativeFm; }

// The structure checks of one record against its twin's: smoother
// precision and count, the lengths of its changing arrays, its overlay's
// presence and shape. True when both records keep those arrays in their
// voices' blocks (false when one was built on its own).
bool check_record(const NodeRuntime& live, const NodeRuntime& twin) noexcept {
  live.smoothers.check_checkpoint_twin(twin.smoothers);
  if (live.controls.size() != twin.controls.size()) unreachable("assertion failed: checkpoint control count");
  if (live.has_wide_controls() != twin.has_wide_controls()) {
    unreachable("internal error: entered unreachable code: checkpoint parameter domain");
  }
  if (live.wide_controls.size() != twin.wide_controls.size()) unreachable("assertion failed: checkpoint parameter count");
  if (live.pending.words.size() != twin.pending.words.size()) {
    unreachable("assertion failed: checkpoint pending control words");
  }
  if (live.overlay.has_value() != twin.overlay.has_value()) {
    unreachable("internal error: entered unreachable code: checkpoint construction shape");
  }
  if (live.overlay) live.overlay->check_checkpoint_twin(*twin.overlay);
  return live.is_placed() && twin.is_placed();
}

// The changing arrays of two checked records, one at a time.
void copy_node_arrays(NodeRuntime& live, const NodeRuntime& twin) noexcept {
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
      copy_plain(live_payload<WavefolderState>(live), twin_payload<WavefolderState>(twin));
      break;
    case NodeKernel::Slew:
      copy_plain(live_payload<SlewState>(live), twin_payload<SlewState>(twin));
      break;
    case NodeKernel::Filter:
      copy_plain(live_payload<FilterNodeState>(live), twin_payload<FilterNodeState>(twin));
      break;
    case NodeKernel::StateVariable:
    case NodeKernel::NativeStateVariable:
      copy_plain(live_payload<StateVariableNodeState>(live), twin_payload<StateVariableNodeState>(twin));
      break;
    case NodeKernel::Ladder:
    case NodeKernel::NativeLadder:
      copy_plain(live_payload<LadderNodeState>(live), twin_payload<LadderNodeState>(twin));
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
    case NodeKernel::Noise: copy_plain(live_payload<NoiseState>(live), twin_payload<NoiseState>(twin)); break;
    case NodeKernel::SampleHold: copy_plain(live_payload<SampleHoldState>(live), twin_payload<SampleHoldState>(twin)); break;
    case NodeKernel::UnitDelay: copy_plain(live_payload<UnitDelayState>(live), twin_payload<UnitDelayState>(twin)); break;
    case NodeKernel::Envelope: {
      EnvelopeNodeState& l = live_payload<EnvelopeNodeState>(live);
      const EnvelopeNodeState& t = twin_payload<EnvelopeNodeState>(twin);
      envelope_law::copy_from_checkpoint(l.envelope, t.envelope);
      l.applied = t.applied;
      l.gate = t.gate;
      break;
    }
    case NodeKernel::Contour: copy_plain(live_payload<ContourNodeState>(live), twin_payload<ContourNodeState>(twin)); break;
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

bool node_state_copy::copy_source_state(NodeState& live, const NodeState& twin) {
  const NodeKernel kernel = live.kernel();
  const NodeKernel other = twin.kernel();
  if (kernel != other) check_source_laws(kernel, other);
  if (!is_source_kind(kernel)) return false;
  if (other != kernel) unreachable("internal error: entered unreachable code: checkpoint node kind");
  copy_payload(live, twin, kernel);
  return true;
}

namespace {

[[noreturn]] void kinds_differ(NodeKernel kernel, NodeKernel other) noexcept;

}  // namespace

void node_state_copy::copy_node_state(NodeState& live, const NodeState& twin) noexcept {
  const NodeKernel kernel = live.kernel();
  const NodeKernel other = twin.kernel();
  if (kernel != other) kinds_differ(kernel, other);
  copy_payload(live, twin, kernel);
}

namespace {

// One record's changing state after its structure was checked: the
// pending set's two words, the overlay's values and the node state (its
// kind and law checked too).
void copy_record(NodeRuntime& live, const NodeRuntime& twin) noexcept {
  live.pending.primary() = twin.pending.primary();
  live.pending.summary() = twin.pending.summary();
  if (live.overlay) live.overlay->copy_checked_twin(*twin.overlay);
  live.has_overlay = twin.has_overlay;
  node_state_copy::copy_node_state(live.state, twin.state);
}

// What a record of a pair already checked holds outside the block: its
// overlay's running values (the rest came with the pair's first copy and
// stays) and a node state kept in the record or boxed (its kind and law
// checked too).
void copy_record_apart(NodeRuntime& live, const NodeRuntime& twin) noexcept {
  if (live.has_overlay) live.overlay->copy_running_state(*twin.overlay);
  if (live.state.is_placed()) return;
  const NodeKernel kernel = live.state.kernel();
  const NodeKernel other = twin.state.kernel();
  if (kernel != other) kinds_differ(kernel, other);
  copy_payload(live.state, twin.state, kernel);
}

void kinds_differ(NodeKernel kernel, NodeKernel other) noexcept {
  // Twins of one program never differ here; name the law that does.
  if ((kernel == NodeKernel::WideValue && has_wide_family(other)) ||
      (other == NodeKernel::WideValue && has_wide_family(kernel))) {
    unreachable("internal error: entered unreachable code: checkpoint signal precision");
  }
  if (is_fm(kernel) && is_fm(other)) unreachable("internal error: entered unreachable code: checkpoint native FM law");
  check_source_laws(kernel, other);
  unreachable("internal error: entered unreachable code: checkpoint node kind");
}

}  // namespace


const ModularVoice* NodeStates::prover(const ModularVoice& a, const ModularVoice& b) noexcept {
  const auto proves = [](const ModularVoice& v, const ModularVoice& other) {
    return v.proved_own_ == v.structure_.value() && v.proved_twin_ == other.structure_.value();
  };
  if (proves(a, b)) return &a;
  if (proves(b, a)) return &b;
  return nullptr;
}

bool NodeStates::structures_proved(const ModularVoice& a, const ModularVoice& b) noexcept {
  return prover(a, b) != nullptr;
}

namespace {

// The bits of a proof's parts.
constexpr std::uint8_t kCarrierPart = 1;
constexpr std::uint8_t kTimingPart = 2;
constexpr std::uint8_t kGlidePart = 4;

}  // namespace

// The nodes' changing arrays (every node's checked) and the voice arrays,
// with their length checks unless `Proved`: one pass over the block, then
// (only when a record was built apart from its voice) that record's arrays
// on their own; the signals, the input scratch and the port carry, the
// binary64 carrier, the timing history and the glide.
template <bool Proved>
void NodeStates::copy_voice_arrays(ModularVoice& live, const ModularVoice& twin, bool all_in_blocks,
                                   std::uint8_t parts) noexcept {
  if (!Proved && live.block_.size() != twin.block_.size()) unreachable("assertion failed: checkpoint voice block length");
  if (live.block_.size() != 0) std::memcpy(live.block_.bytes().data(), twin.block_.bytes().data(), live.block_.size());
  if (!all_in_blocks) {
    const std::size_t count = std::min(live.nodes_.size(), twin.nodes_.size());
    for (std::size_t i = 0; i < count; ++i) {
      if (!live.nodes_[i].is_placed() || !twin.nodes_[i].is_placed()) copy_node_arrays(live.nodes_[i], twin.nodes_[i]);
    }
  }

  if constexpr (Proved) {
    small_copy::elements(live.signals_.data(), twin.signals_.data(), live.signals_.size());
    small_copy::elements(live.scratch_.data(), twin.scratch_.data(), live.scratch_.size());
    PortCarry::copy_checked_twin(live.port_carry_, twin.port_carry_);
  } else {
    copy_array(std::span<float>(live.signals_), std::span<const float>(twin.signals_),
               "assertion failed: checkpoint signal count");
    copy_array(std::span<float>(live.scratch_), std::span<const float>(twin.scratch_),
               "assertion failed: checkpoint input scratch length");
    PortCarry::copy_from(live.port_carry_, twin.port_carry_);
  }

  // A proved pair has these parts as its proof recorded (`parts`).
  if (!Proved && live.carrier_.has_value() != twin.carrier_.has_value()) {
    unreachable("internal error: entered unreachable code: same program binds graph signal domain");
  }
  if (Proved ? (parts & kCarrierPart) != 0 : live.carrier_.has_value()) {
    Binary64Carrier::copy_from(*live.carrier_, *twin.carrier_);
  }
  if (!Proved && live.timing_.has_value() != twin.timing_.has_value()) {
    unreachable("internal error: entered unreachable code: same program and resources bind transport shape");
  }
  if (Proved ? (parts & kTimingPart) != 0 : live.timing_.has_value()) live.timing_->copy_from_checkpoint(*twin.timing_);
  if (!Proved && live.glide_.has_value() != twin.glide_.has_value()) {
    unreachable("internal error: entered unreachable code: same program binds play mode");
  }
  // The mono glide is a plain record: configuration, slew, target, flags.
  if (Proved ? (parts & kGlidePart) != 0 : live.glide_.has_value()) *live.glide_ = *twin.glide_;
}

CheckpointCopyFlag NodeStates::copy_from_checkpoint(ModularVoice& live, const ModularVoice& twin) noexcept {
  // The binding: the program, the voice's place in its bank, its two
  // rates, and the shape its resources gave it. Compared, never copied.
  const auto bits = [](float x) { return std::bit_cast<std::uint32_t>(x); };
  if (live.program_.get() != twin.program_.get() || live.voice_ != twin.voice_ ||
      bits(live.sample_rate_) != bits(twin.sample_rate_) || bits(live.internal_rate_) != bits(twin.internal_rate_) ||
      live.output_left_ != twin.output_left_ || live.sub_steps_ != twin.sub_steps_ ||
      live.output_.is_filtered() != twin.output_.is_filtered() || live.has_tempo_node_ != twin.has_tempo_node_) {
    return {true};
  }

  const std::size_t count = std::min(live.nodes_.size(), twin.nodes_.size());
  // The structure checks of the records and the voice arrays hold for as
  // long as both voices keep their structures, so a pair checked once is
  // not checked again (structure_stamp.hpp).
  const ModularVoice* const proof = prover(live, twin);
  const bool proved = proof != nullptr;
  bool all_in_blocks = true;
  if (proved) {
    for (const std::uint32_t i : proof->apart_) copy_record_apart(live.nodes_[i], twin.nodes_[i]);
    copy_voice_arrays<true>(live, twin, true, proof->proved_parts_);
  } else {
    for (std::size_t i = 0; i < count; ++i) {
      all_in_blocks &= check_record(live.nodes_[i], twin.nodes_[i]);
      copy_record(live.nodes_[i], twin.nodes_[i]);
    }
    copy_voice_arrays<false>(live, twin, all_in_blocks, 0);
  }

  envelope_law::copy_from_checkpoint(live.envelope_, twin.envelope_);
  copy_plain(live.transport_, twin.transport_);
  copy_plain(live.performance_, twin.performance_);
  live.start_count_ = twin.start_count_;
  live.cache_reference_bits_ = twin.cache_reference_bits_;
  live.cache_offset_bits_ = twin.cache_offset_bits_;
  live.et_pitch_bits_ = twin.et_pitch_bits_;
  live.et_frequency_ = twin.et_frequency_;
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
  live.start_count_exact_ = twin.start_count_exact_;
  live.rendered_ = twin.rendered_;
  live.tuning_active_ = twin.tuning_active_;
  live.gate_ = twin.gate_;
  live.fading_ = twin.fading_;
  if (proved) {
    live.output_.copy_checked_twin(twin.output_);
  } else {
    live.output_.copy_from_checkpoint(twin.output_);
  }
  // Remembered only for voices whose records all keep their arrays in the
  // block, which the copy of a proved pair takes for granted.
  if (!proved && all_in_blocks) {
    live.proved_own_ = live.structure_.value();
    live.proved_twin_ = twin.structure_.value();
    live.proved_parts_ = static_cast<std::uint8_t>((live.carrier_ ? kCarrierPart : 0) | (live.timing_ ? kTimingPart : 0) |
                                                   (live.glide_ ? kGlidePart : 0));
    live.apart_.clear();
    for (std::size_t i = 0; i < count; ++i) {
      const NodeRuntime& node = live.nodes_[i];
      if (node.overlay || !node.state.is_placed()) live.apart_.push_back(static_cast<std::uint32_t>(i));
    }
  }
  return {false};
}

}  // namespace synth
