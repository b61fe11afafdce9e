// bench-deps: fx-core
// The octave synth on a 256-frame stereo block of a locked guitar-like tone
// at 48 kHz (target: under 3 % of the 5.33 ms callback, 160 µs a block),
// and the stereo detune at its defaults on the same block beside it.
#include <benchmark/benchmark.h>

#include <array>
#include <cmath>
#include <numbers>
#include <vector>

#include "fx/octave/synth.hpp"
#include "fx/spatial/detune.hpp"

namespace {

constexpr double kDetuneRate = 48000.0;

std::vector<float> guitar_tone(std::size_t frames) {
  std::vector<float> x(frames);
  for (std::size_t n = 0; n < frames; ++n) {
    double y = 0.0;
    // Six harmonics from 110 to 660 Hz, each at amplitude 1/k. Their sum cannot exceed 2.45, so
    // after the 0.3 scale the tone stays below 0.74.
    for (int k = 1; k <= 6; ++k) y += std::sin(2.0 * std::numbers::pi * 110.0 * k * static_cast<double>(n) / kDetuneRate) / k;
    x[n] = static_cast<float>(0.3 * y);
  }
  return x;
}

void BM_OctaveSynthBlock(benchmark::State& state) {
  const std::array<double, 15> values = {1.0, 0.55, 0.2, 0.3, 0.28, 0.38, 18.0, 2400.0,
                                         27.0, 350.0, 0.88, -48.0, 8.0, 100.0, 14.0};
  fx::OctaveSynth synth(static_cast<float>(kDetuneRate), values);
  // One second holds exactly 110 periods of the fundamental, so the buffer repeats without a jump
  // where it wraps.
  const std::vector<float> tone = guitar_tone(48000);
  // The untimed first second gives the synth time to lock on to the tone. It ends on a whole
  // period, so the timed loop continues from sample 0 in phase.
  for (float x : tone) synth.process_frame(x, x);
  // A locked frequency of 0 means no lock, and the timing would then not be that of a locked tone.
  // An error raised before the loop makes it run no iterations.
  if (synth.locked_frequency() == 0.0) state.SkipWithError("the tone did not lock");
  std::size_t at = 0;
  for (auto _ : state) {
    for (std::size_t i = 0; i < 256; ++i) {
      const float x = tone[at];
      // The position carries over between iterations because 48,000 frames are 187.5 blocks, so
      // the wrap can fall inside a block.
      at = at + 1 == tone.size() ? 0 : at + 1;
      benchmark::DoNotOptimize(synth.process_frame(x, x));
    }
  }
  state.SetItemsProcessed(state.iterations() * 256);
}

void BM_StereoDetuneBlock(benchmark::State& state) {
  const std::array<double, 17> values = {1.0, 1.0, -9.0, 12.0, 17.0, 0.28, -0.84, 28.0, 0.28,
                                         0.84, 130.0, 8800.0, 1.5, 0.31, 0.45, 68.0, 0.0};
  const float rate = static_cast<float>(kDetuneRate);
  // The layout is computed for a sample rate, so it and the constructor must be given the same
  // one.
  fx::StereoDetune detune(rate, fx::StereoDetune::layout(rate).value(), values);
  const std::vector<float> tone = guitar_tone(48000);
  std::size_t at = 0;
  for (auto _ : state) {
    for (std::size_t i = 0; i < 256; ++i) {
      const float x = tone[at];
      at = at + 1 == tone.size() ? 0 : at + 1;
      benchmark::DoNotOptimize(detune.process(x, x));
    }
  }
  // Items are frames, 256 per iteration, as in the octave synth case.
  state.SetItemsProcessed(state.iterations() * 256);
}

} // namespace

BENCHMARK(BM_OctaveSynthBlock)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_StereoDetuneBlock)->Unit(benchmark::kMicrosecond);
