/*
 * Checks the source from the bottom up: the wrapped phase, then the 20-record control history,
 * then whole plans rendering audio. A plan is prepared from a counted reference to shared tables
 * and fed one control per output sample, which enters the history as the phase advances. Output is
 * reconstructed from the middle of that history and then decimated, so tests that judge levels or
 * waveforms discard the first samples. The yardsticks are closed-form waveforms, a windowed
 * spectrum and agreement between vector levels.
 */
#include "synth/phase_reconstruction/source.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <complex>
#include <limits>
#include <random>
#include <vector>

#include "base/numbers.hpp"
#include "cascade_reference.hpp"
#include "levels.hpp"
#include "test_support/alloc_counter.hpp"

namespace {

using synth::ControlHistory;
using synth::PhaseControl;
using synth::ReconstructedPhasePlan;
using synth::ReconstructionTablesRef;
using synth::WidePhaseControl;

using base::kNaN;
using base::kInf;
constexpr long double kPi = 3.14159265358979323846264338327950288L;

ReconstructionTablesRef tables_for(const base::CpuFeatures& f) { return *ReconstructionTablesRef::build(nullptr, f); }

// Built on the first call and kept until the program ends, so most plan tests share one block. The
// reference-count test builds its own tables so that its counts start at 1.
const ReconstructionTablesRef& best_tables() {
  static const ReconstructionTablesRef t = tables_for(base::cpu_features());
  return t;
}

// The phase is counted in turns and wraps into [0, 1) whatever the size or sign of the increment:
// 0.75 + 3.3 = 4.05 leaves 0.05, and 0.2 - 1.5 = -1.3 leaves 0.7.
TEST(UnitPhase, AdvanceWrapsAndReturnsThePreviousPhase) {
  struct Case {
    double phase, increment, expected;
  };
  const Case cases[] = {
      {0.75, 0.5, 0.25}, {0.75, -0.9, 0.85}, {0.75, 3.3, 0.05}, {0.2, -1.5, 0.7},
      {0.0, 0.0, 0.0},   {0.5, 0.25, 0.75},  {0.1, -0.1, 0.0},
  };
  for (const Case& c : cases) {
    double p = c.phase;
    EXPECT_EQ(synth::unit_phase::advance(p, c.increment), c.phase);
    EXPECT_NEAR(p, c.expected, 1e-15) << c.phase << " + " << c.increment;
  }
  // These sums are exact in binary, so the wrapped result is compared without a tolerance.
  double p = 0.75;
  synth::unit_phase::advance(p, 0.5);
  EXPECT_EQ(p, 0.25);
  p = 0.5;
  // A NaN increment passes straight into the phase; the filtering of bad controls has to happen
  // before this call.
  synth::unit_phase::advance(p, kNaN);
  EXPECT_TRUE(std::isnan(p));
  p = 0.5;
  // The scaled form divides by the rate first: 12000 / 48000 = 0.25 turn, taking 0.5 to 0.75.
  EXPECT_EQ(synth::unit_phase::advance_scaled(p, 12000.0, 48000.0f), 0.5);
  EXPECT_EQ(p, 0.75);
}

// Finite rates are clamped to 8000..1536000, while NaN and infinity both become 48000, so an
// infinite rate does not land on the upper limit. A phase is wrapped, and NaN becomes 0.
TEST(ReconstructedPhasePlan, PrepareSanitisesRateAndPhaseAndTakesTwoReferences) {
  struct Case {
    float rate;
    double phase;
    float want_rate;
    double want_phase;
  };
  const Case cases[] = {
      {2000000.0f, 0.25, 1536000.0f, 0.25}, {float(kNaN), 1.25, 48000.0f, 0.25}, {100.0f, -0.25, 8000.0f, 0.75},
      {float(kInf), kNaN, 48000.0f, 0.0},   {44100.0f, -3.0, 44100.0f, 0.0},
  };
  const ReconstructionTablesRef tables = tables_for(base::CpuFeatures{});
  for (const Case& c : cases) {
    {
      const ReconstructedPhasePlan plan = ReconstructedPhasePlan::prepare(c.rate, c.phase, tables);
      EXPECT_EQ(plan.rate(), c.want_rate);
      EXPECT_EQ(plan.phase(), c.want_phase);
      EXPECT_EQ(plan.history().initialised, 0);
      EXPECT_TRUE(plan.decimator().state() == synth::HalfbandDecimator{});
      EXPECT_TRUE(plan.decimator().tables().same_block(tables));
      // One reference is held here, and the plan and its decimator account for the other two. The
      // inner scope ends the plan's life, so the count must then fall back to 1.
      EXPECT_EQ(tables.strong_count(), 3u);
    }
    EXPECT_EQ(tables.strong_count(), 1u);
  }
  // The pool is declared before the tables drawn from it, so it is destroyed after them.
  dsp::ResourcePool pool({1 << 20, 2});
  const auto pooled = ReconstructionTablesRef::build(&pool, base::CpuFeatures{});
  {
    const ReconstructedPhasePlan plan = ReconstructedPhasePlan::prepare(48000.0f, 0.0, *pooled);
    EXPECT_EQ(pooled->strong_count(), 3u);
  }
  EXPECT_EQ(pooled->strong_count(), 1u);
}

// The first push has no past, so it fills all 20 records as if the same control had always been
// running. Record 19 is the newest and holds the phase before its own advance.
TEST(ControlHistory, FirstPushBackFillsAndLaterPushesShift) {
  ControlHistory h;
  double phase = 0.1;
  const double inc = h.push(phase, 48000.0f, PhaseControl{0.5, 12000.0f, 0.5f, 0.25f});
  EXPECT_EQ(inc, 0.25);
  EXPECT_EQ(phase, 0.35);
  EXPECT_EQ(h.initialised, 1);
  for (int i = 0; i < 20; ++i) {
    const auto& r = h.records[std::size_t(i)];
    // fmod keeps the sign of its dividend, hence the added turn below: record 18 gives 0.1 - 0.25
    // = -0.15, stored as 0.85.
    const double back = std::fmod(0.1 - (19 - i) * 0.25, 1.0);
    EXPECT_EQ(r.phase, back < 0.0 ? back + 1.0 : back) << i;
    EXPECT_EQ(r.increment, 0.25);
    EXPECT_EQ(r.frequency, 12000.0);
    EXPECT_EQ(r.amplitude, 0.5);
    EXPECT_EQ(r.position, 0.25);
    EXPECT_EQ(r.phase_modulation, 0.5);
  }
  // After one shift the old newest record sits at 18 with phase 0.1 and increment 0.25, while the
  // new one starts at 0.35 and advances by 4800 / 48000 = 0.1.
  h.push(phase, 48000.0f, PhaseControl{1.0, 4800.0f, 1.0f, 0.0f});
  EXPECT_EQ(h.records[19].phase, 0.35);
  EXPECT_EQ(h.records[19].increment, 0.1);
  EXPECT_EQ(h.records[18].increment, 0.25);
  EXPECT_EQ(h.records[18].phase, 0.1);
}

// Replacement must come before clamping. An infinite frequency becomes the default 440; clamped
// first, it would become the upper limit instead. Finite extremes do go to the limits, so 1e9 of
// phase modulation becomes 6.4e7.
TEST(ControlHistory, ControlsAreSanitisedThenClamped) {
  struct Case {
    PhaseControl control;
    double frequency, phase_modulation, amplitude, position;
  };
  // The frequency limit is symmetric, so the increment stays within 0.45 turn per sample in either
  // direction.
  const float hi = 0.45f * 48000.0f;
  const Case cases[] = {
      {{kNaN, float(kNaN), float(kNaN), float(kNaN)}, 440.0, 0.0, 1.0, 0.0},
      {{1e9, 1e9f, 7.0f, 2.0f}, double(hi), 6.4e7, 4.0, 1.0},
      {{-kInf, -1e9f, -1.0f, -1.0f}, double(-hi), 0.0, 0.0, 0.0},
      {{-1e300, float(kInf), float(-kInf), 0.5f}, 440.0, -6.4e7, 1.0, 0.5},
  };
  for (const Case& c : cases) {
    ControlHistory h;
    double phase = 0.0;
    const double inc = h.push(phase, 48000.0f, c.control);
    const auto& r = h.records[19];
    EXPECT_EQ(r.frequency, c.frequency);
    EXPECT_EQ(inc, c.frequency / 48000.0);
    EXPECT_EQ(r.phase_modulation, c.phase_modulation);
    EXPECT_EQ(r.amplitude, c.amplitude);
    EXPECT_EQ(r.position, c.position);
  }
  // The wide form clamps in binary64 with a binary64 0.45.
  ControlHistory h;
  double phase = 0.0;
  h.push(phase, 48000.0f, WidePhaseControl{1e9, 0.0, 1.0, 0.0});
  EXPECT_EQ(h.records[19].frequency, 0.45 * 48000.0);
}

TEST(ReconstructedPhasePlan, SteadyToneAndFrequencyZeroSettleToTheirLevels) {
  ReconstructedPhasePlan tone = ReconstructedPhasePlan::prepare(48000.0f, 0.0, best_tables());
  double peak = 0.0;
  for (int n = 0; n < 2000; ++n) {
    const double y = tone.render_sample(PhaseControl{0.0, 1000.0f, 0.8f, 0.0f});
    if (n >= 200) peak = std::fmax(peak, std::fabs(y));
  }
  // 0.0002 dB is a ratio of 10^(0.0002 / 20), about 1 + 2.3e-5, which the relative tolerance of
  // 2.4e-5 just covers.
  EXPECT_NEAR(peak, 0.8, 0.8 * 2.4e-5);  // the pass band's 0.0002 dB

  // At frequency zero the phase stays at 0.1 turn and the modulation adds 0.3 radian, so the
  // output settles to a constant of about 1.601. This also checks the cascade's gain at zero
  // frequency.
  ReconstructedPhasePlan still = ReconstructedPhasePlan::prepare(48000.0f, 0.1, best_tables());
  double y = 0.0;
  for (int n = 0; n < 200; ++n) y = still.render_sample(PhaseControl{0.3, 0.0f, 2.0f, 0.0f});
  EXPECT_NEAR(y, 2.0 * std::sin(2.0 * 3.141592653589793 * 0.1 + 0.3), 1e-8);

  // A negative amplitude clamps to 0, so the output must be exactly zero from the first sample on,
  // with no settling.
  ReconstructedPhasePlan silent = ReconstructedPhasePlan::prepare(48000.0f, 0.1, best_tables());
  for (int n = 0; n < 200; ++n) ASSERT_EQ(silent.render_sample(PhaseControl{0.0, 440.0f, -1.0f, 0.0f}), 0.0);
}

TEST(ReconstructedPhasePlan, ResetRestartsAtThePhaseWithAnEmptyHistory) {
  ReconstructedPhasePlan plan = ReconstructedPhasePlan::prepare(48000.0f, 0.0, best_tables());
  // Leaves a used history and filter state behind; without it the reset would have nothing to
  // clear.
  for (int n = 0; n < 50; ++n) plan.render_sample(PhaseControl{0.0, 700.0f, 1.0f, 0.0f});
  plan.reset_phase(1.25);
  EXPECT_EQ(plan.phase(), 0.25);
  EXPECT_EQ(plan.history().initialised, 0);
  EXPECT_TRUE(plan.decimator().state() == synth::HalfbandDecimator{});
  ReconstructedPhasePlan fresh = ReconstructedPhasePlan::prepare(48000.0f, 0.25, best_tables());
  for (int n = 0; n < 100; ++n) {
    const PhaseControl c{0.1, 900.0f, 0.5f, 0.0f};
    ASSERT_EQ(plan.render_sample(c), fresh.render_sample(c)) << n;
  }
  EXPECT_TRUE(plan.history() == fresh.history());
}

// Controls whose channels are low-degree polynomials in the sample index are
// reconstructed exactly, so the output is the true waveform through the taps.
TEST(ReconstructedPhasePlan, PolynomialControlsMatchTheExactWaveformThroughTheTaps) {
  const double rate = 48000.0;
  const double phase0 = 0.3;
  // Over 400 samples this runs from 3000 to 10980 Hz, and modulation and amplitude also stay
  // inside their limits. A clamped channel would no longer be a polynomial.
  auto frequency = [](double n) { return 3000.0 + 20.0 * n; };
  auto modulation = [](long double t) { return 0.5L + 0.01L * t - 2e-5L * t * t; };
  auto amplitude = [](long double t) { return 1.0L + 0.001L * t; };
  // Closed form of the accumulated increments: the sum of 3000 + 20j for j below t is 3000t +
  // 10t(t - 1). At t = 2 that is 3000 + 3020 = 6020, then divided by the rate to give turns.
  auto phase = [&](long double t) { return phase0 + (3000.0L * t + 10.0L * t * (t - 1.0L)) / rate; };

  for (const auto& level : synth_test::machine_levels()) {
    const ReconstructionTablesRef tables = tables_for(level.features);
    ReconstructedPhasePlan plan = ReconstructedPhasePlan::prepare(float(rate), phase0, tables);
    synth_test::CascadeReference<long double> reference(tables->decimator);
    int wraps_seen = 0;
    for (int n = 0; n < 400; ++n) {
      // The wide form is needed for the 1e-9 match: rounding an amplitude near 1 to float can
      // alone move it by up to 6e-8.
      const double y = plan.render_sample_wide(
          WidePhaseControl{frequency(n), double(modulation(n)), double(amplitude(n)), 0.0});
      std::array<long double, 32> exact;
      for (int i = 0; i < 32; ++i) {
        // The 32 points run from just after n - 10 to n - 9, the middle interval of the 20 records
        // ending at n.
        const long double t = (n - 10) + (i + 1) / 32.0L;
        exact[std::size_t(i)] = amplitude(t) * std::sin(2.0L * kPi * phase(t) + modulation(t));
      }
      const long double want = reference.step(exact);
      const auto& r = plan.history().records;
      // Frequency is positive throughout, so a phase lower than its predecessor means a wrap. The
      // count proves that the match holds across wraps, not just between them.
      for (int k = 0; k + 1 < 20; ++k) wraps_seen += r[std::size_t(k + 1)].phase < r[std::size_t(k)].phase;
      // Early calls see the back-filled history, which holds the first control constant instead of
      // following the polynomials, and the filters must flush that too.
      if (n >= 120) {
        ASSERT_NEAR(y, double(want), 1e-9) << "level " << level.level << " call " << n;
      }
    }
    EXPECT_GT(wraps_seen, 0);
  }
}

// In-place, unscaled forward transform; the length must be a power of two.
void fft(std::vector<std::complex<long double>>& a) {
  const std::size_t n = a.size();
  for (std::size_t i = 1, j = 0; i < n; ++i) {
    std::size_t bit = n >> 1;
    // Counts j upwards with its bits reversed, carrying from the top bit down. For n = 8 it visits
    // 4, 2, 6, 1, 5, 3, 7.
    for (; j & bit; bit >>= 1) j ^= bit;
    j ^= bit;
    // Swaps each pair once; without the test the second visit would undo the first.
    if (i < j) std::swap(a[i], a[j]);
  }
  for (std::size_t len = 2; len <= n; len <<= 1) {
    const long double angle = -2.0L * kPi / static_cast<long double>(len);
    for (std::size_t i = 0; i < n; i += len) {
      for (std::size_t k = 0; k < len / 2; ++k) {
        // Each factor is computed directly, so rounding does not build up as it would by repeated
        // multiplication.
        const std::complex<long double> w(std::cos(angle * k), std::sin(angle * k));
        const auto u = a[i + k];
        const auto v = a[i + k + len / 2] * w;
        a[i + k] = u + v;
        a[i + k + len / 2] = u - v;
      }
    }
  }
}

// Power series in x²/4. Its terms grow at first (for x = 14 until i reaches 7), then shrink fast
// enough for the relative stop to end the loop.
long double bessel_i0(long double x) {
  long double sum = 1.0L, term = 1.0L;
  const long double z = x * x / 4.0L;
  for (int i = 1; i < 200; ++i) {
    term *= z / (static_cast<long double>(i) * i);
    sum += term;
    if (term < sum * 1e-21L) break;
  }
  return sum;
}

// Amplitudes of the spectrum's lines (a full-scale sine reads 1).
std::vector<long double> line_amplitudes(const std::vector<long double>& signal) {
  const std::size_t n = signal.size();
  std::vector<std::complex<long double>> a(n);
  long double gain = 0.0L;
  for (std::size_t i = 0; i < n; ++i) {
    const long double u = 2.0L * i / (n - 1) - 1.0L;
    // Kaiser window, whose low side lobes keep strong lines from hiding images 100 dB down. The
    // fmax guards the square root against rounding below zero at the ends.
    const long double w = bessel_i0(14.0L * std::sqrt(std::fmax(0.0L, 1.0L - u * u))) / bessel_i0(14.0L);
    a[i] = signal[i] * w;
    gain += w;
  }
  fft(a);
  std::vector<long double> out(n / 2);
  // A real sine splits evenly between positive and negative frequency, hence the 2; dividing by
  // the summed weights removes the window's gain.
  for (std::size_t k = 0; k < n / 2; ++k) out[k] = 2.0L * std::abs(a[k]) / gain;
  return out;
}

long double peak_near(const std::vector<long double>& lines, long double frequency) {
  // Frequency is in cycles per sample and lines holds half the transform, so 0.4 maps to bin
  // 6553.6 of 16384. The search spans 8 bins either side unchecked, so callers must keep that far
  // from both ends.
  const long double centre = frequency * 2.0L * lines.size();
  long double peak = 0.0L;
  for (long k = long(centre) - 8; k <= long(centre) + 8; ++k) peak = std::fmax(peak, lines[std::size_t(k)]);
  return peak;
}

TEST(ReconstructedPhasePlan, HeavyPhaseModulationFoldsNoImagesBackBelowHalfTheRate) {
  constexpr std::size_t kLength = 1 << 14;
  constexpr int kSettle = 200;
  const float rate = 48000.0f;
  ReconstructedPhasePlan plan = ReconstructedPhasePlan::prepare(rate, 0.0, best_tables());
  std::vector<long double> rendered, point;
  for (int n = 0; n < kSettle + int(kLength); ++n) {
    const double pm = 4.0 * std::sin(2.0 * 3.141592653589793 * 0.037 * n);
    const double y = plan.render_sample(PhaseControl{pm, 0.4f * rate, 1.0f, 0.0f});
    if (n >= kSettle) {
      rendered.push_back(y);
      // The same waveform sampled directly, without oversampling. Its folded sidebands show that
      // the images would be there to find.
      point.push_back(std::sin(2.0L * kPi * 0.4L * n + 4.0L * std::sin(2.0L * kPi * 0.037L * n)));
    }
  }
  const auto lines = line_amplitudes(rendered);
  const auto naive = line_amplitudes(point);
  const long double carrier = peak_near(lines, 0.4L);
  // J0(4) of the carrier, less the window's scalloping at an off-bin line.
  EXPECT_NEAR(double(carrier), std::fabs(std::cyl_bessel_j(0.0, 4.0)), 0.03);
  // Sideband 3 is the first above half the rate: 0.4 + 3 × 0.037 = 0.511, which folds to 0.489.
  for (int k = 3; k <= 12; ++k) {
    // These images stay at least 0.015 of the rate, about 245 bins, from the true sidebands, so
    // the peak search cannot pick up a genuine line.
    const long double image = 1.0L - (0.4L + 0.037L * k);
    const double db = double(20.0L * std::log10(peak_near(lines, image) / carrier));
    EXPECT_LT(db, -100.0) << "sideband " << k;
    if (k <= 5) {
      EXPECT_GT(double(20.0L * std::log10(peak_near(naive, image) / carrier)), -20.0) << "sideband " << k;
    }
  }
}

PhaseControl random_control(std::mt19937_64& rng) {
  static constexpr double kSpecial[] = {kNaN, kInf, -kInf, 1e300, -1e300, 0.0, -0.0, 4.9e-324, 1e-310};
  // The ordinary value is drawn before the one-in-six choice, even when it is discarded. Braced
  // initialisation runs left to right, so the channels take their draws in a fixed order.
  auto pick = [&](double ordinary) { return rng() % 6 == 0 ? kSpecial[rng() % std::size(kSpecial)] : ordinary; };
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  // Frequency, amplitude and position deliberately overrun their limits, so clamping is exercised
  // as well as replacement.
  return PhaseControl{pick(20.0 * u(rng)), float(pick(30000.0 * u(rng))), float(pick(2.5 + 2.5 * u(rng))),
                      float(pick(u(rng)))};
}

TEST(ReconstructedPhasePlan, EveryLevelRendersTheSameBitsAndStates) {
  std::vector<ReconstructedPhasePlan> plans;
  for (const auto& level : synth_test::machine_levels()) {
    // The temporary table reference ends here; the plan's own references keep the block alive.
    plans.push_back(ReconstructedPhasePlan::prepare(48000.0f, 0.0, tables_for(level.features)));
  }
  std::mt19937_64 rng(2046);
  PhaseControl control{};
  for (int n = 0; n < 100000; ++n) {
    const int mode = (n / 32) % 3;  // steady runs, per-sample changes, small glides
    if (mode == 1 || n % 32 == 0) control = random_control(rng);
    if (mode == 2) control.frequency = control.frequency * 1.0001f + 1.0f;
    if (n % 5000 == 4999) {
      // All plans restart together, before rendering this sample. At n = 4999 the phase is 0.01 ×
      // 52 = 0.52.
      for (auto& p : plans) p.reset_phase(0.01 * (n % 97));
    }
    const double y0 = plans[0].render_sample(control);
    ASSERT_TRUE(std::isfinite(y0));
    for (std::size_t l = 1; l < plans.size(); ++l) {
      // Comparing bit patterns also tells -0.0 from 0.0, which an ordinary comparison would accept
      // as equal.
      ASSERT_EQ(std::bit_cast<std::uint64_t>(plans[l].render_sample(control)), std::bit_cast<std::uint64_t>(y0))
          << "level " << l << " call " << n;
    }
  }
  for (std::size_t l = 1; l < plans.size(); ++l) {
    EXPECT_TRUE(plans[l].history() == plans[0].history());
    EXPECT_TRUE(plans[l].decimator().state() == plans[0].decimator().state());
    EXPECT_EQ(plans[l].phase(), plans[0].phase());
  }
}

TEST(ReconstructedPhasePlan, AMillionSamplesAllocateNothingAndStayFinite) {
  ReconstructedPhasePlan plan = ReconstructedPhasePlan::prepare(48000.0f, 0.0, best_tables());
  std::mt19937_64 rng(1);
  std::vector<PhaseControl> controls(4096);
  for (auto& c : controls) c = random_control(rng);
  bool finite = true;
  // Starts after the tables, plan and controls exist, so their allocations are not counted.
  test_support::AllocationCounter counter;
  for (int n = 0; n < 1000000; ++n) {
    // The mask wraps the index because 4096 is a power of two; the loop replays the controls about
    // 244 times.
    const double y = plan.render_sample(controls[std::size_t(n) & 4095]);
    // Gathered in a flag so that no test macro runs inside the counted loop.
    finite = finite && std::isfinite(y);
  }
  EXPECT_EQ(counter.count(), 0u);
  EXPECT_TRUE(finite);
}

}  // namespace
