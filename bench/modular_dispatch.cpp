// bench-deps: synth-modular base
// One 256-frame block of a small modular graph (noise and a constant into a
// mixer, a VCA and the output), gathered and dispatched node by node at
// 48 kHz: through the binary32 dispatcher, and through the binary64
// dispatcher with its binary32 fallback for the noise.
#include <benchmark/benchmark.h>

#include <vector>

#include "synth/modular/program/builder.hpp"
#include "synth/modular/program/inputs.hpp"
#include "synth/modular/program/parameter_catalog.hpp"
#include "synth/modular/runtime/dispatch/wide_dispatch.hpp"
#include "synth/modular/storage/construction.hpp"
#include "synth/modular/storage/voice.hpp"

namespace {

// Measures the cost per frame of running a compiled graph one node at a time. make_graph compiles
// the patch, plans its storage and builds one runtime per node. Each benchmark then walks the
// evaluation order for every frame: a node's inputs are collected from the shared signals array,
// and the dispatcher writes its outputs back into that array at the node's offset, where later
// nodes find them. The signals array and node states carry over from frame to frame and between
// iterations.
constexpr std::size_t kDispatchBlock = 256;

// The three members belong together: the plan is derived from the program, and nodes uses the same
// indices as program.nodes and plan.nodes.
struct Graph {
  synth::CompiledPatch program;
  synth::VoiceStoragePlan plan;
  std::vector<synth::NodeRuntime> nodes;
};

Graph make_graph(bool wide) {
  using synth::NodeKind;
  using synth::NodeType;
  synth::PatchPrecision precision;
  if (wide) precision.signals = synth::ValuePrecision::Binary64;
  synth::ProgramBuilder builder(precision);
  builder.node(1, NodeKind{NodeType::Noise}).node(2, NodeKind{NodeType::Constant}).node(3, NodeKind{NodeType::Mixer});
  builder.node(4, NodeKind{NodeType::Vca}).node(5, NodeKind{NodeType::Output}).output(5);
  builder.parameter({2, synth::parameter_id(synth::ParameterCode::Value)}, 0.25);
  builder.parameter({4, synth::parameter_id(synth::ParameterCode::Curve)}, 3.0);
  // Each pair is a node identity and a port. The constant feeds two places, port 1 of the mixer
  // and port 1 of the VCA.
  builder.cable({1, 0}, {3, 0}).cable({2, 0}, {3, 1}).cable({3, 0}, {4, 0}).cable({2, 0}, {4, 1});
  builder.cable({4, 0}, {5, 0});
  Graph g{builder.build(), {}, {}};
  // The program must be built first, because the plan and the construction below both read it.
  g.plan = *synth::VoiceStoragePlan::build(g.program, 48000.0);
  const synth::StorageConstruction construction(g.program, 48000.0f);
  // Runtimes are appended in program index order, not evaluation order, since the dispatch loops
  // use one index for both arrays.
  for (std::size_t i = 0; i < g.program.node_count(); ++i) {
    std::vector<float> controls;
    for (std::size_t c = 0; c < g.plan.nodes[i].control_count; ++c) controls.push_back(construction.control_value(i, c));
    const NodeType type = g.program.nodes[i].kind.type;
    // Only the noise node gets a salted state. The other nodes build theirs from the controls, so
    // this must come before the controls are moved into the runtime.
    synth::NodeState state = type == NodeType::Noise
                                 ? synth::NodeState::noise(synth::node_salt(g.program.nodes[i].stochastic_identity, 0))
                                 : synth::NodeState::utility(
                                       synth::utility_node::construct(type, synth::MathOperation::Add, controls));
    g.nodes.push_back(synth::NodeRuntime{{}, std::move(controls), {}, false, std::move(state), {}, std::nullopt});
  }
  return g;
}

void BM_DispatchBinary32(benchmark::State& state) {
  Graph g = make_graph(false);
  // Sized by the plan and zeroed, so a slot read before its first write yields silence.
  std::vector<float> signals(g.plan.signal_storage, 0.0f);
  std::vector<float> scratch(g.plan.input_scratch, 0.0f);
  const synth::VoiceFrame frame{nullptr, 440.0f, 69.0f, 1.0f, 1.0f, 0.0f, 0.0f, 0.0f, 0.0f};
  float sink = 0.0f;
  for (auto _ : state) {
    for (std::size_t n = 0; n < kDispatchBlock; ++n) {
      for (const std::uint32_t i : g.program.evaluation_order) {
        const synth::CompiledNode& row = g.program.nodes[i];
        // All nodes share the scratch buffer. Each gather refills its start, and the dispatcher is
        // given only the first input_count values.
        synth::voice_inputs::gather(row.input_ports(), signals, frame, scratch);
        (void)synth::dispatch_node_f32(g.nodes[i], std::span<const float>(scratch).first(row.input_count), false,
                                       frame, false, 48000.0f,
                                       std::span<float>(signals).subspan(row.output_offset, row.output_count), {});
      }
      // Summing the left output makes every frame's result count towards a value that is kept.
      sink += signals[g.plan.output.left_slot];
    }
    benchmark::DoNotOptimize(sink);
  }
  // An item is one frame, however many nodes it runs.
  state.SetItemsProcessed(state.iterations() * kDispatchBlock);
}
BENCHMARK(BM_DispatchBinary32)->Unit(benchmark::kMicrosecond);

void BM_DispatchBinary64(benchmark::State& state) {
  Graph g = make_graph(true);
  std::vector<double> signals(g.plan.signal_storage, 0.0);
  std::vector<double> inputs(g.plan.input_scratch, 0.0);
  // The wide part of the plan is read here, so this needs the graph made with binary64 signals.
  // These buffers hold the binary32 values of nodes that fall back.
  std::vector<float> in_scratch(g.plan.wide->fallback_inputs, 0.0f);
  std::vector<float> out_scratch(g.plan.wide->fallback_outputs, 0.0f);
  const synth::WideVoiceFrame frame{nullptr, 440.0, 69.0, 1.0, 1.0, 0.0, 0.0, 0.0, 0.0};
  // The benchmark argument only sets the dispatcher's last parameter; graph and inputs are the
  // same for 0 and 1.
  const bool routine = state.range(0) != 0;
  double sink = 0.0;
  for (auto _ : state) {
    for (std::size_t n = 0; n < kDispatchBlock; ++n) {
      for (const std::uint32_t i : g.program.evaluation_order) {
        const synth::CompiledNode& row = g.program.nodes[i];
        for (std::size_t p = 0; p < row.input_count; ++p) {
          // A port adds up its cables, each scaled and then offset: a signal of 0.25 with gain 0.5
          // and offset 0.1 contributes 0.225. A port without cables gets the sanitised value of 0.
          double sum = 0.0;
          for (const synth::CompiledCable& cable : row.input_ports().cables_of(p)) sum += cable.gain.value * signals[cable.source_slot] + cable.offset.value;
          // Sanitising is applied once to the finished sum, not to each cable.
          inputs[p] = synth::sanitize_signal(sum);
        }
        (void)synth::dispatch_node_wide(g.nodes[i], std::span<const double>(inputs).first(row.input_count), false,
                                        frame, false, 48000.0f,
                                        std::span<double>(signals).subspan(row.output_offset, row.output_count),
                                        in_scratch, out_scratch, {}, routine);
      }
      sink += signals[g.plan.output.left_slot];
    }
    benchmark::DoNotOptimize(sink);
  }
  state.SetItemsProcessed(state.iterations() * kDispatchBlock);
}
BENCHMARK(BM_DispatchBinary64)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace
