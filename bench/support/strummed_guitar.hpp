#pragma once
// The default performance of the offline engine benchmarks: six guitar-string
// tracks playing C, G, Am, F, strummed low to high on every beat at 96 BPM,
// as the engine commands of every 256-frame block with their offsets.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <vector>

#include "synth/engine/command.hpp"
#include "synth/engine/engine.hpp"
#include "synth_test/guitar_tracks.hpp"

namespace bench_support {

inline constexpr float kStrumRate = 48000.0f;
inline constexpr std::uint64_t kStrumBlock = 256;

// The commands of every block of `seconds` of the strummed progression.
inline std::vector<std::vector<synth::TimedEngineCommand>> strummed_performance(std::uint64_t seconds) {
  constexpr std::uint64_t kBeatFrames = 30000;  // 96 BPM at 48 kHz
  constexpr std::uint64_t kStrumSpacing = 384;  // 8 ms between strings
  constexpr std::uint8_t kMuted = 0;
  // Keys per string, low E to high E; 0 leaves the string unplayed.
  constexpr std::array<std::array<std::uint8_t, 6>, 4> kStrummedChords{{
      {kMuted, 48, 52, 55, 60, 64},  // C  x32010
      {43, 47, 50, 55, 59, 67},      // G  320003
      {kMuted, 45, 52, 57, 60, 64},  // Am x02210
      {41, 48, 53, 57, 60, 65},      // F  133211
  }};
  const std::uint64_t frames = seconds * static_cast<std::uint64_t>(kStrumRate);
  std::vector<std::vector<synth::TimedEngineCommand>> blocks((frames + kStrumBlock - 1) / kStrumBlock);
  for (std::uint64_t beat = 0; beat * kBeatFrames < frames; ++beat) {
    const auto& chord = kStrummedChords[(beat / 4) % kStrummedChords.size()];
    for (std::uint8_t string = 0; string < 6; ++string) {
      if (chord[string] == kMuted) continue;
      const std::uint64_t frame = beat * kBeatFrames + kStrumSpacing * string;
      if (frame >= frames) continue;
      blocks[frame / kStrumBlock].push_back(
          {synth::engine_command::track(string, synth::TrackCommand::note_on(chord[string], 0.0f, 0.85f)),
           frame % kStrumBlock});
    }
  }
  return blocks;
}

// Seconds of audio per second of rendering, one block per iteration.
inline void report_strum_speed(benchmark::State& state) {
  const double audio = static_cast<double>(state.iterations()) * (kStrumBlock / static_cast<double>(kStrumRate));
  state.counters["realtime_x"] = benchmark::Counter(audio, benchmark::Counter::kIsRate);
}

} // namespace bench_support
