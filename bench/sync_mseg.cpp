// bench-deps: synth-instruments
// One 256-frame block at 48 kHz of a hard-synced oscillator (sine and saw,
// each under the triangle and the cubic law) and of a multi-segment function
// in both precisions, with curved, nearly straight and straight segments
// looping. Budgets within the 5.33 ms callback: a cubic-law oscillator under
// 53 us (1 %), a function engine under 27 us (0.5 %).
#include <benchmark/benchmark.h>

#include <array>

#include "synth/envelope/mseg/engine.hpp"
#include "synth/sync/entry.hpp"

namespace {

using namespace synth;

constexpr int kMsegBlock = 256;

void sync_block(benchmark::State& state, SyncWaveform waveform, SyncFilterLaw law) {
  auto osc = SyncOscillatorState::create(48000.0f, waveform, law);
  osc.restart(0.0, 0.0);
  SyncFrameInput in;
  in.pulse = {0.5, 0.0};
  in.sync.mode = SyncMode::Hard;
  in.source.tag = SyncSource::kLeader;
  in.source.leader_frequency = 440.0;
  in.source.follower_frequency = 3.3 * 440.0;
  for (auto _ : state) {
    double sum = 0.0;
    for (int i = 0; i < kMsegBlock; ++i) sum += osc.render_frame(in).value;
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * kMsegBlock);
}

void BM_SyncSineTriangle(benchmark::State& s) { sync_block(s, SyncWaveform::Sine, SyncFilterLaw::Triangle); }
void BM_SyncSineCubic(benchmark::State& s) { sync_block(s, SyncWaveform::Sine, SyncFilterLaw::Cubic); }
void BM_SyncSawTriangle(benchmark::State& s) { sync_block(s, SyncWaveform::Saw, SyncFilterLaw::Triangle); }
void BM_SyncSawCubic(benchmark::State& s) { sync_block(s, SyncWaveform::Saw, SyncFilterLaw::Cubic); }

template <typename Engine>
void mseg_block(benchmark::State& state, double curvature) {
  using Segment = typename Engine::Segment;
  using F = decltype(Segment{}.target);
  const F k = static_cast<F>(curvature);
  // Short segments so the block also pays for segment entries.
  const std::array<Segment, 4> segments = {Segment{F(2), F(1), k}, Segment{F(1), F(0.25), -k},
                                           Segment{F(3), F(-0.5), k}, Segment{F(1.5), F(0.75), -k}};
  typename Engine::Settings settings;
  settings.first_loop = 0;
  settings.last_loop = 3;
  settings.loop_mode = MsegLoopMode::Always;
  auto engine = Engine::create(48000.0f, MsegMode::OneShot, segments, settings);
  engine.step(1.0, 0.0, 0.0, 0.0);
  for (auto _ : state) {
    double sum = 0.0;
    for (int i = 0; i < kMsegBlock; ++i) sum += engine.step(1.0, 0.0, 0.0, 0.0).level;
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * kMsegBlock);
}

void BM_Mseg32Curved(benchmark::State& s) { mseg_block<MsegEngine>(s, 4.0); }
void BM_Mseg32Straight(benchmark::State& s) { mseg_block<MsegEngine>(s, 0.0); }
void BM_Mseg64Curved(benchmark::State& s) { mseg_block<MsegEngine64>(s, 4.0); }
void BM_Mseg64Series(benchmark::State& s) { mseg_block<MsegEngine64>(s, 0.003); }
void BM_Mseg64Straight(benchmark::State& s) { mseg_block<MsegEngine64>(s, 0.0); }

BENCHMARK(BM_SyncSineTriangle)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SyncSineCubic)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SyncSawTriangle)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SyncSawCubic)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Mseg32Curved)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Mseg32Straight)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Mseg64Curved)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Mseg64Series)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Mseg64Straight)->Unit(benchmark::kMicrosecond);

}  // namespace
