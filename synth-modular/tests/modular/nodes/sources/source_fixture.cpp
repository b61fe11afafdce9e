/*
 * Builds a small program around the source under test and runs it through the storage plan, the
 * initial control values and the runtime record in that order, as each step reads the one before.
 * A second helper renders one sample from the finished node.
 */
#include "source_fixture.hpp"

#include "synth/modular/program/parameter_catalog.hpp"
#include "test_support/alloc_counter.hpp"

namespace synth::source_test {

SourceNode build_source(const SourceShape& shape, const PreparedResources& resources, double rate) {
  ProgramBuilder b(shape.precision);
  b.node(1, shape.kind, shape.laws, 7).node(2, NodeKind{NodeType::Output}).output(2);
  for (const auto& [code, value] : shape.parameters) b.parameter({1, parameter_id(code)}, value);
  b.cable({1, 0}, {2, 0});
  if (shape.gate_source != 0) {
    b.node(3, NodeKind{NodeType::Constant});
    b.cable({3, 0}, {1, 4});
  }
  SourceNode s{b.build(), {}, {{}, {}, {}, false, NodeState::unit_delay(), {}, std::nullopt}, 0};
  s.program.assets = shape.assets;
  // The bank, spectrum and interpolation choices go into the compiled rows before the plan is
  // built from them.
  for (CompiledNode& row : s.program.nodes) {
    row.wavetable_bank = shape.wavetable_bank;
    row.spectrum = shape.spectrum;
    row.interpolation = shape.interpolation;
  }
  auto plan = VoiceStoragePlan::build(s.program, rate);
  EXPECT_TRUE(plan.has_value());
  // Without a plan, the node stays the unit delay placeholder.
  if (!plan) return s;
  s.plan = std::move(*plan);
  const StorageConstruction construction(s.program, static_cast<float>(rate));
  std::vector<double> initial;
  for (std::size_t c = 0; c < s.plan.nodes[0].control_count; ++c) initial.push_back(construction.effective_value(0, c).value);
  // Counting starts after the plan and initial values exist, so their allocations stay out of the
  // total.
  test_support::AllocationCounter counter;
  s.node = NodeRuntime::create(s.program.nodes[0], s.plan.nodes[0], s.plan.modulation[0], rate, 1, initial, resources,
                               base::CpuFeatures{});
  s.allocations = counter.count();
  return s;
}

float dispatch_once(NodeRuntime& node, std::span<const float> inputs, float rate, bool controls_changed) {
  std::array<float, 1> out{};
  const DispatchStatus status = dispatch_node_f32(node, inputs, controls_changed, {}, false, rate, out, {});
  EXPECT_TRUE(status.has_value());
  return out[0];
}

}  // namespace synth::source_test
