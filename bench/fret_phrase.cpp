// bench-deps: fret-core
// The exact phrase optimizer: a full looping arrangement, the largest edge
// budget evaluated, and a solver run that reaches the default path budget.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <atomic>
#include <cstdint>
#include <vector>

#include "fret/phrase/layout/ordering.hpp"
#include "fret/phrase/optimizer/driver.hpp"
#include "fret/phrase/search/solver.hpp"
#include "fret/phrase/tables/edges.hpp"
#include "support/fret_tuning.hpp"

namespace {

using namespace fret;

using bench_support::kStandardTuning;

// Distinct playable-looking voicings in a four-fret window, from a fixed seed.
std::vector<PhraseStep> make_steps(std::size_t steps, std::size_t voicings, std::uint32_t seed) {
  // The generator state lives inside the call, so the same seed and sizes rebuild the same steps
  // on each run and timings stay comparable.
  std::uint32_t state = seed;
  auto next = [&state] {
    // The unsigned product wraps modulo 2^32. The low bits of such a generator repeat after short
    // periods, and `next() % 6` would expose them, so the lowest 8 are dropped.
    state = state * 1664525u + 1013904223u;
    return state >> 8;
  };
  std::vector<PhraseStep> out(steps);
  for (PhraseStep& step : out) {
    // The base fret is 1 to 9 and is shared by all voicings of the step, which keeps them in one
    // hand position.
    const std::uint8_t base = static_cast<std::uint8_t>(1 + next() % 9);
    while (step.voicings.size() < voicings) {
      Frets frets{};
      for (std::size_t s = 0; s < kStringCount; ++s) {
        // One draw in six mutes the string, one leaves it open and four fret it at base + 0 to
        // base + 3. With base 9, a draw of 5 gives fret 9 + 5 - 2 = 12, the highest possible.
        const std::uint32_t r = next() % 6;
        frets[s] = r == 0 ? StringFret::mute()
                   : r == 1 ? StringFret::open()
                            : StringFret::at(static_cast<std::uint8_t>(base + r - 2));
      }
      step.voicings.push_back(pitch::sounding_pitches(kStandardTuning, frets).value());
    }
  }
  return out;
}

// On Linux ru_maxrss is in KiB, so dividing by 1024 gives MiB. It is the high-water mark of the
// whole process and does not fall, so a benchmark also shows the peak of whatever ran before it;
// filter to a single case to get its own figure.
double peak_rss_mib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

void BM_OptimizeLooping64Steps48Candidates(benchmark::State& state) {
  // The steps are built once, outside the timed loop, so only the optimizer is measured.
  const auto steps = make_steps(64, 48, 1);
  ArrangementOptions options;
  options.looping = true;
  // The flag is never set, so cancellation cannot cut a run short. It is declared before the probe
  // made from it and outlives it.
  std::atomic<bool> cancelled{false};
  const CancelProbe probe = CancelProbe::flag(cancelled);
  std::uint64_t edges = 0, paths = 0;
  for (auto _ : state) {
    auto plan = driver::optimize_phrase(steps, options, probe, 64);
    if (!plan) state.SkipWithError("optimization failed");
    edges = plan->edge_evaluations;
    paths = plan->path_evaluations;
    benchmark::DoNotOptimize(plan);
  }
  state.counters["edges"] = static_cast<double>(edges);
  state.counters["paths"] = static_cast<double>(paths);
  // `paths` holds the count of the last iteration only. Each iteration gets the same input, so
  // multiplying by the iteration count gives the total, which kIsRate divides by the measured
  // time.
  state.counters["paths_per_s"] = benchmark::Counter(static_cast<double>(paths) * state.iterations(),
                                                     benchmark::Counter::kIsRate);
  state.counters["peak_rss_MiB"] = peak_rss_mib();
}
BENCHMARK(BM_OptimizeLooping64Steps48Candidates)->Unit(benchmark::kMillisecond);

// 64 looping steps of 256 voicings need exactly the largest edge budget.
void BM_EdgeTablesFullBudget(benchmark::State& state) {
  // A loop of 64 steps has 64 transitions, the last one leading back to the first step. Each pairs
  // 256 voicings with 256, so 64 * 65,536 = 4,194,304 edges.
  const auto steps = make_steps(64, 256, 2);
  ArrangementOptions options;
  options.looping = true;
  // The options go to prepare_steps as well as build_edge_table, so the budget is set before
  // either call.
  options.candidate_edge_budget = kMaxCandidateEdgeBudget;
  // Preparation and ordering stay outside the loop, which leaves the table build alone in the
  // timing.
  const auto prepared = driver::prepare_steps(steps, options, {}).value();
  // The 64 and `true` repeat the step count and `options.looping`; change them together.
  const PhraseOrder order = ordering::plan_order(64, prepared.allowed, true);
  std::atomic<bool> cancelled{false};
  const CancelProbe probe = CancelProbe::flag(cancelled);
  std::uint64_t edges = 0;
  for (auto _ : state) {
    auto tables = edges::build_edge_table(prepared, order, options, probe);
    if (!tables) state.SkipWithError("edge tables failed");
    edges = tables->evaluations;
    benchmark::DoNotOptimize(tables);
  }
  state.counters["edges"] = static_cast<double>(edges);
  state.counters["edges_per_s"] = benchmark::Counter(static_cast<double>(edges) * state.iterations(),
                                                     benchmark::Counter::kIsRate);
  state.counters["peak_rss_MiB"] = peak_rss_mib();
}
BENCHMARK(BM_EdgeTablesFullBudget)->Unit(benchmark::kMillisecond);

// 64 looping steps of 64 voicings need 16,261,120 relaxations: the solver
// stops at the 16,000,000 path budget.
void BM_SolverReachesPathBudget(benchmark::State& state) {
  // The count in the comment above equals 64 start voicings times (64 + 62 * 64 * 64 + 64): out of
  // the start, through the 62 inner transitions, and back to it. That is 261,120 more than the
  // budget, so even slightly fewer steps or voicings would let the solver finish.
  const auto steps = make_steps(64, 64, 3);
  ArrangementOptions options;
  options.looping = true;
  const auto prepared = driver::prepare_steps(steps, options, {}).value();
  const PhraseOrder order = ordering::plan_order(64, prepared.allowed, true);
  const auto tables = edges::build_edge_table(prepared, order, options, {}).value();
  std::atomic<bool> cancelled{false};
  const CancelProbe probe = CancelProbe::flag(cancelled);
  std::uint64_t paths = 0;
  for (auto _ : state) {
    // The path count is read back from the context after the call, so a new context per iteration
    // ties the count to that run alone.
    SolverContext context{tables.tables, prepared, order, options};
    auto route = solver::best_route(context, probe);
    // Here the expected outcome is an error. A found route, or an error of another kind, means the
    // case no longer measures a run into the budget. The error is only read when there is no
    // route.
    if (route || !route.error().is<PhraseError::BudgetReached>()) {
      state.SkipWithError("the path budget was not reached");
    }
    paths = context.path_evaluations;
    benchmark::DoNotOptimize(route);
  }
  state.counters["paths"] = static_cast<double>(paths);
  state.counters["paths_per_s"] = benchmark::Counter(static_cast<double>(paths) * state.iterations(),
                                                     benchmark::Counter::kIsRate);
  state.counters["peak_rss_MiB"] = peak_rss_mib();
}
BENCHMARK(BM_SolverReachesPathBudget)->Unit(benchmark::kMillisecond);

} // namespace
