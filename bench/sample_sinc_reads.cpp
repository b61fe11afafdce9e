// bench-deps: dsp-core base
// Windowed-sinc reads of a sample level: 256 single reads per block (target
// under 0.1 ms), and the same through batches of four and eight, for the
// portable and the AVX2 kernels.
#include <benchmark/benchmark.h>

#include <array>
#include <cmath>
#include <cstddef>
#include <vector>

#include "dsp/sample_sinc/batch.hpp"
#include "dsp/sample_sinc/window.hpp"
#include "support/avx2.hpp"

namespace {

using namespace dsp::sample_sinc;
using bench_support::skipped_without_avx2;

// A multiple of four and eight, so kSincBlock / N batches cover the block exactly: 32 batches of
// eight or 64 of four.
constexpr int kSincBlock = 256;

struct Level {
  std::vector<float> a, b;
  Level() : a(48000), b(48000) {
    for (std::size_t i = 0; i < a.size(); ++i) {
      a[i] = std::sin(0.01f * static_cast<float>(i));
      b[i] = std::cos(0.013f * static_cast<float>(i));
    }
  }
};

// With avx2 true the reader keeps the kernels make_sinc_reader picked; with false all three are
// overwritten, so single and batched reads both take the portable path.
SincReader reader_for(bool avx2) {
  SincReader r = make_sinc_reader();
  if (!avx2) {
    r.read1 = read1_portable;
    r.read4 = read4_portable;
    r.read8 = read8_portable;
  }
  return r;
}

// kIsRate divides the read count by the measured time and kInvert flips that to time per read:
// 1000 iterations in 2.56 ms are 256000 reads, 10 ns each.
void per_sample(benchmark::State& state) {
  state.counters["ns_per_sample"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * kSincBlock, benchmark::Counter::kIsRate |
                                                                             benchmark::Counter::kInvert);
}

// kBlock reads per iteration through batches of N requests spaced `spacing`
// samples apart, each advancing by `step`; `read` runs one batch.
template <std::size_t N, typename Read>
void batch_reads(benchmark::State& state, const Level& level, double spacing, double step, Read read) {
  std::array<SincReadRequest, N> requests;
  // Eight requests spaced 5000 apart start at 1000, 6000 and so on to 36000; four spaced 9000
  // apart end at 28000, inside the 48000 samples.
  for (std::size_t i = 0; i < N; ++i)
    requests[i] = {level.a.data(), level.a.size(), level.b.data(), level.b.size(), 1000.0 + spacing * double(i), step};
  std::array<SincPair, N> out;
  for (auto _ : state) {
    for (std::size_t i = 0; i < kSincBlock / N; ++i) {
      read(out, requests);
      benchmark::DoNotOptimize(out);
      for (SincReadRequest& r : requests) r.position += step;
    }
    // Computed afresh, so every iteration reads the same positions. Without it they would creep
    // off the level, as 32 batches at step 1.3 move each request 41.6 samples.
    for (std::size_t i = 0; i < N; ++i) requests[i].position = 1000.0 + spacing * double(i);
  }
  per_sample(state);
}

void BM_SingleReadsBlock(benchmark::State& state) {
  const bool avx2 = state.range(0) != 0;
  if (skipped_without_avx2(state, avx2)) return;
  const Level level;
  const SincReader reader = reader_for(avx2);
  double p = 1000.0;
  for (auto _ : state) {
    for (int i = 0; i < kSincBlock; ++i) {
      benchmark::DoNotOptimize(window_addressing(reader, level.a, level.b, p, 1.3, true));
      p += 1.3;
      // The position carries over between iterations, so it wraps 1000 samples short of the
      // level's end, after about 35,385 reads.
      if (p > 47000.0) p = 1000.0;
    }
  }
  per_sample(state);
}
BENCHMARK(BM_SingleReadsBlock)->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond);

void BM_Batch8ReadsBlock(benchmark::State& state) {
  const bool avx2 = state.range(0) != 0;
  if (skipped_without_avx2(state, avx2)) return;
  const Level level;
  const SincReader reader = reader_for(avx2);
  batch_reads<8>(state, level, 5000.0, 1.3, [&](std::array<SincPair, 8>& out, const Batch8& requests) {
    read_batch_interleaved(out, reader, requests, true);
  });
}
BENCHMARK(BM_Batch8ReadsBlock)->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond);

void BM_Batch4ReadsBlock(benchmark::State& state) {
  const Level level;
  // The reader stays as make_sinc_reader returns it, so this benchmark takes no kernel argument.
  const SincReader reader = make_sinc_reader();
  batch_reads<4>(state, level, 9000.0, 1.7, [&](std::array<SincPair, 4>& out, const Batch4& requests) {
    read_batch(out, reader, requests, false);
  });
}
BENCHMARK(BM_Batch4ReadsBlock)->Unit(benchmark::kMicrosecond);

}  // namespace
