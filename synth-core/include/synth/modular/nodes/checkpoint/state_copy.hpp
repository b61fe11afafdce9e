#pragma once
// The checkpoint copy of one node state from its twin, for the oscillator,
// unison, sync, multi-wave, LFO, noise, clock, function, wavefolder and
// slew kinds. Twins come
// from one program, so a difference in kind or numeric law is a broken
// invariant.
#include "synth/modular/nodes/state/node_state.hpp"

namespace synth::node_state_copy {

// Copies the twin's state into `live` and answers true for the kinds above;
// answers false, copying nothing, for any other kind.
bool copy_source_state(NodeState& live, const NodeState& twin);

}  // namespace synth::node_state_copy
