// bench-deps: tavrino-engine test-support
// Whole-document copies, comparisons and commits: every edit copies the
// document once and compares it once. A large project: 64 steps and a
// library of 256 shapes.
#include <benchmark/benchmark.h>

#include <string>

#include "engine/domain/model/history.hpp"
#include "test_support/alloc_counter.hpp"

namespace {

using engine::domain::Document;
using engine::domain::SavedShape;
using engine::domain::Step;
using fret::StringFret;

fret::Frets barre_shape(std::uint8_t root_fret) {
  return {StringFret::at(root_fret), StringFret::at(static_cast<std::uint8_t>(root_fret + 2)),
          StringFret::at(static_cast<std::uint8_t>(root_fret + 2)), StringFret::at(static_cast<std::uint8_t>(root_fret + 1)),
          StringFret::at(root_fret), StringFret::at(root_fret)};
}

Document large_document() {
  Document d;
  d.tuning = "E Standard";
  for (std::size_t i = 0; i < 64; ++i) {
    Step step;
    step.shape.frets = barre_shape(static_cast<std::uint8_t>(1 + i % 10));
    step.shape.chord = d.chord_names_for(*step.shape.frets);
    if (i % 4 == 0) {
      fret::AuthoredFingering hand;
      hand.fingers = {fret::Finger::Index, fret::Finger::Ring, fret::Finger::Little, fret::Finger::Middle,
                      fret::Finger::Index, fret::Finger::Index};
      hand.barres.push_back(fret::AuthoredBarre{step.shape.frets->at(0).fret(), 6, 1, fret::Finger::Index});
      step.shape.authored_fingering = hand;
    }
    step.intent.min_strings = static_cast<std::uint8_t>(3 + i % 4);
    step.intent.allow_inner_mutes = i % 2 == 0;
    d.steps.push_back(step);
  }
  for (std::uint64_t i = 0; i < 256; ++i) {
    SavedShape entry;
    entry.id = i + 1;
    entry.name = "Practice voicing number " + std::to_string(i + 1);
    entry.shape.frets = barre_shape(static_cast<std::uint8_t>(1 + i % 12));
    entry.shape.chord = d.chord_names_for(*entry.shape.frets);
    entry.tuning = "E Standard";
    d.library.push_back(entry);
  }
  d.cursor = 10;
  d.select_step(10);
  return d;
}

void BM_DocumentCopy(benchmark::State& state) {
  const Document d = large_document();
  const test_support::AllocationCounter allocations;
  for (auto _ : state) {
    Document copy = d;
    benchmark::DoNotOptimize(copy);
  }
  state.counters["allocations_per_copy"] =
      static_cast<double>(allocations.count()) / static_cast<double>(state.iterations());
  state.counters["sizeof_document"] = sizeof(Document);
}
BENCHMARK(BM_DocumentCopy);

void BM_DocumentEqual(benchmark::State& state) {
  const Document a = large_document();
  const Document b = a;
  for (auto _ : state) benchmark::DoNotOptimize(a == b);
}
BENCHMARK(BM_DocumentEqual);

// One changing commit into a full history: copy, compare, drop the oldest entry.
void BM_ModelCommitFullHistory(benchmark::State& state) {
  engine::domain::Model model;
  Document d = large_document();
  for (int i = 0; i < 128; ++i) {
    d.bpm = static_cast<std::uint16_t>(60 + i);
    model.commit(d);
  }
  std::uint16_t bpm = 30;
  for (auto _ : state) {
    Document next = model.document();
    next.bpm = bpm;
    bpm = bpm == 240 ? 30 : static_cast<std::uint16_t>(bpm + 1);
    model.commit(std::move(next));
  }
}
BENCHMARK(BM_ModelCommitFullHistory);

void BM_DocumentValidate(benchmark::State& state) {
  const Document d = large_document();
  if (auto valid = d.validate(); !valid) state.SkipWithError(valid.error().text.c_str());
  for (auto _ : state) benchmark::DoNotOptimize(d.validate());
}
BENCHMARK(BM_DocumentValidate);

} // namespace
