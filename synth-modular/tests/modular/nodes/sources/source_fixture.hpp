#pragma once
// One source node in a program with an output node, built the way a voice
// builds it: compiled row, node plan, runtime record over prepared
// resources; and the check that a construction stops on a broken invariant.
#include <gtest/gtest.h>

#include <array>
#include <span>
#include <string>
#include <vector>

#include "base/invariant.hpp"
#include "synth/modular/kinds/parameter_ids.hpp"
#include "synth/modular/program/builder.hpp"
#include "synth/modular/runtime/dispatch/node_runtime.hpp"
#include "synth/modular/storage/construction.hpp"

namespace synth::source_test {

struct SourceNode {
  CompiledPatch program;
  VoiceStoragePlan plan;
  NodeRuntime node;
  std::uint64_t allocations = 0;  // made by the runtime record's construction
};

struct SourceShape {
  NodeKind kind{};
  NodeLaws laws{};
  std::vector<std::pair<ParameterCode, double>> parameters;
  std::uint32_t wavetable_bank = 0;
  std::uint32_t spectrum = 0;
  std::uint8_t interpolation = 0;
  AssetCounts assets{1, 1, 0};
  PatchPrecision precision{};
  std::uint32_t gate_source = 0;  // a constant cabled into input 4 when not 0
};

SourceNode build_source(const SourceShape& shape, const PreparedResources& resources, double rate = 48000.0);

// One sample through the binary32 dispatcher.
float dispatch_once(NodeRuntime& node, std::span<const float> inputs, float rate = 48000.0f,
                    bool controls_changed = false);

// Runs `f`, which must throw an invariant failure whose message holds `text`.
template <class F>
void expect_invariant(F&& f, const char* text) {
  try {
    f();
    ADD_FAILURE() << "no invariant failure: " << text;
  } catch (const base::InvariantFailure& e) {
    EXPECT_NE(e.message().find(text), std::string::npos) << e.message();
  }
}

}  // namespace synth::source_test
