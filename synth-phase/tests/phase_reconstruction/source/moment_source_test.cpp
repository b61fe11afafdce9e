/*
 * Runs the whole moment source step by step, from controls through moments, prefilter and return
 * cascade to one sample with a certified bound. Reference repeats that chain from the step's own
 * control history, with high-precision quadrature and then rational arithmetic, and the bound must
 * hold its result. Other tests require that a failed step leaves every state untouched, that steps
 * allocate nothing and that scalar and AVX2 paths agree bit for bit. Sources are built either from
 * a small fixture or from templates prepared out of binary32 frames, and long runs are pinned by
 * recorded hashes.
 */
#include <gmpxx.h>
#include <gtest/gtest.h>
#include <xmmintrin.h>

#include <bit>
#include <cmath>
#include <memory>
#include <numbers>
#include <random>
#include <vector>

#include "../../support/reference_moments.hpp"
#include "synth_test/fft.hpp"
#include "synth_test/wavetable_fixture.hpp"
#include "../cascade_reference.hpp"
#include "synth/phase_reconstruction/prefilter/filter.hpp"
#include "base/cpu.hpp"
#include "synth/wavetable/preparation/preparation.hpp"
#include "test_support/alloc_counter.hpp"

namespace synth {
namespace {

using dsp::Interval;
using synth_test::Harmonics;
using synth_test::Mp;

using synth_test::kSine;
using synth_test::kThree;
constexpr float kNodeRate = 48000.0f;
// The dense stream has 32 samples for each output sample, and a source expects its wavetable
// binding to be made for that rate.
constexpr double kLookupRate = 32.0 * 48000.0;

using synth_test::node_limits;

// Members are initialised in declaration order: binding needs fx, and state needs kernel and the
// address of binding. Keep that order, and leave a Source where it was built, since a copy's state
// would still refer to the first binding.
struct Source {
  synth_test::WavetableFixture fx;
  WavetableRateBinding binding;
  std::shared_ptr<const PrefilterKernel> kernel = std::make_shared<const PrefilterKernel>(PrefilterKernel::prepare());
  MomentSourceState state;
  Source(const Harmonics& frame, bool alignment = false, double lookup_rate = kLookupRate,
         MixtureLimits limits = node_limits())
      : fx(synth_test::WavetableFixture::build({32, 1, {frame}})),
        binding(fx.binding_at(lookup_rate)),
        state(MomentSourceState::prepare(kNodeRate, 0.2, *ReconstructionTablesRef::build(nullptr, base::CpuFeatures{}),
                                         kernel, limits, &binding, alignment)) {}
};

// The fields are phase modulation, frequency, amplitude and position.
PhaseControl steady(float frequency = 3000.0f) { return {0.0, frequency, 0.8f, 0.0f}; }
PhaseControl modulated(int step) {
  return {0.6 * std::sin(0.05 * step), 2500.0f, 0.7f, 0.0f};
}

// Returns the position of a name among the work counters, or names.size() when there is no such
// name. Callers add 1, because tally counter 0 counts steps and the named counters follow it.
std::size_t counter_index(std::string_view name) {
  const auto& names = PhaseMixtureWork::counter_names();
  for (std::size_t i = 0; i < names.size(); ++i)
    if (names[i] == name) return i;
  return names.size();
}

// The exact signal of one step: amplitude x waveform(phase(t)), t from node 9
// to node 10, with the phase the degree-19 interpolation of the 20 node
// phases (offsets in cycles through the binary64 2 pi) exactly as the step
// builds them from its history.
struct ExactStep {
  std::array<Mp, 20> nodes;
  double amplitude = 0.0;

  explicit ExactStep(const ControlHistory& h) {
    std::array<double, 20> unwrapped{};
    const auto& r = h.records;
    // Node 9 is the anchor because the rendered step starts there. The other phases are reached by
    // adding or subtracting the stored increments in binary64, so they carry the same rounding as
    // the step's own.
    unwrapped[9] = r[9].phase;
    // The loop runs from k = 8 down to 0, so node 8 is node 9 minus the increment of record 8.
    for (std::size_t k = 9; k-- > 0;) unwrapped[k] = unwrapped[k + 1] - r[k].increment;
    for (std::size_t k = 9; k < 19; ++k) unwrapped[k + 1] = unwrapped[k] + r[k].increment;
    for (std::size_t k = 0; k < 20; ++k) {
      Mp offset(r[k].phase_modulation);
      mpfr_div_d(offset.v, offset.v, 6.283185307179586, MPFR_RNDN);
      mpfr_add_d(nodes[k].v, offset.v, unwrapped[k], MPFR_RNDN);
    }
    // One amplitude serves the whole step. Each run compared with Reference holds its amplitude
    // constant, so a reference for a changing amplitude would need more than this.
    amplitude = r[0].amplitude;
  }

  // Barycentric form of the interpolation through node k at k (exact weights).
  void phase(mpfr_t out, const mpfr_t t) const {
    // The weights depend only on the node numbers, so they are computed once and shared by every
    // ExactStep.
    static const std::array<Mp, 20> weights = [] {
      std::array<Mp, 20> w;
      for (int k = 0; k < 20; ++k) {
        mpz_class d = 1;
        // The product of k - m is an exact integer and is rounded only when inverted. For k = 0 it
        // is -(19!), and mpz_class rules out overflow for every k.
        for (int m = 0; m < 20; ++m)
          if (m != k) d *= (k - m);
        mpfr_set_ui(w[std::size_t(k)].v, 1, MPFR_RNDN);
        mpfr_div_z(w[std::size_t(k)].v, w[std::size_t(k)].v, d.get_mpz_t(), MPFR_RNDN);
      }
      return w;
    }();
    Mp num, den, c;
    for (int k = 0; k < 20; ++k) {
      mpfr_sub_si(c.v, t, k, MPFR_RNDN);
      // At a node the quotient below would divide by zero, so the node's own value is returned.
      if (mpfr_zero_p(c.v)) {
        mpfr_set(out, nodes[std::size_t(k)].v, MPFR_RNDN);
        return;
      }
      // c holds weight / (t - k). The denominator sums these terms and the numerator sums them
      // times the node phases. The constant factor common to both cancels in the final quotient.
      mpfr_div(c.v, weights[std::size_t(k)].v, c.v, MPFR_RNDN);
      mpfr_add(den.v, den.v, c.v, MPFR_RNDN);
      mpfr_mul(c.v, c.v, nodes[std::size_t(k)].v, MPFR_RNDN);
      mpfr_add(num.v, num.v, c.v, MPFR_RNDN);
    }
    mpfr_div(out, num.v, den.v, MPFR_RNDN);
  }
};

// Exact moments -> exact prefilter -> exact cascade, from silence.
struct Reference {
  // Held by reference, so the Harmonics object must outlive the Reference.
  const Harmonics& frame;
  std::vector<std::array<mpq_class, 8>> dense;  // every slice's moments so far
  synth_test::CascadeReference<mpq_class> cascade;
  std::vector<Mp> gl_nodes, gl_weights;
  Reference(const Harmonics& f, const DecimatorCoefficients& c) : frame(f), cascade(c) {
    // A 16-point Gauss-Legendre rule is exact for polynomials up to degree 31, which leaves a very
    // small error for the smooth integrand over one slice.
    synth_test::gauss_legendre(16, gl_nodes, gl_weights);
  }

