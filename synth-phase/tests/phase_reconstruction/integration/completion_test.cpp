/*
 * Checks the integration of a wavetable read, times amplitude, over the 32 slices of a step, which
 * yields eight moments with error bounds. Step turns four polynomials into both the controls and
 * the matching trajectory, and Runner keeps the work tally and workspace that successive slices
 * share. One group of tests drives limits and counters to their ends and checks the error, its
 * panel and its tally. Another compares the enclosures with a high-precision quadrature that takes
 * its own route through the read classification. The rest cover splitting, silence, allocation and
 * extreme input.
 */
#include "synth/phase_reconstruction/integration/mixture/completion.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "../../support/reference_moments.hpp"
#include "phase_reconstruction/integration/mixture_table.hpp"
#include "synth_test/sample_rate.hpp"
#include "synth_test/wavetable_fixture.hpp"
#include "test_support/alloc_counter.hpp"

namespace synth {
namespace {

using dsp::Interval;
using synth_test::Harmonics;
using synth_test::Mp;

using synth_test::kSine;
using synth_test::kThree;
const Harmonics kTwo{{0.0, 0.25}, {0.2, 0.0}};
using synth_test::kAccuracy;
using synth_test::kRate;

// Step controls as polynomials in the centred step time x, with the matching
// 20-node trajectory (node row r at x = r - 9.5).
struct Step {
  std::array<std::vector<double>, 4> polys;  // phase (cycles), amplitude, frequency, position
  std::array<std::array<Interval, 20>, 4> coefficients{};
  std::array<ChannelProducts, 4> products{};
  // The controls hold the addresses of this member and of the arrays above, so a Step has to stay
  // where it was constructed; a copy's controls would still point at the first object.
  SharedRowsSlot rows_slot;
  IntegrationControls controls;
  ControlTrajectory trajectory{};

