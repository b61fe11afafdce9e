// bench-deps: synth-phase
// One 256-frame block at 48 kHz of the reconstructed FM source, a steady tone
// and full frequency and phase modulation, at vector levels 0, 1 and 2.
#include <benchmark/benchmark.h>

#include <array>
#include <cmath>

#include "base/cpu.hpp"
#include "synth/phase_reconstruction/source.hpp"

namespace {

using synth::PhaseControl;
using synth::ReconstructedPhasePlan;

// Renders the same 256 prepared controls through one ReconstructedPhasePlan in each iteration, so
// the reported time is that of a block. The level argument is first turned into a feature set,
// which selects what the reconstruction tables are built for; a level the processor lacks skips
// the run.
constexpr int kFrames = 256;

// Levels build on each other: 0 keeps only SSE2, 1 also needs AVX, and 2 needs AVX2 and AVX-512F
// together and then passes on the full set. A processor with AVX2 alone thus skips level 2. Ignore
// out when the result is false.
bool features_for(int level, base::CpuFeatures& out) {
  const base::CpuFeatures& m = base::cpu_features();
  out = base::CpuFeatures{};
  out.sse2 = m.sse2;
  if (level >= 1) {
    if (!m.avx) return false;
    out.avx = true;
  }
  if (level >= 2) {
    if (!(m.avx2 && m.avx512f)) return false;
    out = m;
  }
  return true;
}

// The second value sweeps 280 to 1480. The 90 Hz term covers under half a cycle in 256 frames, so
// the third stays between 0.5 and 0.75.
std::array<PhaseControl, kFrames> control_block(bool modulated) {
  std::array<PhaseControl, kFrames> controls;
  for (int n = 0; n < kFrames; ++n) {
    const double t = double(n) / 48000.0;
    if (modulated) {
      controls[std::size_t(n)] = {4.0 * std::sin(2.0 * 3.141592653589793 * 1776.0 * t),
                                  float(880.0 + 600.0 * std::sin(2.0 * 3.141592653589793 * 310.0 * t)),
                                  float(0.5 + 0.25 * std::sin(2.0 * 3.141592653589793 * 90.0 * t)), 0.0f};
    } else {
      controls[std::size_t(n)] = {0.0, 440.0f, 0.8f, 0.0f};
    }
  }
  return controls;
}

void run_reconstructed(benchmark::State& state, int level, bool modulated) {
  base::CpuFeatures f;
  if (!features_for(level, f)) {
    state.SkipWithError("vector level not available on this processor");
    return;
  }
  auto tables = synth::ReconstructionTablesRef::build(nullptr, f);
  ReconstructedPhasePlan plan = ReconstructedPhasePlan::prepare(48000.0f, 0.0, *tables);
  const auto controls = control_block(modulated);
  // One untimed block first; the plan is then reused, not prepared again, in the timed loop.
  for (const PhaseControl& c : controls) plan.render_sample(c);
  for (auto _ : state) {
    double sum = 0.0;
    for (const PhaseControl& c : controls) sum += plan.render_sample(c);
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * kFrames);
}

void BM_ReconstructedSteady(benchmark::State& state) { run_reconstructed(state, int(state.range(0)), false); }
void BM_FullFm(benchmark::State& state) { run_reconstructed(state, int(state.range(0)), true); }

BENCHMARK(BM_ReconstructedSteady)->Name("reconstructed20/steady_block256/level")->DenseRange(0, 2)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FullFm)->Name("reconstructed20/full_fm_block256/level")->DenseRange(0, 2)->Unit(benchmark::kMicrosecond);

}  // namespace