  // Call this once for each rendered step, in order and after the step, because it needs the
  // history that step has just written. Moments and cascade state accumulate over the calls, so a
  // skipped step would put all later outputs out of line.
  mpq_class step(const ControlHistory& h) {
    const ExactStep exact(h);
    Mp s, t, phi, v;
    for (int a = 0; a < 32; ++a) {
      std::array<Mp, 8> m;
      for (std::size_t p = 0; p < gl_nodes.size(); ++p) {
        // The rule's nodes lie in -1 to 1. s maps them to 0 to 1 inside slice a, and t = 9 + (a +
        // s)/32 places them in the step: a = 8 and s = 0.5 give t = 9.265625.
        mpfr_add_ui(s.v, gl_nodes[p].v, 1, MPFR_RNDN);
        mpfr_div_ui(s.v, s.v, 2, MPFR_RNDN);
        mpfr_add_ui(t.v, s.v, static_cast<unsigned long>(a), MPFR_RNDN);
        mpfr_div_ui(t.v, t.v, 32, MPFR_RNDN);
        mpfr_add_ui(t.v, t.v, 9, MPFR_RNDN);
        exact.phase(phi.v, t.v);
        synth_test::waveform(v.v, frame, phi.v);
        mpfr_mul_d(v.v, v.v, exact.amplitude, MPFR_RNDN);
        mpfr_mul(v.v, v.v, gl_weights[p].v, MPFR_RNDN);
        // Halving the weight matches the halved interval. The moments are taken over s and not
        // over t, so no factor 1/32 appears and a constant g gives g/8 for each moment.
        mpfr_div_ui(v.v, v.v, 2, MPFR_RNDN);
        synth_test::add_bernstein7(m, v.v, s.v);
      }
      std::array<mpq_class, 8> row;
      // Converting an mpfr value to a rational is exact, so from here on the reference adds no
      // rounding.
      for (unsigned k = 0; k < 8; ++k) mpfr_get_q(row[k].get_mpq_t(), m[k].v);
      dense.push_back(row);
    }
    const KernelNumerators num = prefilter_kernel::bspline_numerators();
    std::array<mpq_class, 32> y;
    // This is the index of the current step's first slice: 0 in the first step, 32 in the second.
    const long first = static_cast<long>(dense.size()) - 32;
    for (int n = 0; n < 32; ++n) {
      mpq_class sum = 0;
      for (int r = 0; r < 8; ++r) {
        const long at = first + n - r;
        // Slices before the first one count as silence, which matches the empty history a new
        // source starts with.
        if (at < 0) continue;
        // Row r weights the slice that lies r places before n, so up to seven slices of the
        // previous step contribute.
        for (int j = 0; j < 8; ++j) sum += mpq_class(num[r][j], 5040) * dense[std::size_t(at)][std::size_t(j)];
      }
      y[std::size_t(n)] = sum;
    }
    return cascade.step(y);
  }
};

// Checks one output in three ways: its bound holds the exact value, its bound holds the reported
// sample, and its radius is small. Without the last check a uselessly wide bound would pass.
void expect_certified(const MomentOutput& out, const mpq_class& exact, int step) {
  const mpq_class margin(1, mpz_class(1) << 100);  // quadrature error is far below this
  EXPECT_LE(mpq_class(out.bound.lower), exact + margin) << step;
  EXPECT_GE(mpq_class(out.bound.upper), exact - margin) << step;
  EXPECT_LE(out.bound.lower, out.sample) << step;
  EXPECT_GE(out.bound.upper, out.sample) << step;
  EXPECT_LE(out.radius, 1e-5) << step;
}

TEST(MomentSource, BoundsContainTheExactOutput) {
  struct Case {
    const Harmonics* frame;
    bool modulated;
    int steps;
  };
  for (const Case& c : {Case{&kSine, false, 72}, Case{&kThree, true, 48}}) {
    Source src(*c.frame);
    Reference ref(*c.frame, src.state.plan.tables()->decimator);
    RenderWorkCounters tally;
    double largest = 0.0;
    for (int n = 0; n < c.steps; ++n) {
      const auto out = moment_source::render_step(src.state, c.modulated ? modulated(n) : steady(), tally);
      ASSERT_TRUE(out.has_value()) << n;
      // render_step must come first, because ref.step reads the history it leaves in the plan.
      expect_certified(*out, ref.step(src.state.plan.history()), n);
      largest = std::fmax(largest, std::fabs(out->sample));
    }
    EXPECT_GT(largest, 0.05);  // the cascade has settled onto the tone
    const std::size_t affine = 1 + counter_index("affine_admitted_intervals");
    EXPECT_EQ(tally.counters[0], static_cast<std::uint64_t>(c.steps));
    // A modulated source starts from a back-filled, constant history: only its first step is affine.
    EXPECT_EQ(tally.counters[affine], c.modulated ? 32u : 32u * static_cast<std::uint64_t>(c.steps));
  }
}

TEST(MomentSource, SteadyToneCountsOnTheCellRoute) {
  Source src(kSine);
  RenderWorkCounters tally;
  for (int n = 0; n < 3; ++n) ASSERT_TRUE(moment_source::render_step(src.state, steady(), tally).has_value());
  MomentStepResult r;
  // process_step puts its outcome into r, including the history of this step, which gives the test
  // access to the work counts of a single step.
  ASSERT_TRUE(MomentPrefilter::process_step(r, src.state, steady(), node_limits(), src.binding).has_value());
  EXPECT_EQ(r.work.affine_attempts, 1u);
  EXPECT_EQ(r.work.candidate_panels, 32u);
  EXPECT_EQ(r.work.stable_panels, 32u);
  EXPECT_EQ(r.work.affine_admitted_intervals, 32u);
  EXPECT_EQ(r.work.reader_affine_admitted_intervals, 32u);
  EXPECT_EQ(r.work.affine_harmonics, 0u);
  // Cells crossed by the phase over the step, on 32 samples.
  const auto& rec = r.history.records[9];
  // The table has 32 cells per cycle. At 3000 Hz the increment is 3000/48000 = 0.0625 cycle, or 2
  // cells, so two cell borders are crossed and the 32 slices split into 34 pieces.
  const double c0 = (rec.phase - std::floor(rec.phase)) * 32.0;
  const double c1 = c0 + rec.increment * 32.0;
  EXPECT_EQ(r.work.reader_cell_pieces, 32u + static_cast<std::uint32_t>(std::floor(c1) - std::floor(c0)));
}

// Compares every state that a step may advance, with the phase compared by bits. A new state
// member has to be added both here and in copy_of, or the tests for failed steps would not notice
// it changing.
void expect_same_state(const MomentSourceState& a, const MomentSourceState& b) {
  EXPECT_TRUE(a.plan.history() == b.plan.history());
  EXPECT_EQ(std::bit_cast<std::uint64_t>(a.plan.phase()), std::bit_cast<std::uint64_t>(b.plan.phase()));
  EXPECT_TRUE(a.plan.decimator().state() == b.plan.decimator().state());
  EXPECT_TRUE(a.points == b.points);
  EXPECT_TRUE(a.bounds == b.bounds);
  EXPECT_TRUE(a.decimator_bounds == b.decimator_bounds);
  EXPECT_TRUE(a.alignment == b.alignment);
}

// Builds a second state over the same tables, kernel and binding, then overwrites each running
// part with the source's. The phase 0.0 given to prepare is only a placeholder until the real one
// is written. The source must outlive the copy, since both use its binding.
MomentSourceState copy_of(const Source& s) {
  MomentSourceState c = MomentSourceState::prepare(kNodeRate, 0.0, s.state.plan.tables(), s.kernel, s.state.limits,
                                                   s.state.wavetable, s.state.alignment.has_value());
  MomentSourceAccess::history(c.plan) = s.state.plan.history();
  MomentSourceAccess::phase(c.plan) = s.state.plan.phase();
  MomentSourceAccess::decimator(c.plan) = s.state.plan.decimator().state();
  c.points = s.state.points;
  c.bounds = s.state.bounds;
  c.decimator_bounds = s.state.decimator_bounds;
  c.alignment = s.state.alignment;
  return c;
}

TEST(MomentSource, AFailedStepChangesNothing) {
  for (bool alignment : {false, true}) {
    Source src(kThree, alignment);
    RenderWorkCounters tally;
    for (int n = 0; n < 5; ++n) ASSERT_TRUE(moment_source::render_step(src.state, modulated(n), tally).has_value());
    const MomentSourceState before = copy_of(src);
    // Three panels cannot cover a step of 32 slices, so the work budget is bound to run out.
    src.state.limits.candidate_limit = 3;
    const RenderWorkCounters tally_before = tally;
    const auto failed = moment_source::render_step(src.state, modulated(5), tally);
    ASSERT_FALSE(failed.has_value());
    const auto* integration = std::get_if<MomentSourceError::Integration>(&failed.error().kind);
    ASSERT_NE(integration, nullptr);
    EXPECT_EQ(integration->error.failure, PhaseMixtureFailure::WorkBudgetExceeded);
    expect_same_state(src.state, before);
    // Work counters are not rolled back with the state: the failed step counts as a step, and the
    // panels it tried are added.
    EXPECT_EQ(tally.counters[0], tally_before.counters[0] + 1);
    EXPECT_EQ(tally.counters[1], tally_before.counters[1] + integration->error.work.candidate_panels);
    // The next step sees the same history as an untouched twin.
    src.state.limits = node_limits();
    // The limits are restored before the copy is made, because copy_of carries them over and the
    // twin has to run with the same budget.
    MomentSourceState twin = copy_of(src);
    const auto a = moment_source::render_step(src.state, modulated(5), tally);
    const auto b = moment_source::render_step(twin, modulated(5), tally);
    ASSERT_TRUE(a.has_value() && b.has_value());
    EXPECT_EQ(std::bit_cast<std::uint64_t>(a->sample), std::bit_cast<std::uint64_t>(b->sample));
    EXPECT_EQ(a->bound, b->bound);
  }
}

// A failure inside the return cascade comes after rings have moved (and, on
// the bound side, after the whole value cascade): the step still leaves every
// state as it was. A ring of huge values makes the stage reading it overflow.
TEST(MomentSource, AFailedCascadeStepChangesNothing) {
  struct Case {
    bool bounds;
    int ring;  // 0..3 a half-band stage, 4 the final ring
    PhaseReturnStage stage;
  };
  const Case cases[] = {{false, 0, PhaseReturnStage::Halfband1}, {false, 2, PhaseReturnStage::Halfband3},
                        {false, 3, PhaseReturnStage::Halfband4}, {false, 4, PhaseReturnStage::FinalReturn},
                        {true, 0, PhaseReturnStage::Halfband1},  {true, 1, PhaseReturnStage::Halfband2},
                        {true, 3, PhaseReturnStage::Halfband4},  {true, 4, PhaseReturnStage::FinalReturn}};
  for (const Case& c : cases) {
    for (bool alignment : {false, true}) {
      SCOPED_TRACE(testing::Message() << "bounds " << c.bounds << " ring " << c.ring << " alignment " << alignment);
      Source src(kThree, alignment);
      RenderWorkCounters tally;
      for (int n = 0; n < 5; ++n) ASSERT_TRUE(moment_source::render_step(src.state, modulated(n), tally).has_value());
      if (c.bounds) {
        // Both ends are finite, so the values are legal in the ring, but the sum of two of them,
        // 2e308, exceeds the binary64 range.
        const Interval huge{-1e308, 1e308};
        DecimatorBounds& d = src.state.decimator_bounds;
        if (c.ring < 4) {
          // Only the chosen stage is spoiled. The stages ahead of it complete and move their
          // rings, so their progress is what a failed step has to discard.
          d.stages[std::size_t(c.ring)].even.fill(huge);
        } else {
          d.final_ring.fill(huge);
        }
      } else {
        HalfbandDecimator& d = MomentSourceAccess::decimator(src.state.plan);
        if (c.ring < 4) {
          d.stages[std::size_t(c.ring)].even.fill(1e308);
        } else {
          d.final_ring.fill(1e308);
        }
      }
      // The copy is taken after the huge values are planted, because they belong to the state that
      // must survive.
      const MomentSourceState before = copy_of(src);
      const auto failed = moment_source::render_step(src.state, modulated(5), tally);
      ASSERT_FALSE(failed.has_value());
      if (c.bounds) {
        // A failure on the bound side arrives wrapped in Bounds, with the cascade failure nested
        // inside. On the value side it is a Return directly.
        const auto* e = std::get_if<MomentSourceError::Bounds>(&failed.error().kind);
        ASSERT_NE(e, nullptr);
        const auto* r = std::get_if<MomentBoundFailure::Return>(&e->failure.kind);
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->failure.stage, c.stage);
      } else {
        const auto* e = std::get_if<MomentSourceError::Return>(&failed.error().kind);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->failure.stage, c.stage);
      }
      expect_same_state(src.state, before);
    }
  }
}

