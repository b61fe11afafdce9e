// bench-deps: synth-phase
// Preparing one patch wavetable of 64 frames of 2048 samples on one core:
// the point-law bank and the moment-law template (target: under 0.5 s).
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "synth/wavetable/preparation/preparation.hpp"

namespace {

namespace prep = synth::wavetable_preparation;

// The fixed seed gives every benchmark here the same 64 x 2048 = 131072 samples, so the analysis,
// bank and template times describe one input.
std::vector<std::vector<float>> table() {
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> d(-1.0f, 1.0f);
  std::vector<std::vector<float>> frames(64, std::vector<float>(2048));
  for (auto& f : frames) {
    for (float& x : f) x = d(rng);
  }
  return frames;
}

// Adds element counts times element sizes over every frame of every level, leaving out spare
// capacity and the containers themselves. Level 0 must hold at least one frame, since the shared
// rows are read through it.
std::uint64_t template_bytes(const synth::WavetableTemplate& t) {
  std::uint64_t bytes = 0;
  for (const synth::WavetableLevel& level : t.levels()) {
    for (const synth::WavetableFrame& frame : level.frames) {
      bytes += frame.cells.size() * sizeof(synth::TableCell);
      bytes += frame.harmonics.coefficients.size() * sizeof(frame.harmonics.coefficients[0]);
      // A frame without a reader adds nothing here.
      if (frame.reader) bytes += frame.reader->cell_table.size() * sizeof(frame.reader->cell_table[0]);
    }
  }
  // The Taylor rows are shared by every frame.
  bytes += t.level(0).frames[0].harmonics.rows().size() * sizeof(dsp::periodic::taylor::TaylorRow);
  return bytes;
}

void BM_Bank(benchmark::State& state) {
  const auto frames = table();
  // Analysed once before the loop, so the bank's time leaves out the analysis, which BM_Analysis
  // measures.
  const auto spectra = prep::analyse_frames(frames);
  for (auto _ : state) benchmark::DoNotOptimize(prep::prepare_bank(frames, spectra));
}

void BM_Analysis(benchmark::State& state) {
  const auto frames = table();
  for (auto _ : state) benchmark::DoNotOptimize(prep::analyse_frames(frames));
}

void BM_Template(benchmark::State& state) {
  const auto frames = table();
  std::uint64_t bytes = 0;
  for (auto _ : state) {
    auto t = prep::prepare_template(frames);
    // The result is freed at the end of each pass, so its release is timed too.
    if (!t) {
      state.SkipWithError("template refused");
      // Leaves before the counter is set, so a refused template reports no size.
      return;
    }
    bytes = template_bytes(**t);
    benchmark::DoNotOptimize(t);
  }
  state.counters["template_bytes"] = static_cast<double>(bytes);
}

BENCHMARK(BM_Analysis)->Name("wavetable_preparation/analysis_64x2048")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Bank)->Name("wavetable_preparation/bank_64x2048")->Unit(benchmark::kMillisecond);
// The fixed count replaces the library's own search for one, so each run prepares just two
// templates.
BENCHMARK(BM_Template)->Name("wavetable_preparation/template_64x2048")->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace
