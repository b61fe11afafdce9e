// bench-deps: tavrino-engine
// One page of harmony recommendations: the catalogue of a C major
// progression and sixteen realizations over the whole neck, each a bounded
// search in every automatic hand window, a pool of up to 48 fingerings and a
// three-step phrase optimization.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "engine/service/recommendations/catalog.hpp"
#include "engine/service/recommendations/page.hpp"

namespace {

using engine::domain::Document;
using engine::domain::Step;

Step step(const char* chord, fret::Frets frets) {
  Step s;
  s.shape.chord = chord;
  s.shape.frets = frets;
  return s;
}

constexpr fret::StringFret x = fret::StringFret::mute();
constexpr fret::StringFret o = fret::StringFret::open();
constexpr fret::StringFret f(std::uint8_t n) { return fret::StringFret::at(n); }

Document progression_document() {
  Document d;
  d.steps = {step("C", {x, f(3), f(2), o, f(1), o}), step("Am", {x, o, f(2), f(2), f(1), o}),
             step("F", {f(1), f(3), f(3), f(2), f(1), f(1)}), step("G", {f(3), f(2), o, o, o, f(3)})};
  d.select_step(1);
  return d;
}

void run_page(benchmark::State& state, const engine::RecommendationQuery& query) {
  const Document d = progression_document();
  const engine::SearchOptions options; // frets 0-24: all seven windows
  std::size_t realized = 0;
  std::size_t failed = 0;
  for (auto _ : state) {
    auto page = engine::recommendations::build_page_now(d, query, options);
    if (!page) {
      state.SkipWithError(page.error().c_str());
      return;
    }
    for (const auto& entry : page->entries) {
      if (entry.realization) ++realized;
      else ++failed;
    }
    benchmark::DoNotOptimize(page);
  }
  state.counters["realized_per_page"] =
      benchmark::Counter(static_cast<double>(realized), benchmark::Counter::kAvgIterations);
  state.counters["failed_per_page"] = benchmark::Counter(static_cast<double>(failed), benchmark::Counter::kAvgIterations);
}

// Replacing the selected Am: the first page (diatonic chords).
void BM_ReplacePageOne(benchmark::State& state) {
  engine::RecommendationQuery query;
  query.replace = true;
  run_page(state, query);
}
BENCHMARK(BM_ReplacePageOne)->Unit(benchmark::kMillisecond);

// Inserting after the Am: a page of borrowed and chromatic colours.
void BM_InsertChromaticPage(benchmark::State& state) {
  engine::RecommendationQuery query;
  query.page = 40;
  run_page(state, query);
}
BENCHMARK(BM_InsertChromaticPage)->Unit(benchmark::kMillisecond);

// The catalogue alone: all 972 palette chords related, sorted and dealt.
void BM_CatalogueOnly(benchmark::State& state) {
  const Document d = progression_document();
  const engine::RecommendationQuery query;
  const auto target = engine::recommendations::catalog::select_target_step(d, false);
  for (auto _ : state) {
    auto entries = engine::recommendations::catalog::build_catalog(d, query, *target);
    benchmark::DoNotOptimize(entries);
  }
}
BENCHMARK(BM_CatalogueOnly)->Unit(benchmark::kMicrosecond);

} // namespace
