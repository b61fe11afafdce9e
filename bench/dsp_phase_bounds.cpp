// bench-deps: dsp-core
#include <benchmark/benchmark.h>

#include <array>
#include <vector>

#include "dsp/cauchy/bounds.hpp"
#include "dsp/periodic/taylor.hpp"
#include "dsp/spectral_proof/trig.hpp"

namespace {

using dsp::Interval;
namespace taylor = dsp::periodic::taylor;

// Times three steps of the phase bound computation: trigonometric bounds at a point, preparation
// of four Taylor components, and Cauchy bounds without and with reusable state. Inputs are built
// before each loop, so only the calls themselves are timed. The cold and warm Cauchy runs share
// the same PhaseInputs values and differ only in their Context, so the gap between them is what
// the plan and the power cache save.
void BM_TrigBounds(benchmark::State& state) {
  double x = 0.123;
  for (auto _ : state) {
    auto t = dsp::spectral_proof::trig_bounds(x, x);
    benchmark::DoNotOptimize(t);
    // Moves the argument a little so that successive calls do not repeat the same input.
    x += 1e-7;
  }
}
BENCHMARK(BM_TrigBounds);

void BM_PrepareComponents(benchmark::State& state) {
  constexpr std::size_t kHarmonics = 32;
  std::vector<taylor::TaylorRow> rows(kHarmonics);
  for (std::size_t i = 0; i < kHarmonics; ++i) {
    const double omega = 6.283185307179586 * double(i + 1) * 0.001;
    rows[i][0] = {omega * 0.999999, omega * 1.000001};
    for (int n = 2; n <= 24; ++n) {
      // The ratio of Taylor terms two orders apart, x^n/n! over x^(n-2)/(n-2)!. For the first
      // harmonic omega is 0.00628, so n = 2 gives about 1.97e-5, stored in slot 1.
      const double r = omega * omega / (n * (n - 1));
      rows[i][n - 1] = {r * 0.999999, r * 1.000001};
    }
  }
  std::vector<taylor::ComplexPoint> c(kHarmonics);
  for (std::size_t i = 0; i < kHarmonics; ++i) c[i] = {0.5 / double(i + 1), 0.1 / double(i + 1)};
  // Holds a raw pointer into c, so c must stay alive and unresized while comp is in use.
  const taylor::TaylorComponent comp{c.data(), kHarmonics, rows, 6.2832, 6.2832, false};
  for (auto _ : state) {
    auto r = taylor::prepare_components<4>({&comp, &comp, &comp, &comp}, 0.25, 0.2500001);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_PrepareComponents);

struct PhaseInputs {
  std::vector<Interval> phi, row1, row2;
  std::vector<std::span<const Interval>> rows;
  PhaseInputs() {
    for (int i = 0; i < 20; ++i) {
      const double v = 1.0 / double((i + 1) * (i + 1));
      phi.push_back({v, v});
      row1.push_back({0.5 * v, 0.5 * v});
      row2.push_back({-v, -v});
    }
    // Set after the pushes, which may move the vectors' storage. The spans view this object's own
    // rows, so a copy would still point into the source object.
    rows = {row1, row2};
  }
};

void BM_CauchyBoundsCold(benchmark::State& state) {
  const PhaseInputs in;
  const dsp::cauchy::Context ctx;
  for (auto _ : state) {
    auto r = dsp::cauchy::bounds(in.phi, in.rows, 1.0, 3, 0.75, ctx);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_CauchyBoundsCold);

void BM_CauchyBoundsWarm(benchmark::State& state) {
  const PhaseInputs in;
  auto plan = dsp::phase_plan::new_plan(in.phi.data(), in.phi.size());
  dsp::periodic::TailPowerCache powers;
  // The context keeps the addresses of plan and powers, which must outlive it. The call after it
  // is untimed and lets both fill before the first measured pass.
  const dsp::cauchy::Context ctx{&plan, 24, &powers};
  (void)dsp::cauchy::bounds(in.phi, in.rows, 1.0, 3, 0.75, ctx);
  for (auto _ : state) {
    auto r = dsp::cauchy::bounds(in.phi, in.rows, 1.0, 3, 0.75, ctx);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_CauchyBoundsWarm);

}  // namespace