  explicit Step(std::array<std::vector<double>, 4> p) : polys(std::move(p)) {
    for (std::size_t s = 0; s < 4; ++s) {
      for (std::size_t k = 0; k < polys[s].size(); ++k) coefficients[s][k] = Interval::point(polys[s][k]);
      // The degree is size - 1, so each polynomial needs at least one coefficient; an empty one
      // would wrap round to a huge degree.
      controls.channels[s] = {coefficients[s].data(), &products[s], polys[s].size() - 1};
      controls.tolerances[s] = {-1e-13, 1e-13};
    }
    controls.rows_slot = &rows_slot;
    for (std::size_t r = 0; r < 20; ++r) {
      const double x = static_cast<double>(r) - 9.5;
      // A node lists position before frequency, while the channels have frequency in slot 2 and
      // position in slot 3; hence value(3) comes ahead of value(2).
      trajectory.nodes[r] = {value(0, x), 0.0, value(1, x), value(3, x), value(2, x)};
    }
  }
  double value(std::size_t s, double x) const {
    double v = 0.0;
    // Horner's rule from the highest coefficient down. The test k-- > 0 lets the unsigned index
    // reach 0 without wrapping.
    for (std::size_t k = polys[s].size(); k-- > 0;) v = v * x + polys[s][k];
    return v;
  }
};

using integration_test::Table;

// Generous defaults under which ordinary slices succeed; tests lower one or two fields to provoke
// a particular failure.
MixtureLimits limits() {
  MixtureLimits l;
  l.accuracy = kAccuracy;
  l.boundary_share = 0.25;
  l.candidate_limit = 100000;
  l.component_limit = 100000;
  l.boundary_panel_limit = 64;
  l.depth_limit = 255;  // capped inside
  return l;
}

// Holds references to the table and step, and the context points into both, so they must outlive
// the Runner. The work tally carries over from slice to slice, and tests may preset its counters
// before the first call.
struct Runner {
  const Table& table;
  Step& step;
  CompletionContext context;
  MixtureWorkspace workspace;
  PhaseMixtureWork work{};
  Runner(const Table& t, Step& s, MixtureLimits l = limits()) : table(t), step(s) {
    context = {&t.binding, &s.controls, l};
    // The workspace must be started before the first slice; it is given the phase at the step's
    // centre, x = 0.
    workspace.begin_step(true, Interval::point(s.value(0, 0.0)));
  }
  auto slice(std::uint64_t i) {
    return completion::integrate_slice(context, step.trajectory, i, work, workspace);
  }
};

// Evaluates a weight that is linear in position or frequency, using the middle of its offset and
// slope intervals. A missing weight counts as a factor of 1.
double weight_value(const AffineWeight& w, double position, double frequency) {
  if (w.tag == kWeightMissing) return 1.0;
  const double x = w.tag == kWeightPosition ? position : frequency;
  return 0.5 * (w.offset.lower + w.offset.upper) + 0.5 * (w.slope.lower + w.slope.upper) * x;
}

using synth_test::polynomial;

// Moments of slice a: amplitude x read, the read's mixture taken from the
// classification at each quadrature point; the slice is cut where the
// position or the frequency crosses a frame or band edge.
std::array<Mp, 8> completion_reference(const Table& t, const Step& s, std::uint64_t slice) {
  const synth_test::Quadrature& rule = synth_test::gauss_legendre_24();
  std::vector<double> cuts{0.0, 1.0};
  auto add_crossings = [&](std::size_t channel, double threshold) {
    const auto& p = s.polys[channel];
    // Only straight lines are solved for a crossing, and a constant never crosses. A position or
    // frequency of higher degree would get no cuts, and the quadrature would then run across a
    // kink, so reference cases must keep these two channels at degree 1 or less.
    if (p.size() != 2 || p[1] == 0.0) return;
    const double x = (threshold - p[0]) / p[1];
    // Maps step time to the slice's own 0 to 1 range: x = -0.5 is the start of slice 0 and x = 0.5
    // the end of slice 31. For x = 0.0125 in slice 16 this gives 0.5125 * 32 - 16 = 0.4.
    const double y = (x + 0.5) * 32.0 - static_cast<double>(slice);
    if (y > 0.0 && y < 1.0) cuts.push_back(y);
  };
  const double frames = static_cast<double>(t.fx.wavetable->frame_count() - 1);
  // Only inner frame edges are added; with three frames, frames is 2 and the one edge is at
  // position 0.5.
  for (double f = 1.0; f < frames; f += 1.0) add_crossings(3, f / frames);
  // The level mixture may change form at both ends of a band, so both become cuts.
  for (const LevelBand& band : t.binding.bands) {
    add_crossings(2, band.low);
    add_crossings(2, band.low + band.width);
  }
  // The cuts were added in order of discovery; the loop below needs them ascending so that
  // neighbours bound a segment.
  std::sort(cuts.begin(), cuts.end());
  std::array<Mp, 8> out;
  Mp half, mid, y, x, a, p, w, sum, f;
  for (std::size_t segment = 0; segment + 1 < cuts.size(); ++segment) {
    const double b = cuts[segment], c = cuts[segment + 1];
    mpfr_set_d(half.v, 0.5 * (c - b), MPFR_RNDN);
    mpfr_set_d(mid.v, 0.5 * (c + b), MPFR_RNDN);
    for (std::size_t n = 0; n < rule.nodes.size(); ++n) {
      synth_test::slice_point(y.v, x.v, rule.nodes[n], half, mid, slice);
      const double xd = mpfr_get_d(x.v, MPFR_RNDN);
      const double position = s.value(3, xd), frequency = s.value(2, xd);
      // Position and frequency are given both as point intervals and as known values, so the
      // components and weights are those of this single point.
      const auto g = classify::classify_read(t.binding, Interval::point(position), Interval::point(frequency),
                                             Interval::point(frequency), {true, position}, {true, frequency});
      EXPECT_TRUE(g.has_value());
      // EXPECT_TRUE does not stop the function, so it returns here rather than dereference an
      // empty result.
      if (!g) return out;
      polynomial(a.v, s.polys[1], x.v);
      polynomial(p.v, s.polys[0], x.v);
      mpfr_set_zero(sum.v, 1);
      for (std::size_t i = 0; i < g->count; ++i) {
        const MixtureComponent& m = g->components[i];
        synth_test::waveform(w.v, t.fx.harmonics[m.level][m.frame], p.v);
        mpfr_mul_d(w.v, w.v,
                   weight_value(m.frame_weight, position, frequency) * weight_value(m.level_weight, position, frequency),
                   MPFR_RNDN);
        mpfr_add(sum.v, sum.v, w.v, MPFR_RNDN);
      }
      // The term is amplitude times mixture, then the rule's weight, then the half width that
      // scales the rule to this segment.
      mpfr_mul(f.v, a.v, sum.v, MPFR_RNDN);
      mpfr_mul(f.v, f.v, rule.weights[n].v, MPFR_RNDN);
      mpfr_mul(f.v, f.v, half.v, MPFR_RNDN);
      // Spreads the sample over the eight moments according to y, the place within the whole slice
      // and not within the segment.
      synth_test::add_bernstein7(out, f.v, y.v);
    }
  }
  return out;
}

TEST(MixtureCompletion, UnusableLimitsFailAtOnce) {
  const Table t({kSine, kThree});
  Step s({{{0.3, 0.05}, {0.8}, {440.0}, {0.3}}});
  struct Case {
    double share;
    std::uint32_t boundary_limit;
  };
  // A boundary share must lie strictly between 0 and 1, so both ends and NaN are refused, as is a
  // boundary limit of zero.
  for (const Case c : {Case{0.0, 64}, Case{1.0, 64}, Case{0.25, 0}, Case{std::nan(""), 64}}) {
    MixtureLimits l = limits();
    l.boundary_share = c.share;
    l.boundary_panel_limit = c.boundary_limit;
    Runner r(t, s, l);
    const auto out = r.slice(3);
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().failure, PhaseMixtureFailure::AccuracyNotMet);
    EXPECT_EQ(out.error().begin, 0.0);
    EXPECT_EQ(out.error().end, 1.0);
    EXPECT_EQ(out.error().interval_index, 3u);
    // The refusal comes before any panel is counted, so the tally is still blank.
    EXPECT_EQ(r.work, PhaseMixtureWork{});
  }
}

TEST(MixtureCompletion, CandidateLimitCountsTheStepsTotal) {
  const Table t({kSine, kThree});
  Step s({{{0.3, 0.05}, {0.8}, {440.0}, {0.3}}});
  MixtureLimits l = limits();
  l.candidate_limit = 5;
  Runner r(t, s, l);
  // Five panels are already used of a limit of five, so the first panel of this slice is refused
  // and the counter stays at 5 instead of going to 6.
  r.work.candidate_panels = 5;
  const auto out = r.slice(0);
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().failure, PhaseMixtureFailure::WorkBudgetExceeded);
  EXPECT_EQ(out.error().begin, 0.0);
  EXPECT_EQ(out.error().end, 1.0);
  EXPECT_EQ(r.work.candidate_panels, 5u);
  EXPECT_EQ(out.error().work, r.work);

