// bench-deps: fx-core
// Cost of the dynamics processors through the node dispatch at their
// defaults on a program-like signal, per 256-frame stereo block at 48 kHz.
// A track chain must fit 533 µs per block: the compressor and the linked bus
// dynamics should each stay under 65 µs per block, the multiband under 130.
#include <benchmark/benchmark.h>

#include <map>
#include <utility>

#include "fx/graph/document.hpp"
#include "fx/graph/node_processor.hpp"
#include "support/fx_node.hpp"
#include "support/fx_program.hpp"

namespace {

using fx::EffectNodeKind;
using K = fx::EffectParameterKey;
constexpr std::size_t kDynamicsBlock = 256;

using Node = bench_support::FxNode;

using bench_support::make_fx_node;

void run_dynamics(benchmark::State& state, Node node) { bench_support::run_fx_program(state, node, kDynamicsBlock); }

void BM_CompressorBlock(benchmark::State& state) {
  run_dynamics(state, make_fx_node(EffectNodeKind::of(fx::EffectKind::compressor), {}));
}
void BM_LinkedBusDynamicsBlock(benchmark::State& state) {
  run_dynamics(state, make_fx_node(EffectNodeKind::of(fx::EffectKind::linked_bus_dynamics), {}));
}
void BM_LinkedBusDynamicsCompressingBlock(benchmark::State& state) {
  run_dynamics(state, make_fx_node(EffectNodeKind::of(fx::EffectKind::linked_bus_dynamics), {{K::compressor_enabled, 1.0}}));
}
void BM_MultibandBlock(benchmark::State& state) {
  run_dynamics(state, make_fx_node(EffectNodeKind::of(fx::EffectKind::multiband_compressor), {}));
}

BENCHMARK(BM_CompressorBlock)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LinkedBusDynamicsBlock)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LinkedBusDynamicsCompressingBlock)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MultibandBlock)->Unit(benchmark::kMicrosecond);

} // namespace
