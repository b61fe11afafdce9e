// bench-deps: synth-modular base
// One apply of a modulation overlay on a dense group of 4, 8, 16 or 32
// consecutive targets, each with its own single-term expression, through
// the scalar, 256-bit and 512-bit kernels (a kernel the processor lacks is
// skipped).
#include <benchmark/benchmark.h>

#include <vector>

#include "synth/modular/runtime/modulation/overlay.hpp"

namespace {

// Times a modulation overlay on one dense group with a chosen kernel. make_fixture fills the plan,
// domains, controls and signals, then run_overlay builds the overlay from them, offering only the
// processor features the wanted kernel needs, and repeats load_bases and apply. The three
// benchmarks differ only in the kernel they pass, so their figures compare directly for equal
// group sizes.
struct Fixture {
  synth::ModulationPlan plan;
  std::vector<synth::ParameterDomain> domains;
  std::vector<float> controls;
  std::vector<float> signals;
};

// Gives target i one expression with one term, at the same index i, reading signal i % 8. Target
// 9, for example, gets the values 0.59 and 0 (9 is a multiple of 3) and signal 1, which is -0.7.
Fixture make_fixture(std::uint32_t targets) {
  Fixture f;
  f.plan.dense.push_back({0, targets, 0});
  for (std::uint32_t i = 0; i < targets; ++i) {
    f.plan.expressions.push_back({i, 1});
    f.plan.terms.push_back({synth::MappingValue::binary32(0.5f + 0.01f * static_cast<float>(i)),
                            synth::MappingValue::binary32(i % 3 == 0 ? 0.0f : 0.1f), i % 8});
    f.plan.dense_members.push_back({i, i});
  }
  f.domains.resize(targets);
  for (auto& d : f.domains) {
    d.minimum = -1.0f;
    d.maximum = 1.0f;
  }
  f.controls.assign(targets, 0.25f);
  // Must hold eight entries, as the terms index it modulo 8. The values 2 and -3 lie outside the
  // -1 to 1 domains.
  f.signals = {0.1f, -0.7f, 0.9f, 2.0f, -3.0f, 0.0f, 0.5f, -0.25f};
  return f;
}

void run_overlay(benchmark::State& state, synth::DenseKernel kernel) {
  const base::CpuFeatures& cpu = base::cpu_features();
  // Starts with no feature set, and only the wanted ones are switched on below. That keeps the
  // scalar run scalar on a processor that could do more.
  base::CpuFeatures features{};
  if (kernel == synth::DenseKernel::Avx2) {
    if (!cpu.avx2) return state.SkipWithError("no AVX2");
    features.avx = features.avx2 = true;
  } else if (kernel == synth::DenseKernel::Avx512) {
    if (!cpu.avx2 || !cpu.avx512f) return state.SkipWithError("no AVX-512F");
    features.avx = features.avx2 = features.avx512f = true;
  }
  const auto targets = static_cast<std::uint32_t>(state.range(0));
  Fixture f = make_fixture(targets);
  synth::ModulationLayout layout{targets, false, false, 0};
  auto overlay = synth::EffectiveOverlay::create(f.plan, layout, f.domains, 48000.0, features);
  // Groups too short for a kernel fall back to a narrower one.
  state.counters["kernel"] = static_cast<double>(overlay->dense_kernel());
  for (auto _ : state) {
    // Loading the bases is part of each timed pass, so the figure covers it as well as the apply.
    overlay->load_bases(f.controls);
    overlay->apply(f.controls, f.signals);
    benchmark::DoNotOptimize(f.controls.data());
    benchmark::ClobberMemory();
  }
  // One item is one target, which makes the rates of different group sizes comparable.
  state.SetItemsProcessed(state.iterations() * targets);
}

void BM_OverlayScalar(benchmark::State& state) { run_overlay(state, synth::DenseKernel::Scalar); }
void BM_OverlayAvx2(benchmark::State& state) { run_overlay(state, synth::DenseKernel::Avx2); }
void BM_OverlayAvx512(benchmark::State& state) { run_overlay(state, synth::DenseKernel::Avx512); }

// A 256-bit register holds 8 floats and a 512-bit one 16, so the sizes run from half of the
// narrower register to two of the wider.
BENCHMARK(BM_OverlayScalar)->Arg(4)->Arg(8)->Arg(16)->Arg(32);
BENCHMARK(BM_OverlayAvx2)->Arg(4)->Arg(8)->Arg(16)->Arg(32);
BENCHMARK(BM_OverlayAvx512)->Arg(4)->Arg(8)->Arg(16)->Arg(32);

}  // namespace
