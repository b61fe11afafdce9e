#pragma once
// The share of a device callback's time that one iteration takes, in per
// cent, when each iteration renders one callback's block: the counter
// `callback_share_pct`.
#include <benchmark/benchmark.h>

namespace bench_support {

inline void report_callback_share(benchmark::State& state, double block_frames, double rate) {
  state.counters["callback_share_pct"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * (block_frames / rate) / 100.0,
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

} // namespace bench_support
