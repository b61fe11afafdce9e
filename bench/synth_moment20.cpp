// bench-deps: synth-phase synth-test-support
// Steps of the moment wavetable source at 48 kHz: a steady sine tone (the
// affine fast path) and a modulated three-harmonic table (slice completion),
// with the vector paths off and on. Target for the steady path: a 256-frame
// block within 5.33 ms, that is at most 20.8 us per step.
#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>

#include "base/cpu.hpp"
#include "support/prepared_saw.hpp"
#include "synth/phase_reconstruction/prefilter/filter.hpp"
#include "synth/wavetable/preparation/preparation.hpp"
#include "synth_test/wavetable_fixture.hpp"

namespace {

using namespace synth;

// Measures one call of moment_source::render_step per iteration, on a rig that bundles the
// wavetable binding, the kernel and the source state. The registered entries only choose flags for
// run, which builds the rig, takes 64 untimed steps and then times the rest with the step index
// still counting up. Work counters gather in one tally, and their growth since a snapshot taken
// before timing is what gets reported.
constexpr float kNodeRate = 48000.0f;

// Member order matters: binding and kernel are initialised before state, whose preparation takes
// the address of one and a pointer to the other. A moved or copied rig would not redirect an
// address kept from the old binding.
struct MomentRig {
  WavetableRateBinding binding;
  std::shared_ptr<PrefilterKernel> kernel = std::make_shared<PrefilterKernel>(PrefilterKernel::prepare());
  MomentSourceState state;
  MomentRig(const synth_test::Harmonics& frame, bool avx2)
      : MomentRig(synth_test::WavetableFixture::build({32, 1, {frame}}).wavetable, avx2) {}
  // avx2 goes to three places: the features the tables are built for, the last mixture limit and
  // the kernel's flag. Keep them in agreement, or one run could mix vector and scalar paths.
  MomentRig(std::shared_ptr<const WavetableTemplate> wavetable, bool avx2)
      : binding(*WavetableRateBinding::bind(*WavetableGeometryRequest::make(std::move(wavetable), 32.0 * kNodeRate),
                                            std::nullopt)),
        state(MomentSourceState::prepare(kNodeRate, 0.2, *ReconstructionTablesRef::build(nullptr, avx2 ? base::cpu_features() : base::CpuFeatures{}),
                                         kernel, MixtureLimits{3.75e-7, 0.25, 16384, 81920, 64, 32, avx2}, &binding,
                                         false)) {
    kernel->avx2 = avx2;
  }
};

// The modulated branch ignores frequency and holds 2500. Its first value swings by 0.6 either way
// at 0.05 rad per step, so it peaks near n = 31 (0.05 * 31 = 1.55) and repeats about every 126
// steps.
PhaseControl control(bool modulated, long n, float frequency) {
  if (!modulated) return {0.0, frequency, 0.8f, 0.0f};
  return {0.6 * std::sin(0.05 * static_cast<double>(n)), 2500.0f, 0.7f, 0.0f};
}

using bench_support::prepared_saw;

// The same template without its prepared cell tables: every cell piece takes
// the general interval evaluator, as before the tables existed.
std::shared_ptr<const WavetableTemplate> without_cell_tables(const WavetableTemplate& t) {
  std::vector<WavetableLevel> levels = t.levels();
  for (WavetableLevel& level : levels) {
    for (WavetableFrame& frame : level.frames) frame.reader.reset();
  }
  return *WavetableTemplate::build(std::move(levels), t.bounds());
}

void run(benchmark::State& state, bool modulated, bool saw = false, bool tables = true) {
  const bool avx2 = state.range(0) != 0;
  if (avx2 && !base::cpu_features().avx2) {
    state.SkipWithError("AVX2 not available on this processor");
    return;
  }
  const synth_test::Harmonics sine{{0.0, -0.5}};
  const synth_test::Harmonics three{{0.3, 0.1}, {0.0, -0.2}, {0.05, 0.05}};
  // Each branch yields a temporary, so rig is constructed directly in its final place and the
  // binding address given to its state stays valid.
  MomentRig rig = !saw     ? MomentRig(modulated ? three : sine, avx2)
            : tables ? MomentRig(prepared_saw(), avx2)
                     : MomentRig(without_cell_tables(*prepared_saw()), avx2);
  const float frequency = saw ? 440.0f : 3000.0f;
  RenderWorkCounters tally;
  long n = 0;
  // n carries on from here into the timed loop, so the modulation does not jump when timing
  // starts.
  for (; n < 64; ++n) (void)moment_source::render_step(rig.state, control(modulated, n, frequency), tally);
  const RenderWorkCounters before = tally;
  std::uint64_t failures = 0;
  for (auto _ : state) {
    const auto out = moment_source::render_step(rig.state, control(modulated, n++, frequency), tally);
    failures += out ? 0 : 1;
    benchmark::DoNotOptimize(out);
  }
  const auto& names = PhaseMixtureWork::counter_names();
  // Name i belongs to counters[i + 1], as slot 0 has no entry in names; an unknown name yields
  // 0.0, not an error.
  auto spent = [&](std::string_view name) {
    for (std::size_t i = 0; i < names.size(); ++i)
      if (names[i] == name) return static_cast<double>(tally.counters[i + 1] - before.counters[i + 1]);
    return 0.0;
  };
  const double panels = spent("candidate_panels");
  state.counters["failures"] = static_cast<double>(failures);
  state.counters["candidate_panels"] = benchmark::Counter(panels, benchmark::Counter::kAvgIterations);
  // Rate with invert turns panels per second into seconds per panel: 50 panels in 10 us give 0.2
  // us each.
  state.counters["per_panel"] = benchmark::Counter(panels, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["affine_attempts"] = benchmark::Counter(spent("affine_attempts"), benchmark::Counter::kAvgIterations);
  state.counters["reader_cell_pieces"] =
      benchmark::Counter(spent("reader_cell_pieces"), benchmark::Counter::kAvgIterations);
  state.counters["component_attempts"] =
      benchmark::Counter(spent("component_attempts"), benchmark::Counter::kAvgIterations);
  state.SetItemsProcessed(state.iterations());
}

void BM_Steady(benchmark::State& state) { run(state, false); }
void BM_Modulated(benchmark::State& state) { run(state, true); }
void BM_PreparedSawSteady(benchmark::State& state) { run(state, false, true); }
void BM_PreparedSawModulated(benchmark::State& state) { run(state, true, true); }
// Differs from BM_PreparedSawSteady only in the missing cell tables, so the gap between the two is
// their effect.
void BM_PreparedSawSteadyGeneral(benchmark::State& state) { run(state, false, true, false); }

BENCHMARK(BM_Steady)->Name("moment20/steady_step/use_avx2")->DenseRange(0, 1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Modulated)->Name("moment20/modulated_step/use_avx2")->DenseRange(0, 1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PreparedSawSteady)->Name("moment20/prepared_saw_440_steady_step/use_avx2")->DenseRange(0, 1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PreparedSawSteadyGeneral)->Name("moment20/prepared_saw_440_steady_step_general_cells/use_avx2")->DenseRange(0, 1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PreparedSawModulated)->Name("moment20/prepared_saw_modulated_step/use_avx2")->DenseRange(0, 1)->Unit(benchmark::kMicrosecond);

}  // namespace
