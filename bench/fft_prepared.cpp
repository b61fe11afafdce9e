// bench-deps: fft-core fftw3f kissfft-float
// Whole forward transforms of the prepared FFT at the resonance analyzer's
// sizes (256 ... 2048) and larger ones, beside FFTW (single precision,
// split-array guru plan, FFTW_ESTIMATE) and KissFFT (float). The prepared
// plan also runs sliced into budgets of 128 steps, the analyzer's way, and
// on its portable path. Each benchmark first checks that the three agree.
#include <benchmark/benchmark.h>
#include <fftw3.h>
#include <kissfft/kiss_fft.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <complex>
#include <cstdint>
#include <random>
#include <vector>

#include "base/cpu.hpp"
#include "fft/prepared/fft.hpp"

namespace {

// Real and imaginary parts in separate arrays of equal length, the layout that the prepared FFT
// and FFTW's split interface take. KissFFT wants them interleaved and gets its own copy.
struct Input {
  std::vector<float> re;
  std::vector<float> im;
};

Input make_input(std::uint64_t n) {
  // The fixed seed makes each call with the same n return the same signal, so the agreement check
  // and the timed loops work on identical data.
  std::mt19937 rng(11);
  std::uniform_real_distribution<float> value(-1.0f, 1.0f);
  Input in{std::vector<float>(n), std::vector<float>(n)};
  for (std::uint64_t i = 0; i < n; ++i) {
    in.re[i] = value(rng);
    in.im[i] = value(rng);
  }
  return in;
}

fftwf_plan fftw_split_plan(std::uint64_t n, Input& in, Input& out) {
  // One dimension of n points with stride 1 in and out, and no batch dimensions. The split
  // interface has no direction argument: with the real array passed before the imaginary one, the
  // transform is forward.
  fftwf_iodim dim{static_cast<int>(n), 1, 1};
  return fftwf_plan_guru_split_dft(1, &dim, 0, nullptr, in.re.data(), in.im.data(), out.re.data(), out.im.data(),
                                   FFTW_ESTIMATE);
}

// The largest difference between the prepared result and the other two,
// relative to the largest magnitude.
bool all_three_agree(std::uint64_t n) {
  Input in = make_input(n);
  const Input source = in;
  Input ours = in;
  const fft::PreparedFft plan = fft::PreparedFft::create(n);
  fft::FftCursor cursor;
  // Works in place, so ours holds the result afterwards. The unlimited budget lets a single call
  // do the whole transform, without the loop that run_prepared needs for small budgets.
  plan.process(ours.re, ours.im, cursor, UINT64_MAX);

  Input fftw_out{std::vector<float>(n), std::vector<float>(n)};
  const fftwf_plan fplan = fftw_split_plan(n, in, fftw_out);
  in = source;  // FFTW_ESTIMATE leaves the input alone, but be sure
  fftwf_execute_split_dft(fplan, in.re.data(), in.im.data(), fftw_out.re.data(), fftw_out.im.data());
  fftwf_destroy_plan(fplan);

  std::vector<kiss_fft_cpx> kin(n);
  std::vector<kiss_fft_cpx> kout(n);
  for (std::uint64_t i = 0; i < n; ++i) kin[i] = {source.re[i], source.im[i]};
  // The 0 selects the forward transform. With null for the memory arguments the library allocates
  // the configuration itself, so it must be released with kiss_fft_free.
  const kiss_fft_cfg kcfg = kiss_fft_alloc(static_cast<int>(n), 0, nullptr, nullptr);
  kiss_fft(kcfg, kin.data(), kout.data());
  kiss_fft_free(kcfg);

  double peak = 0.0;
  double worst = 0.0;
  for (std::uint64_t k = 0; k < n; ++k) {
    // Widened to double, so that the subtractions below add no single-precision rounding of their
    // own.
    const std::complex<double> a(ours.re[k], ours.im[k]);
    peak = std::max(peak, std::abs(a));
    worst = std::max(worst, std::abs(a - std::complex<double>(fftw_out.re[k], fftw_out.im[k])));
    worst = std::max(worst, std::abs(a - std::complex<double>(kout[k].r, kout[k].i)));
  }
  // The bound scales with the spectrum: a peak of 100 allows a difference of 0.01 in any bin. Both
  // libraries are compared with our result, not with each other.
  return worst <= 1e-4 * peak;
}

void run_prepared(benchmark::State& state, std::uint64_t budget, bool portable) {
  const auto n = static_cast<std::uint64_t>(state.range(0));
  if (!all_three_agree(n)) {
    state.SkipWithError("the three transforms disagree");
    return;
  }
  const base::CpuFeatures none{};
  // Set before the plan is created and lifted only after the loop, so planning and processing both
  // see a processor without features. The object none stays alive for that whole time.
  if (portable) base::override_cpu_features_for_testing(&none);
  const Input source = make_input(n);
  Input work = source;
  const fft::PreparedFft plan = fft::PreparedFft::create(n);
  for (auto _ : state) {
    // The transform overwrites its input, so the signal is loaded again each time. Otherwise each
    // pass would transform the previous spectrum and the unscaled values would grow without limit.
    // The copy is part of the measured time.
    std::copy(source.re.begin(), source.re.end(), work.re.begin());
    std::copy(source.im.begin(), source.im.end(), work.im.begin());
    // The cursor carries the progress between slices, so each transform needs a new one.
    fft::FftCursor cursor;
    // Each call does at most one budget of work and returns true once the transform is complete,
    // so the loop needs no body.
    while (!plan.process(work.re, work.im, cursor, budget)) {
    }
    benchmark::DoNotOptimize(work.re.data());
    benchmark::ClobberMemory();
  }
  // Without this, benchmarks that run later in the same process would also take the portable path.
  if (portable) base::override_cpu_features_for_testing(nullptr);
}

void BM_Prepared(benchmark::State& state) { run_prepared(state, UINT64_MAX, false); }
void BM_PreparedBudget128(benchmark::State& state) { run_prepared(state, 128, false); }
void BM_PreparedPortable(benchmark::State& state) { run_prepared(state, UINT64_MAX, true); }

void BM_Fftw(benchmark::State& state) {
  const auto n = static_cast<std::uint64_t>(state.range(0));
  if (!all_three_agree(n)) {
    state.SkipWithError("the three transforms disagree");
    return;
  }
  Input in = make_input(n);
  Input out{std::vector<float>(n), std::vector<float>(n)};
  // The output goes to separate arrays, so the input survives and needs no reloading. Unlike
  // BM_Prepared, this loop times no copy.
  const fftwf_plan plan = fftw_split_plan(n, in, out);
  for (auto _ : state) {
    fftwf_execute_split_dft(plan, in.re.data(), in.im.data(), out.re.data(), out.im.data());
    benchmark::DoNotOptimize(out.re.data());
    benchmark::ClobberMemory();
  }
  fftwf_destroy_plan(plan);
}

void BM_KissFft(benchmark::State& state) {
  const auto n = static_cast<std::uint64_t>(state.range(0));
  if (!all_three_agree(n)) {
    state.SkipWithError("the three transforms disagree");
    return;
  }
  const Input source = make_input(n);
  std::vector<kiss_fft_cpx> in(n);
  std::vector<kiss_fft_cpx> out(n);
  // Interleaved once before the loop, so the change of layout is not charged to KissFFT.
  for (std::uint64_t i = 0; i < n; ++i) in[i] = {source.re[i], source.im[i]};
  const kiss_fft_cfg cfg = kiss_fft_alloc(static_cast<int>(n), 0, nullptr, nullptr);
  for (auto _ : state) {
    kiss_fft(cfg, in.data(), out.data());
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  kiss_fft_free(cfg);
}

// The three transforms timed in turn, in batches of calls, so that a busy
// machine slows them alike; the counters are our time over FFTW's and over
// KissFFT's, from the fastest batch of each. The benchmark's own time is
// that of our transform.
void BM_Ratios(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  const auto n = static_cast<std::uint64_t>(state.range(0));
  if (!all_three_agree(n)) {
    state.SkipWithError("the three transforms disagree");
    return;
  }
  const Input source = make_input(n);
  Input work = source;
  const fft::PreparedFft plan = fft::PreparedFft::create(n);
  Input fftw_in = source;
  Input fftw_out{std::vector<float>(n), std::vector<float>(n)};
  const fftwf_plan fplan = fftw_split_plan(n, fftw_in, fftw_out);
  std::vector<kiss_fft_cpx> kin(n);
  std::vector<kiss_fft_cpx> kout(n);
  for (std::uint64_t i = 0; i < n; ++i) kin[i] = {source.re[i], source.im[i]};
  const kiss_fft_cfg kcfg = kiss_fft_alloc(static_cast<int>(n), 0, nullptr, nullptr);
  // Keeps a batch near 16,384 points whatever the size: 64 calls at 256 points, 8 at 2048. At
  // 65,536 the division gives 0, which is raised to one call.
  const std::uint64_t batch = std::max<std::uint64_t>(1, 16384 / n);
  double ours = 1e30;
  double fftw = 1e30;
  double kiss = 1e30;
  // Returns the mean time of one call in nanoseconds; reading the clock once per batch spreads its
  // cost over the calls.
  auto time_batch = [&](auto&& call) {
    const auto start = Clock::now();
    for (std::uint64_t b = 0; b < batch; ++b) call();
    return std::chrono::duration<double, std::nano>(Clock::now() - start).count() / static_cast<double>(batch);
  };
  for (auto _ : state) {
    const double t = time_batch([&] {
      std::copy(source.re.begin(), source.re.end(), work.re.begin());
      std::copy(source.im.begin(), source.im.end(), work.im.begin());
      fft::FftCursor cursor;
      plan.process(work.re, work.im, cursor, UINT64_MAX);
      benchmark::DoNotOptimize(work.re.data());
      benchmark::ClobberMemory();
    });
    ours = std::min(ours, t);
    // The library expects seconds, hence the factor. Only our transform is reported, though each
    // iteration runs all three.
    state.SetIterationTime(t * 1e-9);
    fftw = std::min(fftw, time_batch([&] {
      fftwf_execute_split_dft(fplan, fftw_in.re.data(), fftw_in.im.data(), fftw_out.re.data(), fftw_out.im.data());
      benchmark::DoNotOptimize(fftw_out.re.data());
      benchmark::ClobberMemory();
    }));
    kiss = std::min(kiss, time_batch([&] {
      kiss_fft(kcfg, kin.data(), kout.data());
      benchmark::DoNotOptimize(kout.data());
      benchmark::ClobberMemory();
    }));
  }
  fftwf_destroy_plan(fplan);
  kiss_fft_free(kcfg);
  state.counters["ours_ns"] = ours;
  // Below 1 means that ours is faster: 900 ns against 1200 ns gives 0.75. Our time includes the
  // reloading copy, the others' do not.
  state.counters["over_fftw"] = ours / fftw;
  state.counters["over_kissfft"] = ours / kiss;
}

// Nine sizes, each power of two from 256 to 65,536.
#define FFT_SIZES RangeMultiplier(2)->Range(256, 65536)
BENCHMARK(BM_Prepared)->FFT_SIZES;
BENCHMARK(BM_Fftw)->FFT_SIZES;
BENCHMARK(BM_KissFft)->FFT_SIZES;
BENCHMARK(BM_PreparedBudget128)->FFT_SIZES;
BENCHMARK(BM_PreparedPortable)->FFT_SIZES;
// UseManualTime makes the library use the value from SetIterationTime instead of the time of the
// whole loop body.
BENCHMARK(BM_Ratios)->FFT_SIZES->UseManualTime();

} // namespace