TEST(MomentSource, LookupRateIsCheckedBeforeTheArithmetic) {
  // This binding is made for 16 times the node rate, half of what the source expects.
  Source wrong(kSine, false, 16.0 * 48000.0);
  Source right(kSine);
  RenderWorkCounters tally;
  const unsigned saved = _mm_getcsr();
  _mm_setcsr(saved | 0x8040);  // flush-to-zero and denormals-are-zero
  // Both faults are present in this call, and the rate mismatch is the one reported, which fixes
  // the order of the two checks.
  const auto a = moment_source::render_step(wrong.state, steady(), tally);
  const auto b = moment_source::render_step(right.state, steady(), tally);
  // The control register is restored before any expectation runs, so that a failing check cannot
  // leave the changed mode on for later tests.
  _mm_setcsr(saved);
  ASSERT_FALSE(a.has_value());
  const auto* mismatch = std::get_if<MomentSourceError::LookupRateMismatch>(&a.error().kind);
  ASSERT_NE(mismatch, nullptr);
  EXPECT_EQ(mismatch->expected, kLookupRate);
  EXPECT_EQ(mismatch->actual, 16.0 * 48000.0);
  ASSERT_FALSE(b.has_value());
  EXPECT_TRUE(std::holds_alternative<MomentSourceError::UnsupportedArithmetic>(b.error().kind));
  EXPECT_EQ(tally.counters[0], 2u);
  // Both refused calls count as steps, yet no other counter moves, so the refusals come before any
  // integration work.
  for (std::size_t i = 1; i < RenderWorkCounters::kCounterCount; ++i) EXPECT_EQ(tally.counters[i], 0u);
  EXPECT_EQ(right.state.plan.history().initialised, 0u);
}

