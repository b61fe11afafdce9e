#pragma once
// The staged storage of a modular instrument: the frame-by-frame render state
// and its cold twin. Frame-by-frame rendering is not available yet, so the
// record holds nothing and no instrument creates one.
namespace synth {

struct StagedStorage {};

}  // namespace synth
