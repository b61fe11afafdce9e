#pragma once
// The checkpoint copy between a modular voice and its cold twin, built from
// the same compiled program and the same prepared resources: the twin's
// mutable state is copied into the live voice, node by node and then the
// voice's own fields. Nothing is allocated or recomputed. Twins come from
// one program, so a difference in structure, kind or numeric law is a
// broken invariant; only a differing binding returns to the caller.
#include "synth/modular/nodes/state/node_state.hpp"

namespace synth {

class ModularVoice;

// Raised when the twin's binding (program, voice, rates and resource
// shape) differs from the live voice's; nothing was copied then.
struct [[nodiscard]] CheckpointCopyFlag {
  bool raised = false;
};

struct NodeStates {
  // Compares the binding words first; when they agree copies every node
  // record (smoothers, controls, binary64 parameters, pending set, overlay,
  // node state), then the voice arrays, the binary64 carrier, the timing
  // history, the glide, the voice envelope, the graph return and the
  // remaining voice fields.
  // The first copy between two voices checks their structures; later
  // copies between the same two skip those checks for as long as neither
  // voice's structure changed (see structure_stamp.hpp). The binding and
  // the node kinds are compared on every copy.
  static CheckpointCopyFlag copy_from_checkpoint(ModularVoice& live, const ModularVoice& twin) noexcept;

  // True when a copy between `a` and `b` (either way) checked their
  // structures and neither has changed since.
  static bool structures_proved(const ModularVoice& a, const ModularVoice& b) noexcept;

 private:
  // The voice of the two whose record proves their structures, or null.
  static const ModularVoice* prover(const ModularVoice& a, const ModularVoice& b) noexcept;
  template <bool Proved>
  static void copy_voice_arrays(ModularVoice& live, const ModularVoice& twin, bool all_in_blocks,
                                std::uint8_t parts) noexcept;
};

namespace node_state_copy {

// Copies the twin's state into `live` and answers true for the oscillator,
// unison, sync, multi-wave, LFO, noise, clock, function, wavefolder, slew,
// filter, comb, hold-bank, switch, sequencer, trigger-delay and wide value
// kinds; answers false, copying nothing, for any other kind.
bool copy_source_state(NodeState& live, const NodeState& twin);

// The copy of one node state of any kind (the live block kept, only its
// contents copied), with the kind and law checks.
void copy_node_state(NodeState& live, const NodeState& twin) noexcept;

}  // namespace node_state_copy

}  // namespace synth