  // earlier slices' panels count against the limit; each slice reports its own
  Runner fresh(t, s);
  const auto first = fresh.slice(0);
  const auto second = fresh.slice(1);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->candidate_panels + second->candidate_panels, fresh.work.candidate_panels);
}

TEST(MixtureCompletion, WholeSliceByTheReaderPolynomialCounts) {
  const Table t({kSine, kThree});
  Step s({{{0.3, 0.05}, {0.8}, {440.0}, {0.3}}});
  Runner r(t, s);
  const auto out = r.slice(5);
  ASSERT_TRUE(out.has_value()) << display_text(out.error());
  const MixtureGeometry g = *classify::classify_read(t.binding, Interval::point(0.3), Interval::point(440.0),
                                                     Interval::point(440.0), {true, 0.3}, {true, 440.0});
  // The expected tally is built from the number of components that the classification finds for
  // these constant controls, so it follows the table.
  const std::uint32_t n = g.count;
  PhaseMixtureWork expected{};
  expected.candidate_panels = 1;
  expected.stable_panels = 1;
  expected.component_attempts = n;
  expected.reader_polynomial_attempts = 1;
  expected.reader_polynomial_component_evaluations = n;
  expected.reader_polynomial_admitted_panels = 1;
  expected.taylor_completion_attempts = n;
  // Copied from the actual result, which leaves this one counter out of the comparison below.
  expected.reader_polynomial_radius_evaluations = r.work.reader_polynomial_radius_evaluations;
  EXPECT_EQ(r.work, expected) << debug_text(r.work);
  EXPECT_EQ(out->candidate_panels, 1u);
  for (double radius : out->radii) EXPECT_LE(radius, kAccuracy);
}