TEST(MomentSource, ResetPhaseSilencesEveryState) {
  Source src(kSine, true);
  RenderWorkCounters tally;
  for (int n = 0; n < 4; ++n) ASSERT_TRUE(moment_source::render_step(src.state, steady(), tally).has_value());
  src.state.reset_phase(1.25);
  // Only the fractional part is kept, so 1.25 becomes 0.25. A NaN, tried at the end, becomes 0.
  EXPECT_EQ(src.state.plan.phase(), 0.25);
  EXPECT_EQ(src.state.plan.history(), ControlHistory{});
  EXPECT_TRUE(src.state.points == PointHistory{});
  EXPECT_TRUE(src.state.bounds == BoundHistory{});
  EXPECT_TRUE(src.state.decimator_bounds == DecimatorBounds{});
  EXPECT_TRUE(src.state.plan.decimator().state() == HalfbandDecimator{});
  // The alignment stage stays in place and only its contents are cleared. Dropping it would change
  // the delay of the source.
  ASSERT_TRUE(src.state.alignment.has_value());
  EXPECT_TRUE(*src.state.alignment == DenseAlignmentHistory{});
  src.state.reset_phase(NAN);
  EXPECT_EQ(src.state.plan.phase(), 0.0);
}

TEST(MomentSource, AlignmentDelaysTheDenseStream) {
  // With alignment the first step's cascade input starts with 28 held zeros,
  // so its output is the unaligned source's output for a stream that starts later.
  Source plain(kSine), aligned(kSine, true);
  RenderWorkCounters tally;
  const auto a = moment_source::render_step(plain.state, steady(), tally);
  const auto b = moment_source::render_step(aligned.state, steady(), tally);
  ASSERT_TRUE(a.has_value() && b.has_value());
  ASSERT_TRUE(aligned.state.alignment.has_value());
  // The held samples are the first step's dense samples 4..31.
  MomentStepResult r;
  Source again(kSine, true);
  // A fresh source repeats the first step through process_step, whose result carries the alignment
  // history that render_step then commits.
  ASSERT_TRUE(MomentPrefilter::process_step(r, again.state, steady(), node_limits(), again.binding).has_value());
  EXPECT_TRUE(*r.alignment == *aligned.state.alignment);
  for (double s : aligned.state.alignment->samples) EXPECT_TRUE(std::isfinite(s));
  // Held entry 27 is dense sample 31, well after the prefilter has filled its eight rows, so it
  // cannot still be zero.
  EXPECT_NE(aligned.state.alignment->samples[27], 0.0);
}

