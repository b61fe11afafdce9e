#pragma once
// Small helpers the modular tests share: a patch precision with every part
// in binary64, a binary64 mapping value, node laws with a given phase source
// law, a node's position in a compiled program by identity, and resource
// limits no test reaches.
#include <cstddef>
#include <cstdint>

#include <gtest/gtest.h>

#include "dsp/memory/resources.hpp"
#include "synth/modular/program/compiled_patch.hpp"
#include "synth_test/modular_patches.hpp"

namespace synth::modular_test {

inline constexpr dsp::ResourceLimits kRoomy{std::uint64_t{1} << 40, 1u << 20};

inline PatchPrecision binary64() { return synth_test::patch_precision(true); }

inline MappingValue f64(double v) { return MappingValue::binary64(v); }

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