TEST(MixtureCompletion, SilentFramesGiveTheErrorRadii) {
  // Two frames without harmonics: their components must be counted as zero ones and never
  // attempted.
  const Table t({{}, {}});
  Step s({{{0.3, 0.05}, {0.8}, {440.0}, {0.3}}});
  Runner r(t, s);
  const auto out = r.slice(7);
  ASSERT_TRUE(out.has_value()) << display_text(out.error());
  EXPECT_GT(r.work.zero_components, 0u);
  EXPECT_EQ(r.work.component_attempts, 0u);
  for (std::size_t k = 0; k < 8; ++k) {
    // The exact moments are zero, so each enclosure must contain 0, though it may keep a tiny
    // width.
    EXPECT_LE(out->enclosures[k].lower, 0.0);
    EXPECT_GE(out->enclosures[k].upper, 0.0);
    EXPECT_LT(out->radii[k], 1e-12);
  }
}

TEST(MixtureCompletion, LeftHalfComesFirst) {
  // The position sweeps across every frame in each slice: no panel classifies,
  // and a budget that admits nothing fails at the first half examined.
  const Table t({kSine, kThree, kTwo});
  // A slice covers 1/32 of x, so the position moves by 64 / 32 = 2 within each one.
  Step s({{{0.3, 0.05}, {0.8}, {440.0}, {0.5, 64.0}}});
  MixtureLimits l = limits();
  // Depth 1 lets the whole slice be split once; its halves cannot be split again, so the first
  // half that is refused ends the run.
  l.depth_limit = 1;
  l.boundary_share = 1e-30;
  Runner r(t, s, l);
  const auto out = r.slice(16);
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().begin, 0.0);
  EXPECT_EQ(out.error().end, 0.5);
  EXPECT_EQ(out.error().failure, PhaseMixtureFailure::DepthLimit) << name(out.error().failure);
  // The two candidates are the whole slice and its left half; the right half is never reached.
  EXPECT_EQ(r.work.candidate_panels, 2u);
  EXPECT_GE(r.work.boundary_panels, 2u);
}

TEST(MixtureCompletion, SplitHalvesLeftFirstUntilThePrecisionFloor) {
  using completion::CompletionPanel;
  using completion::SplitOutcome;
  CompletionPanel left, right;
  EXPECT_EQ(completion::split_panel({0.0, 1.0, 0}, 52, left, right), SplitOutcome::Split);
  EXPECT_EQ(left.begin, 0.0);
  EXPECT_EQ(left.end, 0.5);
  EXPECT_EQ(right.begin, 0.5);
  EXPECT_EQ(right.end, 1.0);
  EXPECT_EQ(left.depth, 1u);
  // Neighbouring doubles have no double between them, so a midpoint would equal one of the ends
  // and the split would make no progress.
  const double a = 0.75, b = std::nextafter(0.75, 1.0);
  EXPECT_EQ(completion::split_panel({a, b, 3}, 52, left, right), SplitOutcome::PrecisionFloor);
  // The same unsplittable panel at depth 52 reports the depth instead, which shows that the depth
  // limit is checked first.
  EXPECT_EQ(completion::split_panel({a, b, 52}, 52, left, right), SplitOutcome::DepthReached);
  EXPECT_EQ(completion::split_panel({0.0, 1.0, 0}, 0, left, right), SplitOutcome::DepthReached);
}