TEST(MomentSource, HostileControlsGiveCertifiedSamplesOrErrors) {
  // Small budgets keep the wild steps short; at the node's limits one such
  // step may spend up to its full budget.
  MixtureLimits limits = node_limits();
  limits.candidate_limit = 256;
  limits.component_limit = 1024;
  Source src(kThree, true, kLookupRate, limits);
  RenderWorkCounters tally;
  std::mt19937_64 rng(5);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  const double specials[] = {NAN, INFINITY, -INFINITY, 1e300, -1e-310, 0.0};
  for (int n = 0; n < 48; ++n) {
    PhaseControl c{u(rng) * 4.0, static_cast<float>(u(rng) * 30000.0), static_cast<float>(u(rng) * 2.0),
                   static_cast<float>(u(rng) * 1.5)};
    // n is a multiple of 3 here, so n % 6 is 0 or 3 and the phase modulation takes only NaN and
    // 1e300 from the list. The three lines below divide first and so step through the list in
    // order.
    if (n % 3 == 0) c.phase_modulation = specials[n % 6];
    if (n % 4 == 1) c.frequency = static_cast<float>(specials[(n / 4) % 6]);
    if (n % 5 == 2) c.amplitude = static_cast<float>(specials[(n / 5) % 6]);
    if (n % 7 == 3) c.position = static_cast<float>(specials[(n / 7) % 6]);
    // A copy is needed before every step, as it is not known beforehand which controls will be
    // refused.
    const MomentSourceState before = copy_of(src);
    const auto out = moment_source::render_step(src.state, c, tally);
    if (out) {
      EXPECT_TRUE(std::isfinite(out->sample)) << n;
      EXPECT_LE(out->bound.lower, out->sample) << n;
      EXPECT_GE(out->bound.upper, out->sample) << n;
    } else {
      expect_same_state(src.state, before);
    }
  }
}

TEST(MomentSource, StepsAllocateNothing) {
  for (bool mod : {false, true}) {
    Source src(mod ? kThree : kSine, true);
    RenderWorkCounters tally;
    // One step runs before the counter exists, so only the steps after it have to be free of
    // allocation.
    ASSERT_TRUE(moment_source::render_step(src.state, mod ? modulated(0) : steady(), tally).has_value());
    test_support::AllocationCounter counter;
    for (int n = 1; n <= 256; ++n) {
      const auto out = moment_source::render_step(src.state, mod ? modulated(n) : steady(), tally);
      EXPECT_TRUE(out.has_value()) << n;
    }
    EXPECT_EQ(counter.count(), 0u) << mod;
  }
}


TEST(MomentSource, VectorPathsGiveTheSameBits) {
  if (!base::cpu_features().avx2) GTEST_SKIP() << "no AVX2";
  for (bool mod : {false, true}) {
    MixtureLimits vector_limits = node_limits();
    // Two switches select the vector code: this one for the integration and avx2 in the kernel for
    // the prefilter. The kernels are replaced below so that each source has both switches set the
    // same way, whatever prepare() chose for this processor.
    vector_limits.use_avx2 = true;
    Source scalar(mod ? kThree : kSine), vector(mod ? kThree : kSine, false, kLookupRate, vector_limits);
    auto plain_kernel = std::make_shared<PrefilterKernel>(PrefilterKernel::prepare());
    plain_kernel->avx2 = false;
    scalar.state.kernel = plain_kernel;
    auto wide_kernel = std::make_shared<PrefilterKernel>(PrefilterKernel::prepare());
    wide_kernel->avx2 = true;
    vector.state.kernel = wide_kernel;
    RenderWorkCounters tally;
    for (int n = 0; n < 24; ++n) {
      const PhaseControl c = mod ? modulated(n) : steady();
      const auto a = moment_source::render_step(scalar.state, c, tally);
      const auto b = moment_source::render_step(vector.state, c, tally);
      ASSERT_TRUE(a.has_value() && b.has_value()) << n;
      EXPECT_EQ(std::bit_cast<std::uint64_t>(a->sample), std::bit_cast<std::uint64_t>(b->sample)) << mod << " " << n;
      // The bounds have to match as well as the samples, so the vector code must also keep the
      // rounding of the interval arithmetic.
      EXPECT_EQ(a->bound, b->bound) << mod << " " << n;
    }
  }
}


// Sources over templates made by the patch wavetable preparation from binary32 frames.
std::vector<float> cycle_of(const Harmonics& harmonics, std::size_t length) {
  std::vector<float> out(length);
  for (std::size_t n = 0; n < length; ++n) {
    double v = 0.0;
    for (std::size_t i = 0; i < harmonics.size(); ++i) {
      const double angle = 2.0 * std::numbers::pi * static_cast<double>((i + 1) * n) / static_cast<double>(length);
      // A coefficient pair is one half of a conjugate pair, hence the factor 2. For the saw's
      // first harmonic, {0, -0.5/pi}, this gives sin(angle)/pi.
      v += 2.0 * (harmonics[i].first * std::cos(angle) - harmonics[i].second * std::sin(angle));
    }
    out[n] = static_cast<float>(v);
  }
  return out;
}

// A saw of 64 harmonics, 1 / (pi h) each.
Harmonics saw64() {
  Harmonics h;
  for (int k = 1; k <= 64; ++k) h.push_back({0.0, -0.5 / (std::numbers::pi * k)});
  return h;
}

// Reads back the coefficients the template really holds. The reference has to use these and not
// the ideal harmonics, because the frames were rounded to binary32 before preparation.
Harmonics level_harmonics(const WavetableTemplate& t, std::size_t level, std::size_t frame) {
  Harmonics out;
  for (const auto& c : t.level(level).frames[frame].harmonics.coefficients) out.push_back({c.re, c.im});
  return out;
}

