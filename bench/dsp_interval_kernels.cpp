// bench-deps: dsp-core
#include <benchmark/benchmark.h>

#include <array>
#include <vector>

#include "dsp/enclosure/packed.hpp"
#include "dsp/periodic/affine_moments.hpp"
#include "support/avx2.hpp"

namespace {

using dsp::Interval;
namespace packed = dsp::packed;
namespace am = dsp::affine_moments;

// Times the packed interval kernels and the affine moment cell evaluation, with and without AVX2.
// Each kernel benchmark reads its length and AVX2 flag from the arguments, leaves early if the
// processor lacks AVX2, builds its inputs here and then repeats one kernel call. The inputs are
// narrow intervals of width 1e-9, spaced 0.01 apart from a chosen base, so they are finite and
// ordered. From base -0.25, 32 of them reach 0.06 and so take in both signs.
std::vector<Interval> finite_intervals(std::size_t n, double base) {
  std::vector<Interval> v(n);
  for (std::size_t i = 0; i < n; ++i) {
    const double a = base + 0.01 * double(i);
    v[i] = {a, a + 1e-9};
  }
  return v;
}

// The flag is the second argument in each benchmark that calls this, so a new argument list has to
// keep it there.
bool use_avx2(const benchmark::State& state) { return state.range(1) != 0; }

// True means the caller must return before its timing loop.
bool skip_without_avx2(benchmark::State& state) {
  return bench_support::skipped_without_avx2(state, use_avx2(state));
}

void BM_AccumulateScaled(benchmark::State& state) {
  if (skip_without_avx2(state)) return;
  const auto n = static_cast<std::size_t>(state.range(0));
  const auto input = finite_intervals(n, 0.5);
  auto output = finite_intervals(n, -0.25);
  const bool avx = use_avx2(state);
  for (auto _ : state) {
    packed::accumulate_scaled(avx, {0.999, 1.001}, input, output);
    benchmark::DoNotOptimize(output.data());
  }
}

void BM_HornerStep(benchmark::State& state) {
  if (skip_without_avx2(state)) return;
  const auto n = static_cast<std::size_t>(state.range(0));
  const auto coefficients = finite_intervals(n, 0.5);
  auto acc = finite_intervals(n, -0.25);
  // A Horner step multiplies by the point and adds the coefficient. With a factor near 0.5, an
  // accumulator carried from pass to pass settles near twice its coefficient, 0.5 giving about
  // 1.0, and does not grow.
  const bool avx = use_avx2(state);
  for (auto _ : state) {
    packed::horner_step(avx, {0.499, 0.501}, coefficients, acc);
    benchmark::DoNotOptimize(acc.data());
  }
}

void BM_Symmetric(benchmark::State& state) {
  if (skip_without_avx2(state)) return;
  const auto n = static_cast<std::size_t>(state.range(0));
  const auto u = finite_intervals(n, 0.5);
  const auto v = finite_intervals(n, 0.75);
  auto out = finite_intervals(n, -0.25);
  const bool avx = use_avx2(state);
  for (auto _ : state) {
    packed::symmetric_dispatch(avx, 0.3, u, v, out);
    benchmark::DoNotOptimize(out.data());
  }
}

// Gives eight runs per kernel, four lengths for each flag value.
void kernel_sizes(benchmark::internal::Benchmark* b) {
  for (int avx : {0, 1}) {
    for (int n : {8, 16, 24, 32}) b->Args({n, avx});
  }
  b->ArgNames({"n", "avx2"});
}

BENCHMARK(BM_AccumulateScaled)->Apply(kernel_sizes);
BENCHMARK(BM_HornerStep)->Apply(kernel_sizes);
BENCHMARK(BM_Symmetric)->Apply(kernel_sizes);

const std::array<double, 8> kCell{0.5, -1, 2, 0.125, 0.25, -0.75, 0.1, 1};

void BM_EvaluateCell(benchmark::State& state) {
  if (skip_without_avx2(state)) return;
  // Static, so the rule is built once, outside the timing, and shared by the later runs.
  static const am::AffineMomentRule rule = am::build_rule();
  const bool exact = state.range(0) != 0;
  // The exact case uses end points 0 and 1, which binary floating point holds exactly; 0.2 and 0.7
  // are rounded values.
  const Interval t0 = exact ? Interval{0, 0} : Interval{0.2, 0.2};
  const Interval t1 = exact ? Interval{1, 1} : Interval{0.7, 0.7};
  const bool avx = use_avx2(state);
  for (auto _ : state) {
    auto m = am::evaluate_cell(rule, kCell, {0.1, 0.1}, {0.6, 0.6}, t0, t1, avx);
    benchmark::DoNotOptimize(m);
  }
}
BENCHMARK(BM_EvaluateCell)->Args({0, 0})->Args({0, 1})->Args({1, 0})->Args({1, 1})->ArgNames({"exact", "avx2"});

// Takes the same cell and limits as the runs above with exact 0, so those are the ones to compare
// it with.
void BM_EvaluateCellGauss8(benchmark::State& state) {
  for (auto _ : state) {
    auto m = am::evaluate_cell_gauss8(kCell, 6, 20, {0.1, 0.1}, {0.6, 0.6}, {0.2, 0.2}, {0.7, 0.7});
    benchmark::DoNotOptimize(m);
  }
}
BENCHMARK(BM_EvaluateCellGauss8);

}  // namespace
