// WAV and MIDI export of the largest progression (64 barre steps, strummed,
// 48 kHz). The WAV export is rendered into memory and into a temporary file;
// `realtime_x` is seconds of audio per second of work on one core (a target
// of 200x, reported, not a gate). The MIDI export encodes the same
// performance at 384 kHz.
// bench-deps: tavrino-engine
#include <benchmark/benchmark.h>

#include <filesystem>

#include "base/fs.hpp"
#include "engine/service/export/midi.hpp"
#include "engine/service/export/wav.hpp"
#include "support/large_document.hpp"

namespace {

using namespace engine::exports;

// The three benchmarks share these settings and differ only in the format, so their figures
// describe the same material.
ExportOptions options(ExportFormat format) {
  ExportOptions o;
  o.title = "Bench";
  o.sample_rate = 48000;
  o.tail_ms = 1000;
  o.scope = ExportScope::Progression;
  o.style = engine::audio::PlayStyle::Strum;
  o.format = format;
  return o;
}

// Takes the frames of one iteration and assumes that each iteration wrote as many. With 480,000
// frames at 48,000 Hz one export holds 10 s of audio; three exports in 0.15 s of measured time
// give 10 * 3 / 0.15 = 200 for realtime_x.
void report_speed(benchmark::State& state, std::uint64_t frames, std::uint32_t rate) {
  const double seconds = static_cast<double>(frames) / rate;
  state.counters["audio_seconds"] = benchmark::Counter(seconds);
  state.counters["realtime_x"] =
      benchmark::Counter(seconds * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_ExportWavToMemory(benchmark::State& state) {
  const ExportOptions o = options(ExportFormat::Wav);
  // Prepared once, ahead of the loop, so the figure covers rendering and writing but not the
  // preparation. Each iteration reads the same prepared object.
  auto prepared = prepare_export(bench_support::large_document(), o);
  if (!prepared) {
    state.SkipWithError(prepared.error().c_str());
    return;
  }
  std::uint64_t frames = 0;
  for (auto _ : state) {
    // A new writer for each iteration, so the output never piles up from one export to the next.
    // Its construction and destruction are timed too.
    engine::audio::MemoryByteWriter writer;
    auto written = engine::exports::wav::export_wav_to(*prepared, o, writer);
    if (!written) {
      state.SkipWithError(written.error().c_str());
      return;
    }
    frames = written->frames;
    benchmark::DoNotOptimize(writer.bytes().data());
  }
  report_speed(state, frames, o.sample_rate);
}
BENCHMARK(BM_ExportWavToMemory)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_ExportWavToFile(benchmark::State& state) {
  const ExportOptions o = options(ExportFormat::Wav);
  auto prepared = prepare_export(bench_support::large_document(), o);
  if (!prepared) {
    state.SkipWithError(prepared.error().c_str());
    return;
  }
  std::uint64_t frames = 0;
  for (auto _ : state) {
    // A new file for each iteration, created and released inside the loop with the clock running.
    // The difference from the in-memory benchmark therefore includes this handling as well as the
    // writes.
    auto file = base::fs::TempFile::create_beside(std::filesystem::temp_directory_path() / "tavrino-bench-export.wav");
    if (!file) {
      state.SkipWithError(file.error().c_str());
      return;
    }
    auto written = engine::exports::wav::export_wav(*prepared, o, *file);
    if (!written) {
      state.SkipWithError(written.error().c_str());
      return;
    }
    frames = written->frames;
  }
  report_speed(state, frames, o.sample_rate);
}
BENCHMARK(BM_ExportWavToFile)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_ExportSmf(benchmark::State& state) {
  auto prepared = prepare_export(bench_support::large_document(), options(ExportFormat::Midi));
  if (!prepared) {
    state.SkipWithError(prepared.error().c_str());
    return;
  }
  std::size_t bytes = 0;
  for (auto _ : state) {
    // Building the source from the prepared performance is timed together with the encoding.
    auto encoded = midi::encode_smf_file(midi::smf_source(*prepared));
    if (!encoded) {
      state.SkipWithError(encoded.error().c_str());
      return;
    }
    bytes = encoded->size();
    benchmark::DoNotOptimize(encoded->data());
  }
  // A plain size taken from the last iteration, not a rate.
  state.counters["bytes"] = benchmark::Counter(static_cast<double>(bytes));
}
BENCHMARK(BM_ExportSmf)->Unit(benchmark::kMicrosecond);

}  // namespace