// Like Source, but over a template prepared from sampled frames. The same order holds: wavetable,
// binding and kernel must exist before state, which is given the address of binding.
struct PreparedSource {
  std::shared_ptr<const WavetableTemplate> wavetable;
  WavetableRateBinding binding;
  std::shared_ptr<const PrefilterKernel> kernel = std::make_shared<const PrefilterKernel>(PrefilterKernel::prepare());
  MomentSourceState state;
  explicit PreparedSource(const std::vector<std::vector<float>>& frames)
      : wavetable(*wavetable_preparation::prepare_template(frames)),
        binding(*WavetableRateBinding::bind(*WavetableGeometryRequest::make(wavetable, kLookupRate), std::nullopt)),
        state(MomentSourceState::prepare(kNodeRate, 0.2, *ReconstructionTablesRef::build(nullptr, base::CpuFeatures{}),
                                         kernel, node_limits(), &binding, false)) {}
};

// A source over `wavetable` on the scalar path or, with `avx2`, on every
// vector path this processor has.
struct PathSource {
  // Three things depend on the path: the CPU features given to the reconstruction tables, the
  // kernel's flag and the limits' flag. All three follow the one avx2 argument, so a source never
  // mixes paths.
  WavetableRateBinding binding;
  MomentSourceState state;
  PathSource(std::shared_ptr<const WavetableTemplate> wavetable, bool avx2)
      : binding(*WavetableRateBinding::bind(*WavetableGeometryRequest::make(std::move(wavetable), kLookupRate),
                                            std::nullopt)),
        state(MomentSourceState::prepare(
            kNodeRate, 0.2, *ReconstructionTablesRef::build(nullptr, avx2 ? base::cpu_features() : base::CpuFeatures{}),
            kernel_for(avx2), limits_for(avx2), &binding, false)) {}
  static std::shared_ptr<const PrefilterKernel> kernel_for(bool avx2) {
    auto kernel = std::make_shared<PrefilterKernel>(PrefilterKernel::prepare());
    // The flag is set explicitly, since prepare() may pick a value of its own. The caller must not
    // ask for avx2 on a processor without it.
    kernel->avx2 = avx2;
    return kernel;
  }
  static MixtureLimits limits_for(bool avx2) {
    MixtureLimits limits = node_limits();
    limits.use_avx2 = avx2;
    return limits;
  }
};

TEST(PreparedWavetableSource, SteadySawStaysOnTheCellRouteAroundTheExactOutput) {
  // 130 samples put half the cycle length at 65, just above the highest harmonic, 64, so every
  // harmonic is represented without aliasing.
  PreparedSource src({cycle_of(saw64(), 130)});
  ASSERT_EQ(src.wavetable->level(0).length, 512u);
  // At 440 Hz the pitch lies below the crossfade into level 1, so level 0 alone describes the
  // signal.
  const Harmonics level0 = level_harmonics(*src.wavetable, 0, 0);
  Reference ref(level0, src.state.plan.tables()->decimator);
  const PhaseControl saw{0.0, 440.0f, 0.8f, 0.0f};
  RenderWorkCounters tally;
  const std::size_t attempts = 1 + counter_index("affine_attempts");
  const std::size_t panels = 1 + counter_index("candidate_panels");
  double largest = 0.0;
  for (int n = 0; n < 52; ++n) {  // the cascade's delay is some 46 steps
    const RenderWorkCounters before = tally;
    const auto out = moment_source::render_step(src.state, saw, tally);
    ASSERT_TRUE(out.has_value()) << n;
    expect_certified(*out, ref.step(src.state.plan.history()), n);
    // The differences are taken per step. One attempt and 32 panels mean that the affine route was
    // accepted and no slice had to be divided further.
    EXPECT_EQ(tally.counters[attempts] - before.counters[attempts], 1u) << n;
    EXPECT_EQ(tally.counters[panels] - before.counters[panels], 32u) << n;
    largest = std::fmax(largest, std::fabs(out->sample));
  }
  EXPECT_GT(largest, 0.1);
}

TEST(PreparedWavetableSource, ModulatedThreeHarmonicsAroundTheExactOutput) {
  // Eight samples are enough for three harmonics, since the third stays below half the length, 4.
  PreparedSource src({cycle_of(kThree, 8)});
  ASSERT_EQ(src.wavetable->level(0).frames[0].harmonics.count(), 3u);
  const Harmonics level0 = level_harmonics(*src.wavetable, 0, 0);
  Reference ref(level0, src.state.plan.tables()->decimator);
  RenderWorkCounters tally;
  for (int n = 0; n < 40; ++n) {
    const auto out = moment_source::render_step(src.state, modulated(n), tally);
    ASSERT_TRUE(out.has_value()) << n;
    expect_certified(*out, ref.step(src.state.plan.history()), n);
  }
}

TEST(PreparedWavetableSource, PositionSweepsAndBandCrossingsSucceedInsideTheirBounds) {
  // The frames differ in length and in harmonic content, so a position sweep blends templates of
  // quite different bandwidth.
  const std::vector<std::vector<float>> frames{cycle_of(saw64(), 130), cycle_of(kThree, 8), cycle_of(kSine, 16)};
  struct Case {
    float frequency_from, frequency_to, position_from, position_to;
  };
  // The saw's level 0 (512 samples) crossfades into level 1 from 675 Hz to 1350 Hz.
  for (const Case c : {Case{440.0f, 440.0f, 0.0f, 1.0f}, Case{500.0f, 1600.0f, 0.0f, 0.0f},
                       Case{1500.0f, 600.0f, 0.3f, 0.7f}}) {
    PreparedSource src(frames);
    RenderWorkCounters tally;
    double largest = 0.0;
    for (int n = 0; n < 96; ++n) {
      const float t = static_cast<float>(n) / 95.0f;
      // The first case moves only the position, the second only the frequency, upwards through the
      // crossfade, and the third moves both, with the frequency falling. No exact reference is
      // computed here, so only the sample, its bound and the radius are checked.
      const PhaseControl control{0.0, c.frequency_from + (c.frequency_to - c.frequency_from) * t, 0.8f,
                                 c.position_from + (c.position_to - c.position_from) * t};
      const auto out = moment_source::render_step(src.state, control, tally);
      ASSERT_TRUE(out.has_value()) << n;
      EXPECT_LE(out->bound.lower, out->sample) << n;
      EXPECT_GE(out->bound.upper, out->sample) << n;
      EXPECT_LE(out->radius, 1e-5) << n;
      largest = std::fmax(largest, std::fabs(out->sample));
    }
    EXPECT_GT(largest, 0.05);
  }
}

