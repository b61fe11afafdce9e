// bench-deps: midi-core
// Writing and reading a Standard MIDI File at the writer's bounds: 262144 notes
// over 16 tracks and 262144 controller changes.
#include <benchmark/benchmark.h>

#include <random>

#include "midi/files/encode.hpp"
#include "midi/files/parse.hpp"

namespace {

// Measures the encoder and the parser on one large generated song. The song is built on first use
// and kept in a static, so both benchmarks share the same data and its construction stays outside
// the timed loops. The encoding benchmark writes it in each iteration, while the parsing benchmark
// encodes it once and then reads those bytes repeatedly.
struct SmfInput {
  ::midi::SmfHeader header{0, 500000, 960};
  std::vector<::midi::SmfTrack> tracks;
  std::vector<::midi::SmfControl> controls;
  ::midi::TempoMap tempo_map;
  std::vector<::midi::MeterChange> meters;
};

const SmfInput& large_input() {
  static const SmfInput input = [] {
    SmfInput in;
    // The fixed seed gives the same song in every run, which keeps timings comparable.
    std::mt19937 rng(5);
    std::uint64_t end = 0;
    const std::size_t per_track = ::midi::kMaxSmfNotes / 16;
    for (std::uint8_t t = 0; t < 16; ++t) {
      ::midi::SmfTrack track{"Track " + std::to_string(t + 1), {}, static_cast<std::uint8_t>(t * 7), t};
      // Holds, for each key, the tick at which its last note in this track ends.
      std::vector<std::uint64_t> free_at(128, 0);
      std::uint64_t tick = 0;
      for (std::size_t n = 0; n < per_track; ++n) {
        tick += rng() % 120;
        const auto key = static_cast<std::uint8_t>(28 + rng() % 60);
        // Notes of one key never overlap within a track: if a key sounds until 900 and is drawn
        // again at tick 400, the new note starts at 900.
        const std::uint64_t start = std::max(tick, free_at[key]);
        const std::uint64_t length = 1 + rng() % 960;
        track.notes.push_back({start, start + length, key, static_cast<std::uint8_t>(1 + rng() % 127)});
        free_at[key] = start + length;
        end = std::max(end, start + length);
      }
      in.tracks.push_back(std::move(track));
    }
    // Known only after all notes exist. It is above zero because each length is at least 1, so the
    // modulo below is valid.
    in.header.end_tick = end;
    // Control ticks are drawn at random below the end, so they arrive unsorted.
    for (std::size_t i = 0; i < ::midi::kMaxSmfControls; ++i)
      in.controls.push_back({i % 16, rng() % end, static_cast<std::uint8_t>(rng() % 120), static_cast<std::uint8_t>(rng() % 128)});
    // Integer division rounds the step down, so there can be more than 64 points: an end of 1000
    // gives a step of 15 and 67 points.
    for (std::uint64_t tick = 0; tick < end; tick += end / 64) in.tempo_map.points.push_back({tick, 400000 + static_cast<std::uint32_t>(rng() % 300000)});
    in.tempo_map.initial_meter = ::midi::Meter{4, 4};
    in.meters = {{end / 3, 3, 4}, {2 * end / 3, 7, 8}};
    return in;
  }();
  return input;
}

void BM_EncodeLargeFile(benchmark::State& state) {
  const SmfInput& in = large_input();
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto file = ::midi::encode::encode_smf(in.header, in.tracks, in.controls, in.tempo_map, in.meters);
    if (!file) state.SkipWithError(::midi::display_text(file.error()).c_str());
    // SkipWithError does not leave the loop body, so the size is read only when a file exists.
    bytes = file ? file->size() : 0;
    benchmark::DoNotOptimize(file);
  }
  state.counters["file_bytes"] = static_cast<double>(bytes);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_EncodeLargeFile)->Unit(benchmark::kMillisecond);

void BM_ParseLargeFile(benchmark::State& state) {
  const SmfInput& in = large_input();
  const auto file = *::midi::encode::encode_smf(in.header, in.tracks, in.controls, in.tempo_map, in.meters);
  std::size_t notes = 0, bars = 0;
  for (auto _ : state) {
    auto read = ::midi::files::parse_midi(file);
    if (!read) state.SkipWithError(read.error().c_str());
    // Reset in each pass so that the counter reports the notes of one file, not a running total.
    notes = 0;
    if (read) {
      for (const auto& t : read->tracks) notes += t.notes.size();
      bars = read->bars.size();
    }
    benchmark::DoNotOptimize(read);
  }
  state.counters["notes"] = static_cast<double>(notes);
  state.counters["bars"] = static_cast<double>(bars);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * file.size()));
}
BENCHMARK(BM_ParseLargeFile)->Unit(benchmark::kMillisecond);

} // namespace
