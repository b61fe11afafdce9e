// bench-deps: synth-modular synth-test-support
// One sample of a moment-law wavetable node at 48 kHz under the node's
// moment configuration (accuracy 3.75e-7, 16384 candidates, 81920
// components, 64 boundary panels, depth 32): a steady 440 Hz prepared saw,
// and hostile controls (random frequencies up to the limit, phase
// modulation up to its clamp, jumping positions and levels) on the same
// table. Faulted samples are counted; their time is included.
#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <random>
#include <vector>

#include "base/cpu.hpp"
#include "support/prepared_saw.hpp"
#include "synth/modular/nodes/sources/wavetable_node.hpp"
#include "synth/wavetable/preparation/preparation.hpp"

namespace {

using namespace synth;

constexpr float kWavetableRate = 48000.0f;

using bench_support::prepared_saw;

struct WavetableRig {
  MomentBankEntry entry;
  ReconstructionTablesRef tables;
  std::shared_ptr<const PrefilterKernel> prefilter = std::make_shared<const PrefilterKernel>(PrefilterKernel::prepare());
  WavetableState state;

  explicit WavetableRig(bool avx2)
      : entry{std::make_shared<const WavetableRateBinding>(*WavetableRateBinding::bind(
                  *WavetableGeometryRequest::make(prepared_saw(), 32.0 * kWavetableRate), std::nullopt)),
              std::nullopt},
        tables(*ReconstructionTablesRef::build(nullptr, avx2 ? base::cpu_features() : base::CpuFeatures{})),
        state(WavetableNode::construct(nullptr, 0.2, PhaseSourceLaw::Moment20, kWavetableRate,
                                       {&tables, &prefilter, &entry, avx2})) {}
};

void run_wavetable_node(benchmark::State& state, bool hostile) {
  const bool avx2 = state.range(0) != 0;
  if (avx2 && !base::cpu_features().avx2) {
    state.SkipWithError("AVX2 not available on this processor");
    return;
  }
  WavetableRig rig(avx2);
  RenderWorkCounters work;
  // ratio, transpose, fine, level, position, phase, retrigger, index
  std::array<float, 8> controls{1, 0, 0, 0.8f, 0, 0, 0, 1};
  std::array<float, 5> inputs{440.0f, 0, 0, 0, 0};
  for (int n = 0; n < 64; ++n) (void)WavetableNode::process_checked(rig.state, inputs, controls, kWavetableRate, work);
  std::mt19937 rng(11);
  std::uniform_real_distribution<float> unit(0.0f, 1.0f);
  std::uint64_t faults = 0;
  for (auto _ : state) {
    if (hostile) {
      inputs[0] = unit(rng) * 30000.0f - 5000.0f;
      inputs[3] = (unit(rng) * 2.0f - 1.0f) * 1e6f;
      inputs[4] = unit(rng) * 4.0f - 2.0f;
      controls[3] = unit(rng) * 4.0f;
      controls[7] = unit(rng) * 64.0f;
    }
    const auto out = WavetableNode::process_checked(rig.state, inputs, controls, kWavetableRate, work);
    faults += out ? 0 : 1;
    benchmark::DoNotOptimize(out);
  }
  state.counters["faults"] = static_cast<double>(faults);
  state.SetItemsProcessed(state.iterations());
}

void BM_WavetableSteady(benchmark::State& state) { run_wavetable_node(state, false); }
void BM_Hostile(benchmark::State& state) { run_wavetable_node(state, true); }

BENCHMARK(BM_WavetableSteady)->Name("wavetable_node/moment20_saw_440_steady/use_avx2")->DenseRange(0, 1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Hostile)
    ->Name("wavetable_node/moment20_saw_hostile/use_avx2")
    ->DenseRange(0, 1)
    ->Iterations(12)
    ->Unit(benchmark::kMillisecond);

}  // namespace