TEST(PreparedWavetableSource, SteadySawSpectrumFollowsTheChainGain) {
  PreparedSource src({cycle_of(saw64(), 130)});
  const PhaseControl saw{0.0, 440.0f, 0.8f, 0.0f};
  RenderWorkCounters tally;
  // These steps take the output past the start-up of the cascade, so the analysed block holds only
  // the settled tone.
  for (int n = 0; n < 64; ++n) ASSERT_TRUE(moment_source::render_step(src.state, saw, tally).has_value());
  constexpr std::size_t kLength = 1 << 14;
  std::vector<double> window(kLength);
  double window_sum = 0.0;
  for (std::size_t n = 0; n < kLength; ++n) {
    const double r = 2.0 * static_cast<double>(n) / (kLength - 1) - 1.0;
    // This is a Kaiser window with parameter 14. Its very low side lobes keep the strong harmonics
    // from hiding a -100 dB residue.
    window[n] = std::cyl_bessel_i(0.0, 14.0 * std::sqrt(1.0 - r * r)) / std::cyl_bessel_i(0.0, 14.0);
    window_sum += window[n];
  }
  std::vector<std::complex<double>> x(kLength);
  for (std::size_t n = 0; n < kLength; ++n) {
    const auto out = moment_source::render_step(src.state, saw, tally);
    ASSERT_TRUE(out.has_value()) << n;
    x[n] = out->sample * window[n];
  }
  const double frequency = 440.0, rate = 48000.0;
  auto amplitude_at = [&](double f) {
    std::complex<double> acc{};
    // The sum is evaluated at the exact frequency because harmonics do not fall on FFT bins: 440
    // Hz is bin 150.19 of this block. Dividing by the window sum and doubling returns the
    // amplitude of a real tone.
    for (std::size_t n = 0; n < kLength; ++n) acc += x[n] * std::polar(1.0, -2.0 * std::numbers::pi * f * n / rate);
    return 2.0 * std::abs(acc) / window_sum;
  };
  const Harmonics coefficients = level_harmonics(*src.wavetable, 0, 0);
  const double fundamental = amplitude_at(frequency);
  // The limit is 14400 Hz, so harmonics 1 to 32 are measured.
  for (std::size_t h = 1; h * frequency < 0.3 * rate; ++h) {
    const double f = static_cast<double>(h) * frequency;
    const double x_rel = f / (32.0 * rate);
    // The prefilter's gain is the eighth power of this sinc, taken relative to the dense rate. At
    // harmonic 32, 14080 Hz, it is about -0.01 dB, ten times the tolerance below, so it cannot be
    // left out of the expected value.
    const double sinc = std::sin(std::numbers::pi * x_rel) / (std::numbers::pi * x_rel);
    const double expected =
        0.8 * 2.0 * std::hypot(coefficients[h - 1].first, coefficients[h - 1].second) * std::pow(sinc, 8);
    const double measured = h == 1 ? fundamental : amplitude_at(f);
    EXPECT_NEAR(20.0 * std::log10(measured / expected), 0.0, 0.001) << "harmonic " << h;
  }
  // Off the harmonics (their main lobes are some 5 bins wide), nothing above -100 dB.
  synth_test::fft(x);
  const double bin = rate / kLength;
  double worst = 0.0;
  for (std::size_t k = 1; k < kLength / 2; ++k) {
    const double f = static_cast<double>(k) * bin;
    const double nearest = std::round(f / frequency) * frequency;
    // One bin is about 2.93 Hz, so some 23 Hz on each side of a harmonic is skipped. Low bins
    // round to a multiple of zero, which excludes the region around DC too.
    if (std::fabs(f - nearest) < 8.0 * bin) continue;
    worst = std::fmax(worst, 2.0 * std::abs(x[k]) / window_sum);
  }
  // The level is recorded before the check, so the report has the number even when the check
  // fails.
  RecordProperty("worst_off_harmonic_db", std::to_string(20.0 * std::log10(worst / fundamental)));
  EXPECT_LT(20.0 * std::log10(worst / fundamental), -100.0);
}

// The batched cell reading of a prepared template, on both paths.
TEST(PreparedWavetableSource, StepsAllocateNothingOnEitherPath) {
  const auto saw = std::shared_ptr<const WavetableTemplate>(
      *wavetable_preparation::prepare_template(std::vector<std::vector<float>>{cycle_of(saw64(), 130)}));
  // Without AVX2 both entries are false, and the scalar path simply runs twice.
  for (bool avx2 : {false, base::cpu_features().avx2}) {
    PathSource src(saw, avx2);
    MomentSourceState& state = src.state;
    RenderWorkCounters tally;
    ASSERT_TRUE(moment_source::render_step(state, steady(440.0f), tally).has_value());
    const std::size_t pieces = 1 + counter_index("reader_cell_pieces");
    const std::uint64_t before = tally.counters[pieces];
    test_support::AllocationCounter counter;
    for (int n = 1; n <= 64; ++n) {
      EXPECT_TRUE(moment_source::render_step(state, steady(440.0f), tally).has_value()) << n;
    }
    EXPECT_EQ(counter.count(), 0u) << avx2;
    // 64 steps of 32 slices give 2048 pieces when no cell border is crossed. At 440 Hz the phase
    // passes about 4.7 of the 512 cells in each step, so the count must be higher.
    EXPECT_GT(tally.counters[pieces], before + 64 * 32) << avx2;  // the steps read cells
  }
}

TEST(PreparedWavetableSource, ModulatedSawCountsItsWork) {
  PreparedSource src({cycle_of(saw64(), 130)});
  RenderWorkCounters tally;
  int failures = 0;
  for (int n = 0; n < 64; ++n) {
    const PhaseControl c{0.6 * std::sin(0.05 * n), 2500.0f, 0.7f, 0.0f};
    const auto out = moment_source::render_step(src.state, c, tally);
    // Failures are counted and not asserted at once, so the whole run completes and its work
    // counters are recorded before the final check.
    if (!out) {
      ++failures;
      continue;
    }
    EXPECT_LE(out->bound.lower, out->sample) << n;
    EXPECT_GE(out->bound.upper, out->sample) << n;
  }
  const auto& names = PhaseMixtureWork::counter_names();
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (tally.counters[i + 1] != 0) RecordProperty(std::string(names[i]), std::to_string(tally.counters[i + 1]));
  }
  RecordProperty("failures", failures);
  EXPECT_EQ(failures, 0);
}


