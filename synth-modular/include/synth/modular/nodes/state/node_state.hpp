#pragma once
// The tagged per-node kernel state of a modular voice. The stored tag
// (unsigned 32-bit) names the kernel: tags 2..38 are kernels 0..36, tags 0
// and 1 both the native ladder (its form), and tag 16 is never stored.
// Each node family adds its state to the payload.
#include <cstdint>
#include <memory>
#include <type_traits>
#include <variant>

#include "base/invariant.hpp"

#include "synth/modular/nodes/adapters/envelope.hpp"
#include "synth/modular/nodes/contour/contour_adapter.hpp"
#include "synth/modular/nodes/precise/wide_value.hpp"
#include "synth/modular/nodes/sources/fm_operator.hpp"
#include "synth/modular/nodes/sources/partials.hpp"
#include "synth/modular/nodes/sources/wavetable_node.hpp"
#include "synth/modular/nodes/state/utility.hpp"
#include "synth/modular/nodes/adapters/noise.hpp"
#include "synth/modular/nodes/adapters/slew.hpp"
#include "synth/modular/nodes/adapters/sample_hold.hpp"
#include "synth/modular/nodes/adapters/sample.hpp"
#include "synth/modular/nodes/adapters/switch.hpp"
#include "synth/modular/nodes/adapters/control_sequence.hpp"
#include "synth/modular/nodes/adapters/trigger_delay.hpp"
#include "synth/modular/nodes/adapters/sync.hpp"
#include "synth/modular/nodes/adapters/unison.hpp"
#include "synth/modular/nodes/adapters/wavefolder.hpp"
#include "synth/modular/nodes/clock/step_clock.hpp"
#include "synth/modular/nodes/comb/node.hpp"
#include "synth/modular/nodes/filters/bank.hpp"
#include "synth/modular/nodes/filters/node.hpp"
#include "synth/modular/nodes/lfo/node.hpp"
#include "synth/modular/nodes/mseg/node.hpp"
#include "synth/modular/nodes/musical_clock/node.hpp"
#include "synth/modular/nodes/oscillator/node.hpp"
#include "synth/modular/blocks/voice_block.hpp"

namespace synth {

// The kernels, in variant order.
enum class NodeKernel : std::uint8_t {
  Oscillator = 0,
  SyncOscillator = 1,
  MultiWave = 2,
  Wavefolder = 3,
  Comb = 4,
  FmSource = 5,
  NativeFm = 6,
  Partials = 7,
  Wavetable = 8,
  Lfo = 9,
  Envelope = 10,
  Filter = 11,
  StateVariable = 12,
  Ladder = 13,
  NativeLadder = 14,
  NativeStateVariable = 15,
  FilterBank = 16,
  Noise = 17,
  ColoredNoise = 18,
  SampleHold = 19,
  SampleHoldBank = 20,
  Slew = 21,
  StepSequencer = 22,
  MusicalClock = 23,
  SequentialSwitch = 24,
  ControlSequencer = 25,
  TriggerDelay = 26,
  UnitDelay = 27,
  WideValue = 28,
  Utility = 29,
  Contour = 30,
  FunctionGenerator = 31,
  NativeFunction = 32,
  SpectralMorph = 33,
  SamplePlayer = 34,
  Granular = 35,
  Unison = 36,
};

inline constexpr std::uint8_t kNodeKernelCount = 37;

// The stored tag of a kernel; the native ladder stores its form (0 or 1).
constexpr std::uint32_t node_state_tag(NodeKernel kernel, std::uint8_t native_ladder_form = 0) noexcept {
  if (kernel == NodeKernel::NativeLadder) return native_ladder_form == 0 ? 0u : 1u;
  return static_cast<std::uint32_t>(kernel) + 2u;
}
// The kernel of a stored tag; 16 or a tag above 38 stops the program.
// Inline: the block render looks it up for every node of every sample.
inline NodeKernel node_kernel_of_tag(std::uint32_t tag) noexcept {
  if (tag <= 1) return NodeKernel::NativeLadder;
  if (tag == 16 || tag > 38) base::invariant_failure_abort("node state tag names a kernel");
  return static_cast<NodeKernel>(tag - 2);
}

// The white noise generator: a 32-bit xorshift whose state is never zero.
struct NoiseState {
  std::uint32_t x = 1;
};

// Takes input 0 on the rising edge of input 1 through 0.5.
struct SampleHoldState {
  float held = 0.0f;
  std::uint8_t high = 0;
};

// The value a unit delay holds between the block render's two passes.
struct UnitDelayState {
  float held = 0.0f;
};

class NodeState {
 public:
  // Large states are boxed once at construction, so that the inline
  // payload stays small.
  template <typename T>
  using Box = std::unique_ptr<T>;
  using Payload = std::variant<std::monostate, NoiseState, SampleHoldState, UnitDelayState, EnvelopeNodeState,
                               ContourNodeState, UtilityState, WideValueState,
                               FmOperatorState, NativeFmState, WavetableState, PartialBank, SpectralMorphState,
                               OscillatorState,
                               LfoState,
                               StepClockState,
                               MusicalClockState,
                               UnisonNodeState,
                               WavefolderState,
                               SlewState,
                               FilterNodeState,
                               Box<StateVariableNodeState>,
                               Box<LadderNodeState>,
                               Box<FilterBankNodeState>,
                               Box<CombResonatorNode>,
                               SequentialSwitchNode,
                               Box<SyncOscillatorNodeState>,
                               Box<MultiWaveNodeState>,
                               Box<NoiseNode>,
                               Box<FunctionGeneratorState>,
                               Box<NativeFunctionState>,
                               Box<SampleHoldBankNode>,
                               Box<TriggerDelayNode>,
                               Box<ControlSequencerState>,
                               Box<SamplePlayerNode>,
                               Box<GranularNode>>;

