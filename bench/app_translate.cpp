// bench-deps: tavrino_app
// 2,000 translation lookups in each language: kit words, catalogue texts
// and literals without an entry. Target: under 0.2 ms per 2,000.
#include <benchmark/benchmark.h>

#include <array>
#include <string_view>

#include "app/i18n/tr.hpp"

namespace {

constexpr std::array<std::string_view, 8> kTexts = {
    "Save",  "Proposed arrangement", "Cancel", "Choose a chord, or place notes on the fretboard.",
    "{fret} fr", "No entry for this literal", "Ready", "Another unknown text"};

void translate(benchmark::State& state, app::Language language) {
  for (auto _ : state) {
    std::size_t total = 0;
    for (int i = 0; i < 2000; ++i) total += app::i18n::tr(language, kTexts[static_cast<std::size_t>(i) % kTexts.size()]).size();
    benchmark::DoNotOptimize(total);
  }
}

void BM_TranslateEnglish2000(benchmark::State& state) { translate(state, app::Language::English); }
void BM_TranslateChinese2000(benchmark::State& state) { translate(state, app::Language::SimplifiedChinese); }
BENCHMARK(BM_TranslateEnglish2000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TranslateChinese2000)->Unit(benchmark::kMicrosecond);

} // namespace
