// The default performance offline: six guitar-string tracks (no effect bus)
// playing a four-chord progression (C, G, Am, F), strummed low to high on
// every beat at 96 BPM for 60 s, rendered in 256-frame blocks through the
// checked engine render. Targets: every string sounding, under 2 % of the
// 5.33 ms callback (107 us) per block; offline, 200 times real time on one
// core.
// bench-deps: synth-engine synth-test-engine
#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <vector>

#include "synth/engine/command.hpp"
#include "synth/engine/engine.hpp"
#include "synth_test/guitar_tracks.hpp"

namespace {

using namespace synth;

constexpr float kEngineRate = 48000.0f;
constexpr std::uint64_t kEngineBlock = 256;
constexpr std::uint64_t kSeconds = 60;
constexpr std::uint64_t kBeatFrames = 30000;  // 96 BPM at 48 kHz
constexpr std::uint64_t kStrumSpacing = 384;  // 8 ms between strings
constexpr auto& kOpenKeys = synth_test::kStandardOpenKeys;
constexpr std::uint8_t kMuted = 0;
// Keys per string, low E to high E; 0 leaves the string unplayed.
constexpr std::array<std::array<std::uint8_t, 6>, 4> kStrummedChords{{
    {kMuted, 48, 52, 55, 60, 64},  // C  x32010
    {43, 47, 50, 55, 59, 67},      // G  320003
    {kMuted, 45, 52, 57, 60, 64},  // Am x02210
    {41, 48, 53, 57, 60, 65},      // F  133211
}};

SynthEngine guitar_engine() { return synth_test::guitar_string_engine(kEngineRate, kOpenKeys); }

// The commands of every block of the performance, with their offsets.
std::vector<std::vector<TimedEngineCommand>> performance() {
  const std::uint64_t frames = kSeconds * static_cast<std::uint64_t>(kEngineRate);
  std::vector<std::vector<TimedEngineCommand>> blocks((frames + kEngineBlock - 1) / kEngineBlock);
  for (std::uint64_t beat = 0; beat * kBeatFrames < frames; ++beat) {
    const auto& chord = kStrummedChords[(beat / 4) % kStrummedChords.size()];
    for (std::uint8_t string = 0; string < 6; ++string) {
      if (chord[string] == kMuted) continue;
      const std::uint64_t frame = beat * kBeatFrames + kStrumSpacing * string;
      if (frame >= frames) continue;
      blocks[frame / kEngineBlock].push_back(
          {engine_command::track(string, TrackCommand::note_on(chord[string], 0.0f, 0.85f)), frame % kEngineBlock});
    }
  }
  return blocks;
}

void BM_DefaultPerformance(benchmark::State& state) {
  const auto blocks = performance();
  SynthEngine engine = guitar_engine();
  std::vector<float> left(kEngineBlock), right(kEngineBlock);
  StagedBlockRecord staged;
  std::size_t next = 0;
  std::uint64_t sounding = 0;
  std::uint64_t all_six = 0;
  for (auto _ : state) {
    engine.process_block_checked(left, right, blocks[next], staged);
    benchmark::DoNotOptimize(left.data());
    benchmark::DoNotOptimize(right.data());
    const std::uint64_t voices = engine.telemetry()->active_voices.load(std::memory_order_relaxed);
    sounding += voices;
    all_six += voices == 6;
    if (++next == blocks.size()) next = 0;
  }
  const double iterations = static_cast<double>(state.iterations());
  state.counters["sounding_strings"] = benchmark::Counter(static_cast<double>(sounding) / iterations);
  state.counters["all_six_share"] = benchmark::Counter(static_cast<double>(all_six) / iterations);
  // Seconds of audio per second of rendering.
  state.counters["realtime_x"] =
      benchmark::Counter(iterations * (kEngineBlock / static_cast<double>(kEngineRate)), benchmark::Counter::kIsRate);
  state.counters["callback_share_pct"] =
      benchmark::Counter(iterations * (kEngineBlock / static_cast<double>(kEngineRate)) / 100.0,
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_DefaultPerformance)->Unit(benchmark::kMicrosecond)->MinTime(2.0);

}  // namespace
