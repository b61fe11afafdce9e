/*
 * Checks the interval arithmetic around one integration panel, a part [b, c] of one of the 32
 * slices of a block. Hulls of control trajectories and ranges of channel polynomials must contain
 * the true values and stay tight, and bad panels must come back empty. The budget, the reader
 * error bound, the widening and the eight-moment helpers are tested for outward rounding and for
 * refusing what is not finite. The tests share no state beyond two small builders for constant
 * inputs.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "base/numbers.hpp"
#include "synth/phase_reconstruction/integration/controls/channels.hpp"
#include "synth/phase_reconstruction/integration/mixture/block_time.hpp"
#include "synth/phase_reconstruction/integration/mixture/panel.hpp"
#include "synth/phase_reconstruction/trajectory/polynomial.hpp"
#include "../../support/interval_checks.hpp"

namespace {

using dsp::Interval;
using synth::Moments8;

constexpr double kTiny = std::numeric_limits<double>::denorm_min();
using base::kNaN;
using base::kInf;

using synth_test::contains;

Moments8 all(Interval v) {
  Moments8 m{};
  m.fill(v);
  return m;
}

TEST(BoundaryBudget, AdmitsWithinEachAndTotal) {
  const Interval unit{0.0, 2.0};
  const double r = Interval::midpoint_radius(unit).radius;
  synth::BoundaryBudget zero_limit{{}, 100.0, 100.0, 0, 0};
  EXPECT_FALSE(zero_limit.admit(all(Interval::zero())));

  // Holds a total of 2.5 r, a limit of r per admission and a count limit of 3. Two unit admissions
  // use about 2 r, a third would need 3 r and is refused, and a zero still fits as the third
  // admission.
  synth::BoundaryBudget b{{}, 2.5 * r, r, 0, 3};
  EXPECT_TRUE(b.admit(all(unit)));  // radius equal to each
  EXPECT_EQ(b.admitted, 1u);
  for (double a : b.accumulated) EXPECT_GE(a, r);

  const synth::BoundaryBudget before = b;
  Moments8 wide = all(unit);
  // Doubles just above 2 are spaced twice as far apart as those just above 1, so one step on the
  // upper end moves the half-width by one step. The other seven moments are acceptable, yet the
  // refusal must leave the count and the sums untouched.
  wide[5] = {0.0, std::nextafter(2.0, 3.0)};  // radius one step above each
  EXPECT_EQ(Interval::midpoint_radius(wide[5]).radius, std::nextafter(r, 2.0));
  EXPECT_FALSE(b.admit(wide));
  Moments8 open = all(unit);
  open[2].upper = kInf;
  EXPECT_FALSE(b.admit(open));
  EXPECT_EQ(b.admitted, before.admitted);
  EXPECT_EQ(b.accumulated, before.accumulated);

  EXPECT_TRUE(b.admit(all(unit)));
  EXPECT_FALSE(b.admit(all(unit)));  // the third would pass total
  EXPECT_TRUE(b.admit(all(Interval::zero())));
  EXPECT_FALSE(b.admit(all(Interval::zero())));  // limit reached
  EXPECT_EQ(b.admitted, 3u);
  EXPECT_DEATH((void)b.admitted_sum({}, 8), "boundary budget moment index out of range");
}

// Gives every node row the same five values. The columns, as the hull tests read them, are phase
// in cycles, a phase part in radians, amplitude, position and frequency.
synth::ControlTrajectory constant_trajectory(std::array<double, 5> values) {
  synth::ControlTrajectory t{};
  for (auto& row : t.nodes) row = values;
  return t;
}

TEST(PanelHull, ConstantColumnsGivePointRanges) {
  const auto t = constant_trajectory({0.25, 1.0, 0.5, 0.75, 440.0});
  const auto h = t.panel_hull(3, 0.0, 1.0);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->frequency, Interval::point(440.0));
  EXPECT_EQ(h->amplitude, Interval::point(0.5));
  EXPECT_EQ(h->position, Interval::point(0.75));
  const double phase = 0.25 + 1.0 / 6.283185307179586;
  EXPECT_TRUE(contains(h->phase, phase));
  EXPECT_LT(h->phase.upper - h->phase.lower, 1e-15);
}

TEST(PanelHull, UniformAdvanceIsNodeZeroPhasePlusAdvance) {
  auto t = constant_trajectory({0.0, 0.0, 1.0, 0.0, 100.0});
  t.uniform_advance = 1;
  t.advance = 0.01;
  // Row 9 stands at time 0 and row 10 at time 1, so the phase goes from 0.3 to 0.31 over the step.
  // Slice 31 covers times 31/32 to 1, which gives the expected range 0.3096875 to 0.31.
  for (std::size_t r = 0; r < 20; ++r) t.nodes[r][0] = 0.3 + 0.01 * (static_cast<double>(r) - 9.0);
  const auto h = t.panel_hull(31, 0.0, 1.0);
  ASSERT_TRUE(h);
  const Interval expected = Interval::add(Interval::point(0.3), {0.01 * 31.0 / 32.0, 0.01});
  EXPECT_TRUE(contains(h->phase, expected));
  EXPECT_LE(h->phase.upper - h->phase.lower, (expected.upper - expected.lower) + 1e-15);
}

TEST(PanelHull, NonConstantColumnsContainTheInterpolant) {
  // position linear in time, frequency quadratic: interpolated exactly
  synth::ControlTrajectory t = constant_trajectory({0.0, 0.0, 1.0, 0.0, 0.0});
  for (std::size_t r = 0; r < 20; ++r) {
    const double n = static_cast<double>(r) - 9.0;
    t.nodes[r][3] = 0.5 + 0.125 * n;
    t.nodes[r][4] = 200.0 + 3.0 * n * n;
  }
  struct Case {
    std::uint64_t slice;
    double t0, t1;
  };
  for (const Case c : {Case{31, 31.0 / 32.0, 1.0}, Case{0, 0.0, 1.0 / 32.0}}) {
    const auto h = t.panel_hull(c.slice, 0.0, 1.0);
    ASSERT_TRUE(h);
    for (double s = 0.0; s <= 1.0; s += 0.25) {
      const double x = c.t0 + (c.t1 - c.t0) * s;
      EXPECT_TRUE(contains(h->position, 0.5 + 0.125 * x)) << c.slice << " " << x;
      EXPECT_TRUE(contains(h->frequency, 200.0 + 3.0 * x * x)) << c.slice << " " << x;
    }
  }
}

TEST(PanelHull, RefusesBadPanels) {
  const auto t = constant_trajectory({0.0, 0.0, 1.0, 0.0, 1.0});
  struct Case {
    double b, c;
  };
  for (const Case c : {Case{0.6, 0.5}, Case{-0.1, 0.5}, Case{0.0, 1.5}, Case{kNaN, 0.5}, Case{0.0, kInf}}) {
    EXPECT_FALSE(t.panel_hull(0, c.b, c.c)) << c.b << " " << c.c;
  }
  // A panel of zero width is valid, and a start of negative zero is not taken as below the range.
  EXPECT_TRUE(t.panel_hull(0, -0.0, 0.0));
}

TEST(PanelRanges, BlockTimeAndChannelRanges) {
  // Block time is centred: offset y in slice a lies at (a + y) / 32 - 1/2, so slice 31 ends at 0.5
  // and index 32 is refused.
  const auto first = synth::mixture::block_time(0, 0.0, 1.0);
  ASSERT_TRUE(first);
  EXPECT_TRUE(contains(*first, Interval{-0.5, -0.46875}));
  const auto last = synth::mixture::block_time(31, 0.0, 1.0);
  ASSERT_TRUE(last);
  EXPECT_TRUE(contains(*last, Interval{0.46875, 0.5}));
  EXPECT_FALSE(synth::mixture::block_time(32, 0.0, 1.0));

  std::array<std::array<Interval, 20>, 4> c{};
  std::array<synth::ChannelProducts, 4> products{};
  c[1][0] = Interval::point(0.75);
  c[2][0] = Interval::point(300.0);
  c[2][1] = Interval::point(64.0);  // 300 + 64 x
  c[3][0] = Interval::point(0.25);
  // Channels are numbered 1 amplitude, 2 frequency and 3 position, which differs from the column
  // order of the trajectory nodes. The last value given to a channel is the degree of its
  // polynomial.
  synth::IntegrationControls controls{};
  controls.channels[1] = {c[1].data(), &products[1], 0};
  controls.channels[2] = {c[2].data(), &products[2], 1};
  controls.channels[3] = {c[3].data(), &products[3], 0};

  EXPECT_EQ(controls.channels[3].range({-0.5, 0.5}), Interval::point(0.25));
  const auto a = controls.amplitude_range(4, 0.0, 1.0);
  ASSERT_TRUE(a);
  EXPECT_TRUE(contains(*a, Interval{std::nextafter(0.75, 0.0), std::nextafter(0.75, 1.0)}));
  EXPECT_LT(a->upper - a->lower, 1e-15);
  const auto fp = controls.frequency_position_ranges(0, 0.0, 1.0);
  ASSERT_TRUE(fp);
  // Slice 0 covers x from -0.5 to -0.46875, so 300 + 64 x runs from 268 to 270.
  EXPECT_TRUE(contains((*fp)[0], Interval{300.0 - 32.0, 300.0 - 30.0}));
  EXPECT_LT((*fp)[0].upper, 300.0 - 29.9);
  EXPECT_EQ((*fp)[1], Interval::point(0.25));
  EXPECT_FALSE(controls.frequency_position_ranges(0, 0.5, 0.25));

  synth::IntegrationControls silent{};
  EXPECT_EQ(*silent.amplitude_range(0, 0.0, 1.0), Interval::zero());
  std::array<Interval, 20> open{};
  open[1] = {0.0, kInf};
  synth::ChannelProducts open_products{};
  controls.channels[3] = {open.data(), &open_products, 1};
  EXPECT_FALSE(controls.frequency_position_ranges(0, 0.0, 1.0));
}

TEST(ReaderErrorBound, NeverZeroAndRefusesNonFinite) {
  const auto zero = synth::completion::reader_error_bound({}, {}, {}, 0.0, 0.0, 0.0);
  ASSERT_TRUE(zero);
  EXPECT_GT(*zero, 0.0);
  EXPECT_LT(*zero, 16 * kTiny);

  // R g + |C| h dominates; the bound holds it with a relative 2^-53 margin.
  const auto h = synth::completion::reader_error_bound({}, {-1e-9, 1e-9}, {-0.5, 0.25}, 2.0, 0.125, 0.0);
  ASSERT_TRUE(h);
  // The lower end of C has the larger magnitude, 0.5, so the last term is 0.0625. Using the upper
  // end would give 0.03125 and fall below the exact value.
  const double exact = 1e-9 * 2.125 + 0.5 * 0.125;
  EXPECT_GE(*h, exact);
  EXPECT_LT(*h, exact * (1.0 + 1e-14));

  EXPECT_FALSE(synth::completion::reader_error_bound({}, {}, {0.0, 1.0}, kNaN, 0.0, 0.0));
  EXPECT_FALSE(synth::completion::reader_error_bound({}, {}, {0.0, 1.0}, 0.0, kInf, 0.0));
  EXPECT_FALSE(synth::completion::reader_error_bound({0.0, 1.0}, {}, {0.0, 1.0}, 0.0, 0.0, kNaN));
}

TEST(WidenByErrors, RefusesNegativeOrNaNErrors) {
  const Moments8 s = all({0.0, 1.0});
  std::array<double, 8> e{};
  e.fill(0.5);
  e[0] = -0.0;
  const auto m = synth::completion::widen_by_errors(s, e);
  ASSERT_TRUE(m);
  EXPECT_TRUE(contains((*m)[3], Interval{-0.5, 1.5}));
  for (double bad : {-1e-300, kNaN, kInf}) {
    auto f = e;
    f[6] = bad;
    EXPECT_FALSE(synth::completion::widen_by_errors(s, f)) << bad;
  }
  Moments8 open = s;
  // Finite inputs can still overflow: 1e308 + 1e308 exceeds the largest double, about 1.8e308, so
  // moment 7 has no finite upper end.
  open[7].upper = 1e308;
  e.fill(1e308);
  EXPECT_FALSE(synth::completion::widen_by_errors(open, e));
}

TEST(Moments8, UpperProductsAndPoints) {
  Moments8 w = all({-1.0, 3.0});
  w[1] = {0.0, 0.0};
  w[2] = {-kInf, 1.0};
  const auto zero = synth::moments8::upper_products(w, 0.0);
  EXPECT_EQ(zero[0], kTiny);
  EXPECT_EQ(zero[1], kTiny);
  EXPECT_EQ(zero[2], kInf);  // -inf * 0 is NaN
  // With a negative factor the lower end decides: -1 times -2 is 2 and 3 times -2 is -6, so the
  // upper bound is 2, moved up one step.
  const auto two = synth::moments8::upper_products(w, -2.0);
  EXPECT_EQ(two[0], std::nextafter(2.0, 3.0));
  EXPECT_EQ(two[2], kInf);

  const Interval* cursor = w.data();
  EXPECT_EQ(synth::interval::upper_scaled(cursor, 1.0), std::nextafter(3.0, 4.0));
  // The call moves the caller's pointer past the interval it read, so successive calls walk the
  // array.
  EXPECT_EQ(cursor, w.data() + 1);

  std::array<double, 8> v{1, 2, 3, 4, 5, 6, 7, 8};
  EXPECT_TRUE(synth::moments8::finite_values(v));
  const auto p = synth::moments8::from_points(v);
  EXPECT_EQ(synth::moments8::midpoints(p), v);
  for (double r : synth::moments8::radii(p)) EXPECT_EQ(r, kTiny);  // the radius is rounded up
  v[4] = kNaN;
  EXPECT_FALSE(synth::moments8::finite_values(v));
  EXPECT_EQ(synth::moments8::from_points(v)[4], Interval::entire());
  const auto q = synth::moments8::scale({2.0, 2.0}, all({1.0, 1.0}));
  EXPECT_TRUE(contains(q[0], 2.0));
}

}  // namespace