// Long runs, scalar and AVX2, reduced to one hash each over every output's
// sample, bound, hull and radius bits, every failure's text and every work
// counter after every step. Both paths must give the recorded hash, so a
// change meant only for speed that moves one bit anywhere fails here.
struct Fnv {
  std::uint64_t h = 0xcbf29ce484222325ull;
  void add(std::uint64_t v) {
    // Bytes are taken by shifting, lowest first, so the hash does not depend on the byte order of
    // the machine. It does depend on the order of the values added.
    for (int b = 0; b < 8; ++b) {
      h ^= (v >> (8 * b)) & 0xffu;
      h *= 0x100000001b3ull;
    }
  }
  // Hashing the bits tells -0.0 from 0.0 and one NaN from another, which comparing the doubles
  // would not.
  void add(double v) { add(std::bit_cast<std::uint64_t>(v)); }
  void add(Interval v) {
    add(v.lower);
    add(v.upper);
  }
};

// The same template without prepared cell tables (the general evaluator).
std::shared_ptr<const WavetableTemplate> without_cell_tables(const WavetableTemplate& t) {
  // The levels are copied first, so removing the readers leaves the given template as it was.
  std::vector<WavetableLevel> levels = t.levels();
  for (WavetableLevel& level : levels) {
    for (WavetableFrame& frame : level.frames) frame.reader.reset();
  }
  return *WavetableTemplate::build(std::move(levels), t.bounds());
}

enum class Drive { Steady3000, Modulated, Steady440, Sweep };

// The sweep is scaled by this count and every recorded hash covers this many steps, so changing it
// invalidates all the expected values.
constexpr int kHashedSteps = 160;

PhaseControl drive_control(Drive drive, int n) {
  switch (drive) {
    case Drive::Steady3000:
      return steady();
    case Drive::Modulated:
      return modulated(n);
    case Drive::Steady440:
      return steady(440.0f);
    case Drive::Sweep:
      break;
  }
  const float t = static_cast<float>(n) / static_cast<float>(kHashedSteps - 1);
  // The sweep runs from 500 Hz at position 0.3 to 1600 Hz at position 0.7, reached at the last
  // step, where t = 1.
  return {0.0, 500.0f + 1100.0f * t, 0.8f, 0.3f + 0.4f * t};
}

std::uint64_t run_hash(std::shared_ptr<const WavetableTemplate> wavetable, Drive drive, bool avx2) {
  PathSource src(std::move(wavetable), avx2);
  MomentSourceState& state = src.state;
  RenderWorkCounters tally;
  Fnv fnv;
  for (int n = 0; n < kHashedSteps; ++n) {
    const auto out = moment_source::render_step(state, drive_control(drive, n), tally);
    if (out) {
      fnv.add(out->sample);
      fnv.add(out->bound);
      fnv.add(out->hull);
      fnv.add(out->radius);
    } else {
      // Error texts enter the hash, so rewording a message changes the value of any run that fails
      // somewhere. Going through unsigned char avoids sign extension of bytes above 127.
      for (char ch : display_text(out.error())) fnv.add(static_cast<std::uint64_t>(static_cast<unsigned char>(ch)));
    }
    // The tallies are cumulative and are added after every step, so work that moves from one step
    // to another changes the hash even if the totals stay equal. Adding, removing or reordering
    // counters changes it too.
    for (std::uint64_t c : tally.counters) fnv.add(c);
    fnv.add(static_cast<std::uint64_t>(tally.overflow));
  }
  return fnv.h;
}

TEST(MomentSource, LongRunsMatchTheirRecordedBitsOnBothPaths) {
  const auto fixture = [](const Harmonics& h) { return synth_test::WavetableFixture::build({32, 1, {h}}).wavetable; };
  const auto saw = std::shared_ptr<const WavetableTemplate>(
      *wavetable_preparation::prepare_template(std::vector<std::vector<float>>{cycle_of(saw64(), 130)}));
  struct Case {
    const char* name;
    std::shared_ptr<const WavetableTemplate> wavetable;
    Drive drive;
    std::uint64_t expected;
  };
  // The same saw with and without cell tables has two different hashes: the two evaluators need
  // not agree in their bits, but each must reproduce its own. A change that is meant to alter
  // results needs new values here.
  const std::vector<Case> cases{
      {"fixture sine, steady", fixture(kSine), Drive::Steady3000, 0x482c9432b7c1f8cbull},
      {"fixture three harmonics, modulated", fixture(kThree), Drive::Modulated, 0x39e9af7d19382cc7ull},
      {"prepared saw, steady", saw, Drive::Steady440, 0xb8364edaba700fc1ull},
      {"prepared saw, modulated", saw, Drive::Modulated, 0x9e05b77d5daebbfaull},
      {"prepared saw without cell tables, steady", without_cell_tables(*saw), Drive::Steady440, 0x65f9754a7733e9c7ull},
      {"three prepared frames, position and band sweep",
       *wavetable_preparation::prepare_template(
           std::vector<std::vector<float>>{cycle_of(saw64(), 130), cycle_of(kThree, 8), cycle_of(kSine, 16)}),
       Drive::Sweep, 0x7f95ccb660689811ull},
  };
  const bool avx2 = base::cpu_features().avx2;
  for (const Case& c : cases) {
    const std::uint64_t scalar = run_hash(c.wavetable, c.drive, false);
    EXPECT_EQ(scalar, c.expected) << c.name << " (scalar)";
    if (avx2) {
      // The vector run is compared with the recorded value and not with the scalar run, so the
      // output shows which of the two paths has moved.
      EXPECT_EQ(run_hash(c.wavetable, c.drive, true), c.expected) << c.name << " (AVX2)";
    }
  }
}

}  // namespace
}  // namespace synth