  // The salt is the state's seed; a zero salt seeds 1.
  static NodeState noise(std::uint32_t salt) noexcept;
  static NodeState sample_hold() noexcept;
  static NodeState unit_delay() noexcept;
  static NodeState envelope(const EnvelopeNodeState& state) noexcept;
  static NodeState contour(const ContourNodeState& state) noexcept;
  static NodeState utility(const UtilityState& state) noexcept;
  static NodeState fm_source(FmOperatorState state) noexcept;
  static NodeState native_fm(NativeFmState state) noexcept;
  static NodeState wavetable(WavetableState state) noexcept;
  static NodeState partials(PartialBank state) noexcept;
  static NodeState spectral_morph(SpectralMorphState state) noexcept;
  static NodeState oscillator(const OscillatorState& state) noexcept;
  static NodeState lfo(const LfoState& state) noexcept;
  static NodeState step_sequencer(const StepClockState& state) noexcept;
  static NodeState musical_clock(const MusicalClockState& state) noexcept;
  static NodeState unison(UnisonNodeState state) noexcept;
  static NodeState wavefolder(const WavefolderState& state) noexcept;
  static NodeState slew(const SlewState& state) noexcept;
  static NodeState filter(const FilterNodeState& state) noexcept;
  // Boxed; `precise` picks the binary64 kernel.
  static NodeState state_variable(const StateVariableNodeState& state, bool precise);
  static NodeState ladder(const LadderNodeState& state, bool precise);
  static NodeState filter_bank(const FilterBankNodeState& state);
  static NodeState comb(CombResonatorNode state);
  // The boxed states (allocate; the preparing thread).
  static NodeState sync_oscillator(const SyncOscillatorNodeState& state);
  static NodeState multi_wave(const MultiWaveNodeState& state);
  static NodeState colored_noise(const NoiseNode& state);
  static NodeState function_generator(const FunctionGeneratorState& state);
  static NodeState native_function(const NativeFunctionState& state);
  static NodeState sample_hold_bank(const SampleHoldBankNode& state);
  static NodeState sequential_switch(const SequentialSwitchNode& state) noexcept;
  static NodeState trigger_delay(const TriggerDelayNode& state);
  static NodeState control_sequencer(const ControlSequencerState& state);
  static NodeState sample_player(SamplePlayerNode state);
  static NodeState granular(GranularNode state);
  static NodeState wide_value(WideValueState state) noexcept;

  std::uint32_t tag() const noexcept { return tag_; }
  NodeKernel kernel() const noexcept { return node_kernel_of_tag(tag_); }

  // The bytes a state of `kernel` takes in its voice's block: its payload's
  // when that payload is one of the placed kinds, else none.
  static std::size_t placed_bytes(NodeKernel kernel) noexcept;
  // Moves a payload of the placed kinds into the next `placed_bytes` of
  // `cursor` (the voice's block); other payloads stay where they are. The
  // state then reads its payload there, and the voice's checkpoint copy
  // moves it with the block.
  void place(BlockCursor& cursor) noexcept;
  bool is_placed() const noexcept { return placed_; }

  // The payload of type T, placed, inline or boxed; null when the state
  // holds another.
  template <typename T>
  T* get() noexcept {
    if constexpr (kBoxed<T> || placed_kernel<T>() >= 0) {
      // The tag names the payload's type; `at_` is where it lives.
      return tag_holds<T>(tag_) ? static_cast<T*>(at_) : nullptr;
    } else {
      return std::get_if<T>(&payload_);
    }
  }
  template <typename T>
  const T* get() const noexcept {
    return const_cast<NodeState*>(this)->get<T>();
  }