TEST(MixtureCompletion, BudgetsAndCheckedCountersFailWithTheTally) {
  const Table t({kSine, kThree});
  Step s({{{0.3, 0.05, 0.02, -0.01}, {0.8, -0.1}, {440.0}, {0.2}}});
  constexpr auto kMax = std::numeric_limits<std::uint32_t>::max();
  struct Case {
    const char* what;
    std::uint32_t PhaseMixtureWork::*counter;
    PhaseMixtureFailure failure;
  };
  const Case cases[] = {
      {"anchor builds", &PhaseMixtureWork::derivative_anchor_builds, PhaseMixtureFailure::WorkBudgetExceeded},
      {"reader fallbacks", &PhaseMixtureWork::reader_polynomial_fallbacks, PhaseMixtureFailure::WorkBudgetExceeded},
      {"reader attempts", &PhaseMixtureWork::reader_polynomial_attempts, PhaseMixtureFailure::WorkBudgetExceeded},
  };
  for (const Case& c : cases) {
    Runner r(t, s);
    // The counter starts at its largest value, so the next increment has to be refused; wrapping
    // to 0 would hide the work already done.
    r.work.*c.counter = kMax;
    std::optional<PhaseMixtureIntegrationError> error;
    // Not every slice need use the counter in question, so slices run until one fails.
    for (std::uint64_t slice = 0; slice < 32 && !error; ++slice) {
      const auto out = r.slice(slice);
      if (!out) error = out.error();
    }
    ASSERT_TRUE(error) << c.what;
    EXPECT_EQ(error->failure, c.failure) << c.what;
    EXPECT_EQ(r.work.*c.counter, kMax) << c.what;
    EXPECT_EQ(error->work, r.work) << c.what;
  }

  MixtureLimits l = limits();
  // With no components allowed, the whole slice fails before the first attempt is counted.
  l.component_limit = 0;
  Runner r(t, s, l);
  const auto out = r.slice(4);
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().failure, PhaseMixtureFailure::ComponentBudgetExceeded);
  EXPECT_EQ(out.error().begin, 0.0);
  EXPECT_EQ(out.error().end, 1.0);
  EXPECT_EQ(r.work.component_attempts, 0u);
}

TEST(MixtureCompletion, FullBoundaryBudgetFailsAtTheDepthLimit) {
  // The position crosses two frame edges (0.5 and 0.75) inside slice 16; a
  // budget of one panel admits the first crossing and refuses the second.
  const Table t({kSine, kThree, kTwo, kSine, kThree});
  // In slice 16 the position runs from 0.3 to 0.8. It meets 0.5 at x = 0.0125, which is 0.4 of the
  // way through the slice, and 0.75 at x = 0.028125, which is 0.9.
  Step s({{{0.3, 0.05}, {0.8}, {440.0}, {0.3, 16.0}}});
  MixtureLimits l = limits();
  l.boundary_panel_limit = 1;
  Runner r(t, s, l);
  const auto out = r.slice(16);
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().failure, PhaseMixtureFailure::BoundaryBudgetExceeded) << name(out.error().failure);
  EXPECT_EQ(r.work.boundary_admitted_panels, 1u);
}

// A labelled set of control polynomials, in the same channel order as Step::polys.
struct Modulation {
  const char* what;
  std::array<std::vector<double>, 4> polys;
};

