// bench-deps: fx-core
// One 256-frame stereo block at 48 kHz through the 4x saturation (budget:
// 3 % of the 5.33 ms callback, 160 us) and through the harmonic drive with
// its six oversampled channels (6 %, 320 us), parameters applied per frame.
#include <benchmark/benchmark.h>

#include <array>
#include <cmath>
#include <vector>

#include "fx/distortion/saturation.hpp"
#include "fx/multiband/drive.hpp"

namespace {

constexpr float kSaturationRate = 48000.0f;
constexpr std::size_t kSaturationBlock = 256;

std::vector<float> saturation_input() {
  std::vector<float> input(kSaturationBlock);
  for (std::size_t i = 0; i < kSaturationBlock; ++i) input[i] = 0.6f * static_cast<float>(std::sin(0.05 * double(i)));
  return input;
}

template <typename Processor, std::size_t N>
void run_saturation(benchmark::State& state, const std::array<double, N>& values) {
  Processor p(kSaturationRate, values);
  const auto input = saturation_input();
  for (auto _ : state) {
    for (std::size_t i = 0; i < kSaturationBlock; ++i) {
      p.set_parameters(values);
      const auto y = p.process_frame(input[i], -0.5f * input[i]);
      benchmark::DoNotOptimize(y);
    }
  }
  state.SetItemsProcessed(state.iterations() * kSaturationBlock);
}

void BM_SaturationBlock(benchmark::State& state) {
  run_saturation<fx::Saturation>(state, std::array<double, 8>{12.0, 0.1, 0.4, 15.0, 18000.0, 0.45, 0.0, 0.8});
}

void BM_HarmonicDriveBlock(benchmark::State& state) {
  run_saturation<fx::HarmonicDrive>(state, std::array<double, 21>{180, 2800, 1, 0, 0.55, 0, 3, 0, 0.22, 0, 0.3, 8, 1, 0.45, 0, 0.4,
                                                       4, 2, 0.2, 0, 0.2});
}

// Curve choices out of range leave every weight at 0: all three curves are
// evaluated per sample, the cost of a glide.
void BM_HarmonicDriveBlockBlended(benchmark::State& state) {
  run_saturation<fx::HarmonicDrive>(state, std::array<double, 21>{180, 2800, 1, 0, 0.55, 0, 3, 9, 0.22, 0, 0.3, 8, 9, 0.45, 0, 0.4,
                                                       4, 9, 0.2, 0, 0.2});
}

BENCHMARK(BM_SaturationBlock)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_HarmonicDriveBlock)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_HarmonicDriveBlockBlended)->Unit(benchmark::kMicrosecond);

} // namespace