  // The kernel whose payload of type T a voice keeps in its block, or -1:
  // the payloads whose every byte is changing state (no binding, nothing
  // held elsewhere) and whose checkpoint copy takes the whole value, each
  // the payload of one kernel.
  template <typename T>
  static constexpr int placed_kernel() noexcept {
    if constexpr (std::is_same_v<T, OscillatorState>) return static_cast<int>(NodeKernel::Oscillator);
    else if constexpr (std::is_same_v<T, LfoState>) return static_cast<int>(NodeKernel::Lfo);
    else if constexpr (std::is_same_v<T, StepClockState>) return static_cast<int>(NodeKernel::StepSequencer);
    else if constexpr (std::is_same_v<T, MusicalClockState>) return static_cast<int>(NodeKernel::MusicalClock);
    else if constexpr (std::is_same_v<T, WavefolderState>) return static_cast<int>(NodeKernel::Wavefolder);
    else if constexpr (std::is_same_v<T, SlewState>) return static_cast<int>(NodeKernel::Slew);
    else if constexpr (std::is_same_v<T, FilterNodeState>) return static_cast<int>(NodeKernel::Filter);
    else if constexpr (std::is_same_v<T, SequentialSwitchNode>) return static_cast<int>(NodeKernel::SequentialSwitch);
    else if constexpr (std::is_same_v<T, NoiseState>) return static_cast<int>(NodeKernel::Noise);
    else if constexpr (std::is_same_v<T, SampleHoldState>) return static_cast<int>(NodeKernel::SampleHold);
    else if constexpr (std::is_same_v<T, UnitDelayState>) return static_cast<int>(NodeKernel::UnitDelay);
    else if constexpr (std::is_same_v<T, EnvelopeNodeState>) return static_cast<int>(NodeKernel::Envelope);
    else if constexpr (std::is_same_v<T, ContourNodeState>) return static_cast<int>(NodeKernel::Contour);
    else if constexpr (std::is_same_v<T, UtilityState>) return static_cast<int>(NodeKernel::Utility);
    else return -1;
  }

 private:
  // Whether a state of tag `tag` holds a payload of the placed kinds or a
  // boxed one of type T (the factories pair each kernel with one type).
  template <typename T>
  static constexpr bool tag_holds(std::uint32_t tag) noexcept {
    const auto is = [tag](NodeKernel k) { return tag == node_state_tag(k); };
    if constexpr (placed_kernel<T>() >= 0) return is(static_cast<NodeKernel>(placed_kernel<T>()));
    else if constexpr (std::is_same_v<T, StateVariableNodeState>) return is(NodeKernel::StateVariable) || is(NodeKernel::NativeStateVariable);
    else if constexpr (std::is_same_v<T, LadderNodeState>) return is(NodeKernel::Ladder) || tag <= 1;
    else if constexpr (std::is_same_v<T, FilterBankNodeState>) return is(NodeKernel::FilterBank);
    else if constexpr (std::is_same_v<T, CombResonatorNode>) return is(NodeKernel::Comb);
    else if constexpr (std::is_same_v<T, SyncOscillatorNodeState>) return is(NodeKernel::SyncOscillator);
    else if constexpr (std::is_same_v<T, MultiWaveNodeState>) return is(NodeKernel::MultiWave);
    else if constexpr (std::is_same_v<T, NoiseNode>) return is(NodeKernel::ColoredNoise);
    else if constexpr (std::is_same_v<T, FunctionGeneratorState>) return is(NodeKernel::FunctionGenerator);
    else if constexpr (std::is_same_v<T, NativeFunctionState>) return is(NodeKernel::NativeFunction);
    else if constexpr (std::is_same_v<T, SampleHoldBankNode>) return is(NodeKernel::SampleHoldBank);
    else if constexpr (std::is_same_v<T, TriggerDelayNode>) return is(NodeKernel::TriggerDelay);
    else if constexpr (std::is_same_v<T, ControlSequencerState>) return is(NodeKernel::ControlSequencer);
    else if constexpr (std::is_same_v<T, SamplePlayerNode>) return is(NodeKernel::SamplePlayer);
    else if constexpr (std::is_same_v<T, GranularNode>) return is(NodeKernel::Granular);
    else static_assert(sizeof(T) == 0, "a boxed payload names its kernels");
  }

  template <typename T>
  static constexpr bool kBoxed = std::is_same_v<T, SyncOscillatorNodeState> || std::is_same_v<T, MultiWaveNodeState> ||
                                 std::is_same_v<T, NoiseNode> || std::is_same_v<T, FunctionGeneratorState> ||
                                 std::is_same_v<T, NativeFunctionState> || std::is_same_v<T, StateVariableNodeState> ||
                                 std::is_same_v<T, LadderNodeState> || std::is_same_v<T, FilterBankNodeState> ||
                                 std::is_same_v<T, CombResonatorNode> || std::is_same_v<T, SampleHoldBankNode> ||
                                 std::is_same_v<T, TriggerDelayNode> || std::is_same_v<T, ControlSequencerState> ||
                                 std::is_same_v<T, SamplePlayerNode> || std::is_same_v<T, GranularNode>;

  NodeState(NodeKernel kernel, Payload payload) noexcept;
  // The payload of the placed kinds held in the variant or a boxed one's
  // box, or null.
  void* held_payload() noexcept;

 public:
  NodeState(NodeState&& other) noexcept;
  NodeState& operator=(NodeState&& other) noexcept;

 private:
  std::uint32_t tag_;
  // Whether the payload lives in the voice's block (the variant then holds
  // nothing).
  bool placed_ = false;
  // Where a payload of the placed kinds lives (in the block, or in the
  // variant: kept up to date when the state moves), or a boxed one's box.
  void* at_ = nullptr;
  Payload payload_;
};

}  // namespace synth