TEST(MixtureCompletion, EnclosuresContainTheQuadratureUnderModulation) {
  const Table t({kSine, kThree, kTwo});
  // With three frames the inner edge is 0.5, which 0.5 + 0.2x meets at x = 0, exactly between
  // slices 15 and 16. The frequency 675 + 300x rises from 525 to 825 over the step.
  const Modulation cases[] = {
      {"phase modulation", {{{0.3, 0.05, 0.02, -0.01}, {0.8, -0.1}, {440.0}, {0.2}}}},
      {"position across a frame", {{{0.1, 0.04}, {0.7}, {300.0}, {0.5, 0.2}}}},
      {"frequency across a band", {{{0.6, 0.03}, {0.5, 0.2}, {675.0, 300.0}, {0.3}}}},
  };
  for (const Modulation& m : cases) {
   for (bool anchored : {true, false}) {
    Step s(m.polys);
    Runner r(t, s);
    // Starts the step again, because the Runner constructor has already begun it with anchors on.
    r.workspace.begin_step(anchored, Interval::point(s.value(0, 0.0)));
    for (std::uint64_t slice = 0; slice < 32; ++slice) {
      const auto out = r.slice(slice);
      ASSERT_TRUE(out.has_value()) << m.what << " slice " << slice << ": " << display_text(out.error());
      const auto exact = completion_reference(t, s, slice);
      for (std::size_t k = 0; k < 8; ++k) {
        EXPECT_LE(out->radii[k], kAccuracy) << m.what << " " << slice << " " << k;
        EXPECT_LE(out->enclosures[k].lower, exact[k].down()) << m.what << " " << slice << " " << k;
        EXPECT_GE(out->enclosures[k].upper, exact[k].up()) << m.what << " " << slice << " " << k;
      }
    }
    // Confirms that the flag really selects two paths: with anchors on they must be used at least
    // once, and with them off none may be built.
    if (anchored) {
      EXPECT_GT(r.work.derivative_anchor_completion_attempts, 0u) << m.what;
    } else {
      EXPECT_EQ(r.work.derivative_anchor_builds, 0u) << m.what;
    }
   }
  }
}

TEST(MixtureCompletion, StepAllocatesNothing) {
  const Table t({kSine, kThree, kTwo});
  Step s({{{0.1, 0.04}, {0.7}, {300.0}, {0.5, 0.2}}});
  Runner r(t, s);
  ASSERT_TRUE(r.slice(0).has_value());  // fills the lazily built shared rows
  r.workspace.begin_step(true, Interval::point(0.1));
  test_support::AllocationCounter counter;
  // The results are dropped because only the allocation count matters here.
  for (std::uint64_t slice = 0; slice < 32; ++slice) (void)r.slice(slice);
  EXPECT_EQ(counter.count(), 0u);
}

TEST(MixtureCompletion, HostileControlsEndInMomentsOrAnError) {
  const Table t({kSine, kThree, kTwo});
  // A fixed seed makes the twelve trials the same on each run.
  std::mt19937_64 rng(4949);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  const double specials[] = {std::numeric_limits<double>::infinity(), std::nan(""), 1e300, -1e300, 0.0};
  for (int trial = 0; trial < 12; ++trial) {
    std::array<std::vector<double>, 4> p{{{u(rng), 4.0 * u(rng)}, {u(rng), u(rng)}, {20000.0 * u(rng), 9000.0 * u(rng)},
                                          {u(rng), 3.0 * u(rng)}}};
    // Trials 2, 5, 8 and 11 replace a constant term: 1e300 in frequency, infinity in amplitude,
    // -1e300 in phase and NaN in position, so each channel is hit once.
    if (trial % 3 == 2) p[trial % 4][0] = specials[trial % 5];
    Step s(p);
    MixtureLimits l = limits();
    // Low limits make a trial that cannot converge end in an error after a bounded amount of work.
    l.candidate_limit = 400;
    l.component_limit = 400;
    Runner r(t, s, l);
    for (std::uint64_t slice = 0; slice < 32; slice += 7) {
      const auto out = r.slice(slice);
      if (out) {
        // Even for wild controls, a result that is returned must keep its accuracy promise.
        for (double radius : out->radii) EXPECT_LE(radius, kAccuracy);
      } else {
        EXPECT_EQ(out.error().interval_index, slice);
        EXPECT_EQ(out.error().work, r.work);
        break;
      }
    }
  }
}

}  // namespace
}  // namespace synth
