// bench-deps: fret-core
// Voicing enumeration: catalogue chords in a 4-fret window, and the walks that
// run into the search budgets.
#include <benchmark/benchmark.h>

#include <string_view>

#include "fret/material/search/enumeration.hpp"
#include "harmony/chord/chord.hpp"
#include "support/fret_tuning.hpp"

namespace {

using fret::VoicingSearchRequest;

using bench_support::kStandardTuning;

struct ChordWindow {
  std::string_view symbol;
  std::uint8_t first;
  std::uint8_t last;
};

constexpr ChordWindow kChords[] = {
    {"C", 0, 3}, {"Cmaj7", 0, 3}, {"G7", 3, 6}, {"F#m7b5", 5, 8}, {"Bb13", 5, 8},
};

VoicingSearchRequest chord_request(const ChordWindow& c) {
  VoicingSearchRequest::Fields f;
  for (const auto pc : harmony::Chord::parse(c.symbol)->tones()) {
    f.allowed.push_back(pc);
    if (f.required.size() < 4) f.required.push_back(pc);
  }
  f.open_pitches = kStandardTuning;
  f.first_fret = c.first;
  f.last_fret = c.last;
  f.max_span = 4;
  f.min_strings = 3;
  f.max_results = 64;
  f.open_bonus = {1, 1, 1, 1, 1, 1};
  return *VoicingSearchRequest::make(f);
}

VoicingSearchRequest::Fields whole_neck() {
  VoicingSearchRequest::Fields f;
  for (int pc = 0; pc < 12; ++pc) f.allowed.push_back(harmony::PitchClass::from_semitones(pc));
  f.open_pitches = kStandardTuning;
  f.first_fret = 0;
  f.last_fret = 24;
  f.max_span = 8;
  f.min_strings = 1;
  f.allow_inner_mutes = true;
  f.max_results = 256;
  return f;
}

void run_enumeration(benchmark::State& state, const VoicingSearchRequest& request) {
  std::uint64_t nodes = 0;
  std::uint64_t leaves = 0;
  for (auto _ : state) {
    auto result = fret::entry::search_voicings(request);
    nodes = result.nodes;
    leaves = result.leaves;
    benchmark::DoNotOptimize(result);
  }
  state.counters["nodes"] = static_cast<double>(nodes);
  state.counters["leaves"] = static_cast<double>(leaves);
  state.counters["nodes_per_s"] =
      benchmark::Counter(static_cast<double>(nodes), benchmark::Counter::kIsIterationInvariantRate);
}

void BM_CatalogueChord(benchmark::State& state) {
  const ChordWindow& c = kChords[state.range(0)];
  state.SetLabel(std::string(c.symbol));
  run_enumeration(state, chord_request(c));
}
BENCHMARK(BM_CatalogueChord)->DenseRange(0, std::size(kChords) - 1)->Unit(benchmark::kMicrosecond);

// Every pitch class on the whole neck: the walk stops at 250,000 examined
// combinations, with the kept set full and replaced all along.
void BM_LeafBudget(benchmark::State& state) {
  run_enumeration(state, *VoicingSearchRequest::make(whole_neck()));
}
BENCHMARK(BM_LeafBudget)->Unit(benchmark::kMillisecond);

// The longest walk the request bounds allow: six sounding strings required
// with the top string pinned muted, so no combination completes and every
// branch runs to its end (about 1.56 million steps, just under the node budget).
void BM_LongestWalk(benchmark::State& state) {
  auto f = whole_neck();
  f.min_strings = 6;
  f.fixed[5] = fret::StringFret::mute();
  run_enumeration(state, *VoicingSearchRequest::make(f));
}
BENCHMARK(BM_LongestWalk)->Unit(benchmark::kMillisecond);

} // namespace
