// bench-deps: harmony-core
// Chord-symbol parsing and the full harmony palette of a key.
#include <benchmark/benchmark.h>

#include <string_view>

#include "harmony/catalog/palette.hpp"
#include "harmony/chord/chord.hpp"
#include "harmony/diatonic/diatonic_chord.hpp"

namespace {

// Times three harmony operations on their own: parsing a set of symbols, deriving the chords of
// one key and listing candidates between two neighbouring chords. Inputs are built before each
// timed loop.
constexpr std::string_view kSymbols[] = {"C", "Bb7(b9)", "F#m7b5", "CΔ7", "C6/9/E", "Dm7/C", "Ebmaj9#11", "G13sus"};

void BM_ChordParse(benchmark::State& state) {
  for (auto _ : state) {
    for (const auto text : kSymbols) benchmark::DoNotOptimize(harmony::Chord::parse(text));
  }
  // One iteration parses the whole array, so an item is one symbol, eight per iteration.
  state.SetItemsProcessed(state.iterations() * std::size(kSymbols));
}
BENCHMARK(BM_ChordParse);

void BM_DiatonicChords(benchmark::State& state) {
  const harmony::TonalKey key{harmony::PitchClass::D, harmony::KeyMode::Dorian};
  for (auto _ : state) benchmark::DoNotOptimize(key.diatonic_chords(1));
}
BENCHMARK(BM_DiatonicChords);

void BM_PaletteCandidates(benchmark::State& state) {
  const harmony::TonalKey key{};
  // value() requires both parses to succeed. The chords must outlive the loop, since candidates
  // receives their addresses.
  const auto previous = harmony::Chord::parse("Am7").value();
  const auto next = harmony::Chord::parse("F").value();
  for (auto _ : state) benchmark::DoNotOptimize(harmony::palette::candidates(key, &previous, &next));
}
BENCHMARK(BM_PaletteCandidates);

} // namespace
