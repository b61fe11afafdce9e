// bench-deps: fx-core
// Cost of the plate, room and acoustic room reverbs at their defaults on
// noise, per 256-frame stereo block at 48 kHz. Each should stay under 3 % of
// the 5.33 ms callback (160 µs per block); the rotary speaker is measured
// beside them.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "fx/reverb/plate.hpp"
#include "fx/spatial/room.hpp"
#include "fx/spatial/rotary.hpp"

namespace {

constexpr float kReverbRate = 48000.0f;
constexpr std::size_t kReverbBlock = 256;

std::vector<float> noise() {
  // Left and right samples interleaved: 96,000 stereo frames, or 2 s at 48 kHz.
  std::vector<float> samples(2 * 96000);
  std::uint32_t seed = 12345;
  for (float& s : samples) {
    seed = seed * 1664525u + 1013904223u;
    // The upper 24 bits divided by 2^23 fall in [0, 2), so the sample ends up in [-0.5, 0.5). For
    // example 4,194,304 gives 0.5, then -0.5, then -0.25.
    s = static_cast<float>(double(seed >> 8) / 8388608.0 - 1.0) * 0.5f;
  }
  return samples;
}

// The callable is a template parameter, so the compiler can inline it and the per-frame loop
// avoids an indirect call. Its result must have `first` and `second`.
template <class Process>
void run_reverb(benchmark::State& state, Process process) {
  const std::vector<float> input = noise();
  std::size_t i = 0;
  float sink = 0.0f;
  for (auto _ : state) {
    for (std::size_t k = 0; k < kReverbBlock; ++k) {
      const auto y = process(input[i], input[i + 1]);
      // Both channels feed the sink, so the compiler cannot drop either; one DoNotOptimize per
      // block is then enough.
      sink += y.first - y.second;
      // The equality test works because the length is even and the index moves by 2. The 96,000
      // frames are exactly 375 blocks, so the wrap falls between blocks.
      i = i + 2 == input.size() ? 0 : i + 2;
    }
    benchmark::DoNotOptimize(sink);
  }
}

void BM_PlateReverb(benchmark::State& state) {
  fx::PlateReverb plate(*fx::PlateReverbLayout::for_rate(kReverbRate));
  // The processor is captured by reference, so its tail carries on from block to block.
  run_reverb(state, [&](float l, float r) { return plate.process_frame(l, r); });
}

void BM_RoomReverb(benchmark::State& state) {
  const std::vector<double> values = {0.25, 16, 2.1, 1, 0.78, 0.76, 0.48, 3900, 80, 10500, 1, 0.62, 0.15};
  fx::RoomReverb room = fx::RoomReverb::new_room(kReverbRate, values);
  run_reverb(state, [&](float l, float r) { return room.process_frame(l, r); });
}

// The same class as the room reverb, built by its other factory. The values are positional, 18
// here against 13 there, so the two lists are not interchangeable.
void BM_AcousticRoom(benchmark::State& state) {
  const std::vector<double> values = {0.25, 1.5, 18,   0.92, 0.72, 0.68, 0.75, 1.18, 0.46,
                                      0.2,  0.82, 225, 0.55, 4100, 95,   9800, 4,    230};
  fx::RoomReverb room = fx::RoomReverb::new_acoustic(kReverbRate, values);
  run_reverb(state, [&](float l, float r) { return room.process_frame(l, r); });
}

void BM_RotarySpeaker(benchmark::State& state) {
  const std::vector<double> values = {0, 0, 1, 1, 0.88, 6.65, 270, 480, 0.68, 5.95, 1250, 1900, 800, 0.62, 100, 0.82,
                                      14000, 0};
  // The layout and the speaker must be given the same rate.
  fx::RotarySpeaker rotary(*fx::rotary_layout(kReverbRate), kReverbRate, values);
  run_reverb(state, [&](float l, float r) { return rotary.process(l, r); });
}

} // namespace

// No unit is set, so times are reported in nanoseconds per block: the 160 µs target reads as
// 160,000.
BENCHMARK(BM_PlateReverb);
BENCHMARK(BM_RoomReverb);
BENCHMARK(BM_AcousticRoom);
BENCHMARK(BM_RotarySpeaker);
