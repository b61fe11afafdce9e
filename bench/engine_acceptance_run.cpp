// The whole headless self-test into a fresh folder, and beside it each
// evidence sub-suite on its own, so that each one's share of the run shows.
// Target: the whole run under 2 minutes on one core.
// bench-deps: tavrino-engine
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <filesystem>
#include <functional>
#include <string>

#include "engine/service/acceptance/composition.hpp"
#include "engine/service/acceptance/constraints.hpp"
#include "engine/service/acceptance/fixtures.hpp"
#include "engine/service/acceptance/measurement.hpp"
#include "engine/service/acceptance/phrase.hpp"
#include "engine/service/acceptance/physical_evidence.hpp"
#include "engine/service/acceptance/runner.hpp"
#include "engine/service/acceptance/string_context.hpp"
#include "engine/service/acceptance/string_performance.hpp"

namespace {

namespace acceptance = engine::acceptance;
using Run = std::function<bool(const std::filesystem::path&)>;

// A fresh empty folder per iteration, removed afterwards (outside the timing).
void run_in_fresh_folder(benchmark::State& state, const Run& run) {
  for (auto _ : state) {
    state.PauseTiming();
    // mkdtemp writes the generated name over the six X's, so it needs a string that can be changed
    // and must be built anew for each iteration.
    std::string pattern = (std::filesystem::temp_directory_path() / "tavrino-bench-XXXXXX").string();
    const std::filesystem::path folder = ::mkdtemp(pattern.data());
    state.ResumeTiming();
    // The only call inside the timing. The clock is stopped again straight after it, so the cost
    // of deleting whatever the run wrote does not count.
    const bool ok = run(folder);
    state.PauseTiming();
    std::filesystem::remove_all(folder);
    state.ResumeTiming();
    // Checked after the removal, so a failed run leaves no folder behind. The first failure ends
    // the benchmark.
    if (!ok) {
      state.SkipWithError("the run failed");
      return;
    }
  }
}

void BM_WholeRun(benchmark::State& state) {
  run_in_fresh_folder(state, [](const std::filesystem::path& f) { return acceptance::run_smoke_suite(f).has_value(); });
}
// Exactly three runs: without a fixed count the library would choose the number of iterations
// itself.
BENCHMARK(BM_WholeRun)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_GuitarPcm(benchmark::State& state) {
  // This suite takes no folder. It still goes through the shared helper, whose folder work is not
  // timed, so its figure stays comparable with the others.
  run_in_fresh_folder(state, [](const std::filesystem::path&) { return acceptance::measurement::run_guitar_pcm().has_value(); });
}
BENCHMARK(BM_GuitarPcm)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_PhysicalGuitarPcm(benchmark::State& state) {
  run_in_fresh_folder(state, [](const std::filesystem::path&) { return acceptance::physical_evidence::run_receipt().has_value(); });
}
BENCHMARK(BM_PhysicalGuitarPcm)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_MusicalConstraints(benchmark::State& state) {
  run_in_fresh_folder(state, [](const std::filesystem::path& f) {
    return acceptance::fixtures::run_musical_constraints(f).has_value();
  });
}
BENCHMARK(BM_MusicalConstraints)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_PhraseEvidence(benchmark::State& state) {
  // Built on the first call, before the timed loop, and kept for the whole process, so the
  // pipeline's cost stays out of the figure. Being static, it can also be used in the lambda below
  // without a capture.
  static const auto basic = acceptance::fixtures::candidate_pipeline(std::array<std::string_view, 4>{"C", "G", "Am", "F"});
  // Has to come before the loop, because the lambda dereferences basic without asking again.
  if (!basic) {
    state.SkipWithError("the basic progression failed");
    return;
  }
  run_in_fresh_folder(state, [](const std::filesystem::path& f) {
    return acceptance::phrase::run_phrase_evidence(f, basic->model.document()).has_value();
  });
}
BENCHMARK(BM_PhraseEvidence)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_CompositionDelivery(benchmark::State& state) {
  // Only success or failure leaves the lambda; the evidence that the suite returns is dropped
  // here, inside the timing.
  run_in_fresh_folder(state, [](const std::filesystem::path& f) {
    return acceptance::composition::run_composition_delivery(f).has_value();
  });
}
BENCHMARK(BM_CompositionDelivery)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_PhysicalStringContext(benchmark::State& state) {
  run_in_fresh_folder(state, [](const std::filesystem::path& f) {
    return acceptance::string_context::run_physical_string_context(f).has_value();
  });
}
BENCHMARK(BM_PhysicalStringContext)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_StringPerformance(benchmark::State& state) {
  run_in_fresh_folder(state, [](const std::filesystem::path& f) {
    return acceptance::plan::run_string_performance_evidence(f).has_value();
  });
}
BENCHMARK(BM_StringPerformance)->Unit(benchmark::kMillisecond)->Iterations(3);

} // namespace
