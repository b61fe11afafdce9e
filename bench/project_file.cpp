// bench-deps: tavrino-engine
#include <benchmark/benchmark.h>

#include <string>

#include "engine/project_file/project_file.hpp"
#include "support/large_document.hpp"

namespace {

namespace pf = engine::project_file;
using engine::domain::Document;

void BM_Encode(benchmark::State& state) {
  const Document doc = bench_support::large_document();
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
  const std::string text = *pf::encode(bench_support::large_document());
  for (auto _ : state) {
    auto doc = pf::decode(text);
    benchmark::DoNotOptimize(doc);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_Decode)->Unit(benchmark::kMillisecond);

} // namespace

