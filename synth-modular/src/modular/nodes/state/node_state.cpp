/*
 * Keeps the state of one node of any kind as a kernel tag plus a variant payload, and can move
 * small payloads out into a caller's memory block. at_ is the address of the payload wherever it
 * lives: inside the variant, on the heap, or in the block. A factory builds the state,
 * placed_bytes tells how much room its kernel needs, and place copies the payload over and empties
 * the variant. From then on the state only points into the block, which must outlive it.
 */
#include "synth/modular/nodes/state/node_state.hpp"

#include <new>
#include <type_traits>

#include "base/invariant.hpp"

namespace synth {

NodeState::NodeState(NodeKernel kernel, Payload payload) noexcept
    : tag_(node_state_tag(kernel)), payload_(std::move(payload)) {
  // held_payload visits payload_, so this can run only once the member has been built.
  at_ = held_payload();
}

// An inline payload changes address with its NodeState, so a copied at_ would still point into
// other and has to be recomputed. A placed payload stays where it is in the block, so its address
// is simply carried over.
NodeState::NodeState(NodeState&& other) noexcept
    : tag_(other.tag_), placed_(other.placed_), at_(other.at_), payload_(std::move(other.payload_)) {
  if (!placed_) at_ = held_payload();
}

// Replacing payload_ frees a heap payload held before. An object placed earlier in a block is just
// no longer pointed to, which is enough because placed types are trivially copyable and need no
// destructor call.
NodeState& NodeState::operator=(NodeState&& other) noexcept {
  tag_ = other.tag_;
  placed_ = other.placed_;
  at_ = other.at_;
  payload_ = std::move(other.payload_);
  if (!placed_) at_ = held_payload();
  return *this;
}

void* NodeState::held_payload() noexcept {
  return std::visit(
      [](auto& payload) -> void* {
        using P = std::remove_cvref_t<decltype(payload)>;
        // This address lies inside the variant and is valid only until the state moves, which is
        // why both move operations call held_payload again.
        if constexpr (placed_kernel<P>() >= 0) {
          return &payload;
        } else if constexpr (requires { typename P::element_type; }) {
          // A heap payload keeps its address when the owning pointer moves. Payload types that are
          // neither inline placed types nor smart pointers get a null at_.
          return payload.get();
        } else {
          return nullptr;
        }
      },
      payload_);
}

namespace {

// Calls `f` with the placed payload type of `kernel` (void for a kernel
// whose payload stays in its state).
template <typename F>
decltype(auto) with_placed_type(NodeKernel kernel, F&& f) {
  // Passes the type as a std::type_identity value, so f can be called for void too and no T has to
  // be constructed.
  const auto of = [&]<typename T>() -> decltype(auto) {
    if constexpr (!std::is_void_v<T>) {
      // place copies the payload with placement new and nothing destroys the copy, hence the
      // demand for trivial copyability. The alignment bound keeps T within what the cursor
      // provides.
      static_assert(std::is_trivially_copyable_v<T> && alignof(T) <= BlockCursor::kAlignment);
      static_assert(NodeState::placed_kernel<T>() >= 0);
    }
    return f(std::type_identity<T>{});
  };
  // placed_bytes and place both go through this table, so the size reserved and the type written
  // cannot drift apart. A payload type that is to live in the block needs its case here.
  switch (kernel) {
    case NodeKernel::Oscillator: return of.template operator()<OscillatorState>();
    case NodeKernel::Lfo: return of.template operator()<LfoState>();
    case NodeKernel::StepSequencer: return of.template operator()<StepClockState>();
    case NodeKernel::MusicalClock: return of.template operator()<MusicalClockState>();
    case NodeKernel::Wavefolder: return of.template operator()<WavefolderState>();
    case NodeKernel::Slew: return of.template operator()<SlewState>();
    case NodeKernel::Filter: return of.template operator()<FilterNodeState>();
    case NodeKernel::SequentialSwitch: return of.template operator()<SequentialSwitchNode>();
    case NodeKernel::Noise: return of.template operator()<NoiseState>();
    case NodeKernel::SampleHold: return of.template operator()<SampleHoldState>();
    case NodeKernel::UnitDelay: return of.template operator()<UnitDelayState>();
    case NodeKernel::Envelope: return of.template operator()<EnvelopeNodeState>();
    case NodeKernel::Contour: return of.template operator()<ContourNodeState>();
    case NodeKernel::Utility: return of.template operator()<UtilityState>();
    default: return of.template operator()<void>();
  }
}

}  // namespace

// A result of 0 means that place leaves this kernel's payload inside its state and takes nothing
// from the cursor.
std::size_t NodeState::placed_bytes(NodeKernel kernel) noexcept {
  return with_placed_type(kernel, []<typename T>(std::type_identity<T>) -> std::size_t {
    if constexpr (std::is_void_v<T>) {
      return 0;
    } else {
      return BlockCursor::bytes_for<T>(1);
    }
  });
}

// The cursor must have at least placed_bytes left for this kernel. For kernels without a placed
// type the call does nothing.
void NodeState::place(BlockCursor& cursor) noexcept {
  with_placed_type(kernel(), [&]<typename T>(std::type_identity<T>) {
    if constexpr (!std::is_void_v<T>) {
      static_assert(placed_kernel<T>() >= 0);
      const T* held = std::get_if<T>(&payload_);
      // Aborts if the variant holds another type, if the payload was already placed, or if the tag
      // names a different kernel than T does. A second call for a placed kernel therefore fails
      // instead of taking more of the block.
      if (held == nullptr || placed_ || node_kernel_of_tag(tag_) != static_cast<NodeKernel>(placed_kernel<T>())) {
        base::invariant_failure_abort("internal error: entered unreachable code: node state tag binds its payload");
      }
      T* at = cursor.take<T>(1).data();
      // held points into payload_, so the copy has to be made before the variant is reset below.
      at_ = ::new (static_cast<void*>(at)) T(*held);
      placed_ = true;
      payload_ = std::monostate{};
    }
  });
}

// A salt of 0 is replaced by 1, so NoiseState is never given 0 and the salts 0 and 1 produce the
// same state.
NodeState NodeState::noise(std::uint32_t salt) noexcept { return {NodeKernel::Noise, NoiseState{salt == 0 ? 1u : salt}}; }
NodeState NodeState::sample_hold() noexcept { return {NodeKernel::SampleHold, SampleHoldState{}}; }
NodeState NodeState::unit_delay() noexcept { return {NodeKernel::UnitDelay, UnitDelayState{}}; }
NodeState NodeState::envelope(const EnvelopeNodeState& state) noexcept { return {NodeKernel::Envelope, state}; }
NodeState NodeState::contour(const ContourNodeState& state) noexcept { return {NodeKernel::Contour, state}; }
NodeState NodeState::utility(const UtilityState& state) noexcept { return {NodeKernel::Utility, state}; }
// This and the next four factories move their payload into the variant. Their kernels are absent
// from the table in with_placed_type, so place leaves them there.
NodeState NodeState::fm_source(FmOperatorState state) noexcept { return {NodeKernel::FmSource, std::move(state)}; }
NodeState NodeState::native_fm(NativeFmState state) noexcept { return {NodeKernel::NativeFm, std::move(state)}; }
NodeState NodeState::wavetable(WavetableState state) noexcept { return {NodeKernel::Wavetable, std::move(state)}; }
NodeState NodeState::partials(PartialBank state) noexcept { return {NodeKernel::Partials, std::move(state)}; }
NodeState NodeState::spectral_morph(SpectralMorphState state) noexcept {
  return {NodeKernel::SpectralMorph, std::move(state)};
}
NodeState NodeState::oscillator(const OscillatorState& state) noexcept { return {NodeKernel::Oscillator, state}; }
NodeState NodeState::lfo(const LfoState& state) noexcept { return {NodeKernel::Lfo, state}; }
NodeState NodeState::wavefolder(const WavefolderState& state) noexcept { return {NodeKernel::Wavefolder, state}; }
NodeState NodeState::slew(const SlewState& state) noexcept { return {NodeKernel::Slew, state}; }
NodeState NodeState::filter(const FilterNodeState& state) noexcept { return {NodeKernel::Filter, state}; }
// precise changes only the kernel tag; the payload type is the same either way. Like the other
// factories that use make_unique, this one allocates and can throw, so it is not noexcept.
NodeState NodeState::state_variable(const StateVariableNodeState& state, bool precise) {
  return {precise ? NodeKernel::NativeStateVariable : NodeKernel::StateVariable,
          std::make_unique<StateVariableNodeState>(state)};
}
NodeState NodeState::filter_bank(const FilterBankNodeState& state) {
  return {NodeKernel::FilterBank, std::make_unique<FilterBankNodeState>(state)};
}
// Taken by value and moved to the heap, so a caller that passes an rvalue hands over its state
// without a copy.
NodeState NodeState::comb(CombResonatorNode state) {
  return {NodeKernel::Comb, std::make_unique<CombResonatorNode>(std::move(state))};
}
NodeState NodeState::ladder(const LadderNodeState& state, bool precise) {
  return {precise ? NodeKernel::NativeLadder : NodeKernel::Ladder, std::make_unique<LadderNodeState>(state)};
}
NodeState NodeState::step_sequencer(const StepClockState& state) noexcept { return {NodeKernel::StepSequencer, state}; }
NodeState NodeState::musical_clock(const MusicalClockState& state) noexcept { return {NodeKernel::MusicalClock, state}; }
NodeState NodeState::unison(UnisonNodeState state) noexcept { return {NodeKernel::Unison, std::move(state)}; }
NodeState NodeState::sync_oscillator(const SyncOscillatorNodeState& state) {
  return {NodeKernel::SyncOscillator, std::make_unique<SyncOscillatorNodeState>(state)};
}
NodeState NodeState::multi_wave(const MultiWaveNodeState& state) {
  return {NodeKernel::MultiWave, std::make_unique<MultiWaveNodeState>(state)};
}
NodeState NodeState::colored_noise(const NoiseNode& state) {
  return {NodeKernel::ColoredNoise, std::make_unique<NoiseNode>(state)};
}
NodeState NodeState::function_generator(const FunctionGeneratorState& state) {
  return {NodeKernel::FunctionGenerator, std::make_unique<FunctionGeneratorState>(state)};
}
NodeState NodeState::native_function(const NativeFunctionState& state) {
  return {NodeKernel::NativeFunction, std::make_unique<NativeFunctionState>(state)};
}
NodeState NodeState::wide_value(WideValueState state) noexcept { return {NodeKernel::WideValue, std::move(state)}; }
NodeState NodeState::sequential_switch(const SequentialSwitchNode& state) noexcept {
  return {NodeKernel::SequentialSwitch, state};
}
NodeState NodeState::control_sequencer(const ControlSequencerState& state) {
  return {NodeKernel::ControlSequencer, std::make_unique<ControlSequencerState>(state)};
}
NodeState NodeState::sample_player(SamplePlayerNode state) {
  return {NodeKernel::SamplePlayer, std::make_unique<SamplePlayerNode>(std::move(state))};
}
NodeState NodeState::granular(GranularNode state) {
  return {NodeKernel::Granular, std::make_unique<GranularNode>(std::move(state))};
}
NodeState NodeState::trigger_delay(const TriggerDelayNode& state) {
  return {NodeKernel::TriggerDelay, std::make_unique<TriggerDelayNode>(state)};
}
NodeState NodeState::sample_hold_bank(const SampleHoldBankNode& state) {
  return {NodeKernel::SampleHoldBank, std::make_unique<SampleHoldBankNode>(state)};
}

}  // namespace synth
