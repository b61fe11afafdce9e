// bench-deps: tavrino-engine
#include <benchmark/benchmark.h>

#include <string>

#include "engine/project_file/project_file.hpp"

namespace {

namespace pf = engine::project_file;
using engine::domain::Document;

// The largest project the limits allow in count: 64 steps and 256 library
// entries, each with frets and an authored hand.
Document full_document() {
  Document doc;
  engine::domain::Shape shape{std::string("C"),
                              fret::Frets{fret::StringFret::mute(), fret::StringFret::at(3), fret::StringFret::at(2),
                                          fret::StringFret::open(), fret::StringFret::at(1), fret::StringFret::open()},
                              fret::AuthoredFingering{{fret::Finger::Unknown, fret::Finger::Ring, fret::Finger::Middle,
                                                       fret::Finger::Unknown, fret::Finger::Index, fret::Finger::Unknown},
                                                      {}}};
  doc.steps.resize(64);
  for (auto& step : doc.steps) step.shape = shape;
  for (std::uint64_t id = 1; id <= 256; ++id) {
    engine::domain::SavedShape entry;
    entry.id = id;
    entry.name = "Shape " + std::to_string(id);
    entry.shape = shape;
    entry.tuning = "E Standard";
    doc.library.push_back(entry);
  }
  return doc;
}

void BM_Encode(benchmark::State& state) {
  const Document doc = full_document();
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto text = pf::encode(doc);
    bytes = text->size();
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_Encode)->Unit(benchmark::kMillisecond);

void BM_Decode(benchmark::State& state) {
  const std::string text = *pf::encode(full_document());
  for (auto _ : state) {
    auto doc = pf::decode(text);
    benchmark::DoNotOptimize(doc);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_Decode)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
