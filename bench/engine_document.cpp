// bench-deps: tavrino-engine test-support
// Whole-document copies, comparisons and commits: every edit copies the
// document once and compares it once. A large project: 64 steps and a
// library of 256 shapes.
#include <benchmark/benchmark.h>

#include <string>

#include "engine/domain/model/history.hpp"
#include "support/large_document.hpp"
#include "test_support/alloc_counter.hpp"

namespace {

using bench_support::large_document;

using engine::domain::Document;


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
