#pragma once
// Small helpers the modular tests share: a patch precision with every part
// in binary64, node laws with a given phase source law, and a node's
// position in a compiled program by identity.
#include <cstddef>

#include <gtest/gtest.h>

#include "synth/modular/program/compiled_patch.hpp"
#include "synth_test/modular_patches.hpp"

namespace synth::modular_test {

inline PatchPrecision binary64() { return synth_test::patch_precision(true); }

inline NodeLaws law(PhaseSourceLaw source) {
  NodeLaws laws;
  laws.phase_source = source;
  return laws;
}

inline std::size_t index_of(const CompiledPatch& p, NodeId id) {
  for (std::size_t i = 0; i < p.node_count(); ++i) {
    if (p.nodes[i].identity == id) return i;
  }
  ADD_FAILURE() << "no node " << id;
  return 0;
}

}  // namespace synth::modular_test
