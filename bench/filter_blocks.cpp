// bench-deps: filter-core
// Per-block costs of the ladder filter and the filter bank: one 256-frame
// block (a 5.33 ms callback at 48 kHz). Targets: a saturating ladder under
// 0.33 ms per block, the bank under 0.1 ms per block.
#include <benchmark/benchmark.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "filter/bank.hpp"
#include "filter/ladder.hpp"

namespace {

constexpr int kFilterBlock = 256;

std::vector<float> block_of_sine(double frequency) {
  std::vector<float> x(kFilterBlock);
  // The divisor is the rate that both filters are created with. At 1000 Hz a period is 48 samples,
  // so 256 samples hold 5.33 periods and the signal jumps each time the block is replayed.
  for (int i = 0; i < kFilterBlock; ++i) x[i] = static_cast<float>(std::sin(2.0 * std::numbers::pi * frequency * i / 48000.0));
  return x;
}

void BM_LadderSaturatingBlock(benchmark::State& state) {
  const bool wide = state.range(0) != 0;
  // Created once, outside the loop; all blocks go through the same filter object.
  filter::LadderFilter f = filter::ladder_new(48000.0f);
  filter::ladder_f64(f, {1200.0, 1.0, 0.0, 1.0, 0.0});
  const std::vector<float> x = block_of_sine(1000.0);
  for (auto _ : state) {
    for (float v : x) {
      // Argument 1 selects the double-precision stages and 0 the single-precision ones, on the
      // same input and settings.
      if (wide) {
        benchmark::DoNotOptimize(filter::ladder_stages_f64(f, v));
      } else {
        benchmark::DoNotOptimize(filter::ladder_stages_f32(f, v));
      }
    }
  }
  state.SetItemsProcessed(state.iterations() * kFilterBlock);
  // The inverted rate is time divided by samples, in seconds: 1000 blocks in 10 ms give 0.01 /
  // 256,000, about 39 ns.
  state.counters["ns_per_sample"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * kFilterBlock, benchmark::Counter::kIsRate |
                                                                             benchmark::Counter::kInvert);
}
BENCHMARK(BM_LadderSaturatingBlock)->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond);

void BM_FilterBankBlock(benchmark::State& state) {
  filter::FilterBank bank = filter::bank_new(48000.0f);
  const std::vector<float> x = block_of_sine(700.0);
  for (auto _ : state) {
    // Consuming each output keeps the compiler from dropping calls whose result is otherwise
    // unused.
    for (float v : x) benchmark::DoNotOptimize(filter::bank_process(bank, v));
  }
  state.counters["ns_per_sample"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * kFilterBlock, benchmark::Counter::kIsRate |
                                                                             benchmark::Counter::kInvert);
}
BENCHMARK(BM_FilterBankBlock)->Unit(benchmark::kMicrosecond);

}  // namespace
