// bench-deps: tavrino-engine
// Shape search and phrase arrangement as the search worker runs them: a
// typical chord over every automatic hand window, a worst-case realization,
// a 64-step arrangement, and how long a cancellation takes to be obeyed.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include "engine/service/search/arrangement.hpp"
#include "engine/service/search/bounded.hpp"
#include "fret/phrase/optimizer/driver.hpp"

namespace {

using namespace engine;
using Clock = std::chrono::steady_clock;

// The probe for runs that must not be cancelled: they end by finishing or by reaching the search's
// own limits.
auto never = [] { return false; };

domain::Shape chord_shape(const char* symbol) { return domain::Shape{std::string(symbol), std::nullopt, std::nullopt}; }

// Six-note material over frets 0-24 with barres and inner mutes and a single
// required string: the widest realization the options and intent allow.
domain::VoicingIntent worst_intent() {
  domain::VoicingIntent intent;
  using P = harmony::PitchClass;
  // Six of the seven natural notes; F is left out.
  intent.material = {P::C, P::D, P::E, P::G, P::A, P::B};
  intent.allow_inner_mutes = true;
  intent.min_strings = 1;
  return intent;
}

SearchOptions worst_options() {
  SearchOptions options;
  options.first = 0;
  options.last = 24;
  options.span = 5;
  options.barre = true;
  return options;
}

// Copies the figures of a single realization. Callers pass the last one after their loop, so the
// counters are neither sums nor means over the iterations.
void report(benchmark::State& state, const search::BoundedRealization& r) {
  state.counters["nodes"] = static_cast<double>(r.nodes);
  state.counters["examined"] = static_cast<double>(r.examined);
  state.counters["candidates"] = static_cast<double>(r.candidates.size());
  state.counters["limit_reached"] = r.limit_reached ? 1.0 : 0.0;
}

void BM_TypicalChordAllWindows(benchmark::State& state) {
  static const char* const kSymbols[] = {"C", "Am", "G7", "F#m7b5", "Bb13"};
  // The benchmark argument is an index into kSymbols, so the DenseRange in the registration must
  // end at the last index, 4. A new symbol needs both changed.
  const char* symbol = kSymbols[state.range(0)];
  state.SetLabel(symbol);
  const domain::Document document;
  search::BoundedRealization last;
  for (auto _ : state) {
    auto r = search::bounded::realize_in_window(document, chord_shape(symbol), {}, SearchOptions{},
                                                fret::CancelCheck(never), {});
    if (!r) state.SkipWithError(r.error().c_str());
    last = std::move(*r);
  }
  report(state, last);
}
BENCHMARK(BM_TypicalChordAllWindows)->DenseRange(0, 4)->Unit(benchmark::kMillisecond);

void BM_WorstCaseRealization(benchmark::State& state) {
  domain::Document document;
  const domain::Shape shape{std::nullopt, std::nullopt, std::nullopt};
  const auto intent = worst_intent();
  search::BoundedRealization last;
  std::uint64_t asked = 0;
  // Always answers false, so the search runs as it would without cancellation, while the number of
  // times it asks is counted.
  auto counting = [&asked] {
    ++asked;
    return false;
  };
  for (auto _ : state) {
    // Reset for each iteration, so probe_questions is the count for one realization. That count is
    // the upper bound for the arguments of BM_CancellationLatency.
    asked = 0;
    auto r = search::bounded::realize_in_window(document, shape, intent, worst_options(), fret::CancelCheck(counting), {});
    if (!r) state.SkipWithError(r.error().c_str());
    last = std::move(*r);
  }
  report(state, last);
  state.counters["probe_questions"] = static_cast<double>(asked);
}
BENCHMARK(BM_WorstCaseRealization)->Unit(benchmark::kMillisecond);

// Time from the first true answer of the probe to the realization's return,
// with the probe turning true at different depths of the worst-case search.
void BM_CancellationLatency(benchmark::State& state) {
  domain::Document document;
  const domain::Shape shape{std::nullopt, std::nullopt, std::nullopt};
  const auto intent = worst_intent();
  const std::uint64_t turn_at = static_cast<std::uint64_t>(state.range(0));
  double total_us = 0.0;
  double worst_us = 0.0;
  double runs = 0.0;
  for (auto _ : state) {
    std::uint64_t asked = 0;
    Clock::time_point turned{};
    auto probe = [&] {
      // With turn_at 300, questions 1 to 299 get false. Question 300 stores the time and gets
      // true. Later questions also get true but leave the stored time alone, so work done after
      // the first true answer counts as latency.
      if (++asked < turn_at) return false;
      if (asked == turn_at) turned = Clock::now();
      return true;
    };
    auto r = search::bounded::realize_in_window(document, shape, intent, worst_options(), fret::CancelCheck(probe), {});
    // Read before anything else, so that neither the check nor the arithmetic below is added to
    // the latency.
    const auto done = Clock::now();
    benchmark::DoNotOptimize(r);
    // A value means that the search finished before the probe turned true or did not obey it. In
    // the first case turned was never set and the difference below means nothing.
    if (r) state.SkipWithError("not cancelled");
    const double us = std::chrono::duration<double, std::micro>(done - turned).count();
    total_us += us;
    worst_us = std::max(worst_us, us);
    runs += 1.0;
  }
  // These two counters are the result. The benchmark's own time is that of the whole call,
  // including the search before the probe turns.
  state.counters["latency_us_mean"] = total_us / runs;
  state.counters["latency_us_max"] = worst_us;
}
// Each argument is the number of the question first answered with true, from almost at once to
// deep in the search. All must stay below the probe_questions of BM_WorstCaseRealization, or the
// run reports "not cancelled".
BENCHMARK(BM_CancellationLatency)->Arg(2)->Arg(300)->Arg(1500)->Arg(2800)->Unit(benchmark::kMillisecond);

domain::Document progression(std::size_t steps) {
  static const char* const kCycle[] = {"C", "Am", "F", "G7", "Em", "Dm7", "G", "Cmaj7"};
  domain::Document document;
  document.steps.resize(steps);
  // The eight chords repeat in order: step 9 gets 9 % 8 = 1, "Am". With 64 steps each chord
  // appears eight times.
  for (std::size_t i = 0; i < steps; ++i) document.steps[i].shape.chord = kCycle[i % std::size(kCycle)];
  return document;
}

// The whole job: 64 bounded realizations, pools of up to 48, the optimizer.
void BM_Arrangement64Steps(benchmark::State& state) {
  const domain::Document document = progression(64);
  std::uint64_t paths = 0;
  std::uint64_t edges = 0;
  double pool = 0;
  for (auto _ : state) {
    auto r = search::run::arrange_phrase(document, SearchOptions{}, false, fret::CancelCheck(never));
    if (!r) {
      state.SkipWithError(r.error().c_str());
      break;
    }
    paths = r->proposed.path_evaluations;
    edges = r->proposed.edge_evaluations;
    // Starts from zero in each iteration, so mean_pool belongs to the last arrangement. Two steps
    // with 48 and 24 candidates would give 36.
    pool = 0;
    for (const auto count : r->candidate_counts) pool += static_cast<double>(count);
    pool /= static_cast<double>(r->candidate_counts.size());
  }
  state.counters["path_evaluations"] = static_cast<double>(paths);
  state.counters["edge_evaluations"] = static_cast<double>(edges);
  state.counters["mean_pool"] = pool;
}
BENCHMARK(BM_Arrangement64Steps)->Unit(benchmark::kMillisecond);

// The optimizer alone over 64 pools of exactly 48 voicings.
void BM_Optimizer64x48(benchmark::State& state) {
  const domain::Document document = progression(64);
  std::vector<search::StepPool> pools;
  for (const auto& step : document.steps) {
    // All pools are built before the timed loop, so that the realization and sampling costs do not
    // hide the optimizer's.
    auto realized = search::bounded::realize_in_window(document, step.shape, step.intent, SearchOptions{},
                                                       fret::CancelCheck(never), {});
    auto sampled = search::run::sample_step_candidates(document, step.shape, realized->candidates);
    // Cuts a larger pool down to 48 but never pads a smaller one: resizing upwards would add empty
    // voicings. A short pool keeps its size and is caught by the check below.
    sampled->voicings.resize(std::min<std::size_t>(sampled->voicings.size(), 48));
    pools.push_back(search::StepPool{std::nullopt, sampled->voicings});
  }
  // The amount of work depends on the pool sizes, so one short pool would make the figure look
  // better than the 64 by 48 case it stands for.
  for (const auto& p : pools) {
    if (p.voicings.size() != 48) state.SkipWithError("a pool holds fewer than 48 voicings");
  }
  const auto options = search::arrangement_options(false);
  std::uint64_t paths = 0;
  std::uint64_t edges = 0;
  for (auto _ : state) {
    auto plan = fret::driver::optimize_phrase(pools, options, fret::CancelProbe{}, 64);
    if (!plan) {
      state.SkipWithError(fret::display_text(plan.error()).c_str());
      break;
    }
    paths = plan->path_evaluations;
    edges = plan->edge_evaluations;
  }
  state.counters["path_evaluations"] = static_cast<double>(paths);
  state.counters["edge_evaluations"] = static_cast<double>(edges);
}
BENCHMARK(BM_Optimizer64x48)->Unit(benchmark::kMillisecond);

} // namespace
