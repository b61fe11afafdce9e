// bench-deps: base
// The correctly rounded elementary functions beside the platform's own
// (which pick their variants by processor and may differ in the last bit):
// 1024 independent calls a iteration, the arguments spread over the ranges
// the ladder filter and the coefficient paths use; ns_per_call is the cost
// of one call.
#include <benchmark/benchmark.h>

#include <cmath>
#include <random>
#include <vector>

#include "base/correctly_rounded.hpp"

namespace {

constexpr int kElementaryCalls = 1024;

std::vector<double> elementary_arguments(double lo, double hi) {
  std::mt19937_64 random(123);
  std::uniform_real_distribution<double> value(lo, hi);
  std::vector<double> out(kElementaryCalls);
  for (double& x : out) x = value(random);
  return out;
}

using Function = double (*)(double);

// Both forms are called through a pointer, as a call into another library
// is in any case.
void BM_Elementary(benchmark::State& state, Function f, double lo, double hi) {
  const std::vector<double> xs = elementary_arguments(lo, hi);
  for (auto _ : state) {
    for (double x : xs) benchmark::DoNotOptimize(f(x));
  }
  state.counters["ns_per_call"] = benchmark::Counter(static_cast<double>(state.iterations()) * kElementaryCalls,
                                                     benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// The ladder's stage values.
BENCHMARK_CAPTURE(BM_Elementary, tanh_correctly_rounded, [](double x) { return base::cr::tanh(x); }, -4.0, 4.0);
BENCHMARK_CAPTURE(BM_Elementary, tanh_platform, [](double x) { return std::tanh(x); }, -4.0, 4.0);
// tanh x and e^(−2|x|) together, as the ladder's relative path takes them.
BENCHMARK_CAPTURE(BM_Elementary, tanh_and_decay_correctly_rounded, [](double x) {
  const base::cr::TanhAndDecay both = base::cr::tanh_and_decay(x);
  return both.tanh + both.decay;
}, -4.0, 4.0);
BENCHMARK_CAPTURE(BM_Elementary, tanh_and_decay_platform,
                  [](double x) { return std::tanh(x) + std::exp(-2.0 * std::fabs(x)); }, -4.0, 4.0);
BENCHMARK_CAPTURE(BM_Elementary, expm1_correctly_rounded, [](double x) { return base::cr::expm1(x); }, -8.0, 8.0);
BENCHMARK_CAPTURE(BM_Elementary, expm1_platform, [](double x) { return std::expm1(x); }, -8.0, 8.0);
BENCHMARK_CAPTURE(BM_Elementary, exp_correctly_rounded, [](double x) { return base::cr::exp(x); }, -20.0, 20.0);
BENCHMARK_CAPTURE(BM_Elementary, exp_platform, [](double x) { return std::exp(x); }, -20.0, 20.0);
// Drive gains: 10^(dB / 20) for −24 … 36 dB.
BENCHMARK_CAPTURE(BM_Elementary, exp10_correctly_rounded, [](double x) { return base::cr::exp10(x); }, -1.2, 1.8);
BENCHMARK_CAPTURE(BM_Elementary, exp10_platform, [](double x) { return std::pow(10.0, x); }, -1.2, 1.8);

}  // namespace
