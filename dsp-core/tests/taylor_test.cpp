/*
 * Checks the Taylor preparation of periodic signals given by harmonic coefficients. A phase in
 * turns becomes a rotor, a centre point with an error radius, and repeated rotor products give the
 * phases of higher harmonics. Precomputed rows then carry the harmonic sums from one order to a
 * later one, up to order 24. Results are intervals, so the tests ask that they contain a value
 * computed in quad precision and, in places, that they stay narrow.
 */
#include "dsp/periodic/taylor.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <random>
#include <vector>

#include "base/invariant.hpp"
#include "base/numbers.hpp"
#include "dsp/spectral_proof/trig.hpp"
#include "quad_reference.hpp"
#include "test_support/alloc_counter.hpp"

namespace {

using dsp::ComplexInterval;
using dsp::Interval;
using dsp_test::contains;
using dsp_test::quad;
namespace taylor = dsp::periodic::taylor;

using base::kInf;
using dsp_test::kTiny;
constexpr double kScale = 6.2832;  // above 2 pi: bounds the change of e^(2 pi i theta) per turn

TEST(Rotor, UnitPhaseAndPointProducts) {
  const auto r = taylor::rotor_of_phase(kScale, kScale, {0, 0});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->x, 1.0);
  EXPECT_EQ(r->y, 0.0);
  EXPECT_LT(r->radius, 1e-15);
  const ComplexInterval q = taylor::rotor_to_intervals(*r);
  // The rotor has a radius around x = 1, yet the interval ends at exactly 1 because no cosine can
  // exceed it.
  EXPECT_EQ(q.re.upper, 1.0);
  EXPECT_TRUE(contains(q.im, 0));

  const ComplexInterval ci{{-1, 2}, {0, 3}};
  // A zero factor must give exact zeros, without the outward rounding that other products get.
  const auto z = taylor::point_times_complex_interval(0, 0, ci);
  EXPECT_TRUE(z.re.is_exact_zero() && z.im.is_exact_zero());
  const auto one = taylor::point_times_complex_interval(1, 0, ci);
  EXPECT_EQ(one.re, (Interval{Interval::down(-1), Interval::up(2)}));
  // The lower end is 0 before rounding, and one step down from 0 is -kTiny.
  EXPECT_EQ(one.im, (Interval{-kTiny, Interval::up(3)}));
  // A negative radius is a broken invariant and throws, whereas an infinite phase is an input that
  // merely yields no rotor.
  EXPECT_THROW(taylor::rotor_to_intervals({0, 0, -1}), base::InvariantFailure);
  EXPECT_FALSE(taylor::rotor_of_phase(kScale, kScale, {-kInf, 0}));
}

// Each squaring doubles the angle and widens the error, so the radius grows until it meets its cap
// of 4. The centre must stay in [-1, 1] throughout, which keeps thousands of products from
// overflowing.
TEST(Rotor, SelfProductsStayBounded) {
  auto ball = *taylor::rotor_of_phase(kScale, kScale, {0.1234, 0.1235});
  for (int i = 0; i < 10000; ++i) {
    ball = taylor::rotor_product(ball, ball);
    ASSERT_LE(ball.radius, 4.0);
    ASSERT_GE(ball.radius, 0.0);
    ASSERT_GE(ball.x, -1.0);
    ASSERT_LE(ball.x, 1.0);
    ASSERT_GE(ball.y, -1.0);
    ASSERT_LE(ball.y, 1.0);
  }
  EXPECT_EQ(ball.radius, 4.0);
}

TEST(Rotor, PowersEncloseTheExactRotation) {
  std::mt19937_64 rng(61);
  std::uniform_real_distribution<double> u(-2.0, 2.0);
  const quad two_pi = 2 * dsp_test::pi_q();
  for (int round = 0; round < 200; ++round) {
    const double a = u(rng);
    const Interval theta{a, a + (round % 2 ? 1e-10 : 0.0)};
    const auto base = taylor::rotor_of_phase(kScale, kScale, theta);
    ASSERT_TRUE(base);
    auto power = *base;
    // One t is drawn per round and kept for all powers: the k-th power must contain the rotation
    // by k * t for the same t.
    const quad t = dsp_test::sample_in(rng, theta);
    for (int k = 1; k <= 64; ++k) {
      if (k > 1) power = taylor::rotor_product(power, *base);
      const ComplexInterval q = taylor::rotor_to_intervals(power);
      ASSERT_TRUE(contains(q.re, cosq(two_pi * k * t))) << a << " " << k;
      ASSERT_TRUE(contains(q.im, sinq(two_pi * k * t))) << a << " " << k;
      // For the wide phases the width alone contributes about 64 * 6.2832 * 0.5e-10 = 2e-8 at k =
      // 64, so the limit leaves room for rounding but not for runaway growth.
      ASSERT_LT(power.radius, 1e-6);
    }
  }
}

// Rows of the advanced signal: r_0 = omega, r_(n-1) = omega^2 / (n (n - 1)),
// omega = 2 pi k h for harmonic k.
std::vector<taylor::TaylorRow> rows_for(std::size_t harmonics, double h) {
  Interval two_pi;
  // EXPECT is used because ASSERT returns without a value, which a function returning rows cannot
  // do.
  EXPECT_TRUE(dsp::spectral_proof::two_pi(two_pi));
  std::vector<taylor::TaylorRow> rows(harmonics);
  for (std::size_t i = 0; i < harmonics; ++i) {
    const Interval omega = Interval::mul(Interval::mul(two_pi, Interval::point(double(i + 1))), Interval::point(h));
    rows[i][0] = omega;
    // Entry n - 1 leads from order n - 2 to order n, since (i omega)^n / n! is the term two orders
    // lower times -omega^2 / (n (n - 1)). For n = 4 the divisor is 12; the minus sign is not
    // stored in the row.
    for (int n = 2; n <= 24; ++n) {
      rows[i][n - 1] = Interval::div(Interval::mul(omega, omega), Interval::point(double(n * (n - 1))));
    }
  }
  return rows;
}

TEST(TaylorPreparation, Examples) {
  const auto rows = rows_for(5, 0.01);
  const taylor::ComplexPoint half[] = {{0.5, 0}};
  // The last field marks the component silent: its orders are exact zeros although its coefficient
  // is 0.5.
  const taylor::TaylorComponent silent{half, 1, rows, kScale, kScale, true};
  const auto none = taylor::prepare_components<2>({&silent, &silent}, 0.1, 0.1);
  for (const auto& r : none) {
    ASSERT_TRUE(r.present);
    for (const auto& v : r.orders) EXPECT_TRUE(v.is_exact_zero());
  }

  const taylor::TaylorComponent one{half, 1, rows, kScale, kScale, false};
  const auto r = taylor::prepare_components<1>({&one}, 0, 0);
  ASSERT_TRUE(r[0].present);
  // With c = 0.5 and phase 0 the signal is 2 Re(0.5 e^(i omega s)) = cos(omega s), so orders 0, 1
  // and 2 are 1, 0 and -omega^2 / 2.
  EXPECT_TRUE(contains(r[0].orders[0], 1));
  EXPECT_TRUE(contains(r[0].orders[1], 0));
  EXPECT_LT(r[0].orders[1].upper - r[0].orders[1].lower, 1e-15);
  const quad omega = 2 * dsp_test::pi_q() * quad(0.01);
  EXPECT_TRUE(contains(r[0].orders[2], -omega * omega / 2));

  const taylor::ComplexPoint zeros[] = {{0, 0}, {0, 0}};
  const taylor::TaylorComponent quiet{zeros, 2, rows, kScale, kScale, false};
  // Zero coefficients give exact zeros without the silent flag, even when prepared beside a
  // component that is not zero.
  const auto q = taylor::prepare_components<2>({&quiet, &one}, 0.2, 0.2);
  ASSERT_TRUE(q[0].present && q[1].present);
  for (const auto& v : q[0].orders) EXPECT_TRUE(v.is_exact_zero());

  // An unbounded phase leaves every component absent, the silent one included.
  const auto inf = taylor::prepare_components<3>({&one, &silent, &quiet}, kInf, kInf);
  for (const auto& v : inf) EXPECT_FALSE(v.present);

  // Rows shorter than the coefficients stop the thread; so does a bad index.
  const taylor::ComplexPoint two[] = {{0.5, 0}, {0.25, 0.1}};
  const taylor::TaylorComponent short_rows{two, 2, std::span(rows).first(1), kScale, kScale, false};
  EXPECT_THROW(taylor::prepare_components<1>({&short_rows}, 0.1, 0.1), base::InvariantFailure);
  const std::array<taylor::Accumulator, 1> acc{};
  EXPECT_THROW(taylor::finish_component<1>({&one}, Interval::zero(), acc, 1), base::InvariantFailure);
}

TEST(TaylorPreparation, WidestComponentSuppliesTheRows) {
  const auto rows = rows_for(5, 0.01);
  std::vector<taylor::TaylorRow> junk(3);
  // Any use of these rows would spoil the result. Component a has 3 harmonics and b has 5, so b's
  // rows must serve both.
  for (auto& row : junk) row.fill({1e6, 1e6});
  const taylor::ComplexPoint three[] = {{0.5, 0.1}, {-0.25, 0.2}, {0.125, 0}};
  const taylor::ComplexPoint five[] = {{0.1, 0}, {0, 0.3}, {0.2, -0.2}, {0.05, 0.01}, {-0.3, 0}};
  const taylor::TaylorComponent a{three, 3, junk, kScale, kScale, false};
  const taylor::TaylorComponent a_own{three, 3, rows, kScale, kScale, false};
  const taylor::TaylorComponent b{five, 5, rows, kScale, kScale, false};
  const auto both = taylor::prepare_components<2>({&a, &b}, 0.3, 0.3);
  const auto alone_a = taylor::prepare_components<1>({&a_own}, 0.3, 0.3);
  const auto alone_b = taylor::prepare_components<1>({&b}, 0.3, 0.3);
  ASSERT_TRUE(both[0].present && both[1].present);
  for (int n = 0; n < 25; ++n) {
    // Equal bits, not just overlapping intervals, show that sharing a call changes nothing in
    // either component's arithmetic.
    EXPECT_TRUE(dsp_test::same_bits(both[0].orders[n], alone_a[0].orders[n])) << n;
    EXPECT_TRUE(dsp_test::same_bits(both[1].orders[n], alone_b[0].orders[n])) << n;
  }
}

TEST(TaylorPreparation, EnclosesTheAdvancedSignalsCoefficients) {
  std::mt19937_64 rng(62);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  const quad two_pi = 2 * dsp_test::pi_q();
  for (int round = 0; round < 100; ++round) {
    const std::size_t count = 1 + round % 12;
    const double h = 0.002 * (1 + round % 5);
    const auto rows = rows_for(count, h);
    std::vector<taylor::ComplexPoint> c1(count), c2(count);
    for (std::size_t i = 0; i < count; ++i) {
      c1[i] = {u(rng), u(rng)};
      // Every third round makes the second component's real parts zero, so terms that vanish are
      // covered too.
      c2[i] = {round % 3 == 0 ? 0.0 : u(rng), u(rng)};
    }
    const taylor::TaylorComponent a{c1.data(), count, rows, kScale, kScale, false};
    const taylor::TaylorComponent b{c2.data(), count, rows, kScale, kScale, false};
    const double t0 = u(rng);
    const Interval theta{t0, t0 + 1e-12};
    const auto res = taylor::prepare_components<2>({&a, &b}, theta.lower, theta.upper);
    const quad th = dsp_test::sample_in(rng, theta);
    for (int j = 0; j < 2; ++j) {
      ASSERT_TRUE(res[j].present);
      const auto& c = j == 0 ? c1 : c2;
      for (int n = 0; n <= 24; ++n) {
        quad sum = 0;
        for (std::size_t i = 0; i < count; ++i) {
          const quad k = quad(i + 1);
          const quad omega = two_pi * k * quad(h);
          // 2 Re(c e^(i phi) (i omega)^n / n!)
          const quad phi = two_pi * k * th + n * dsp_test::pi_q() / 2;
          // The factor i^n is already in phi as n quarter turns, so mag only has to build 2
          // omega^n / n!, one factor at a time to avoid a separate factorial.
          quad mag = 2;
          for (int m = 1; m <= n; ++m) mag *= omega / m;
          sum += mag * (quad(c[i].re) * cosq(phi) - quad(c[i].im) * sinq(phi));
        }
        ASSERT_TRUE(contains(res[j].orders[n], sum)) << round << " " << j << " " << n;
      }
    }
  }
}

TEST(TaylorPreparation, AllocatesNothing) {
  const auto rows = rows_for(32, 0.001);
  std::vector<taylor::ComplexPoint> c(32, {0.1, -0.05});
  const taylor::TaylorComponent a{c.data(), 32, rows, kScale, kScale, false};
  // The counter starts after the rows and coefficients are built, so only the preparation itself
  // is counted.
  test_support::AllocationCounter counter;
  const auto r = taylor::prepare_components<4>({&a, &a, &a, &a}, 0.25, 0.2500001);
  EXPECT_EQ(counter.count(), 0u);
  EXPECT_TRUE(r[3].present);
}

}  // namespace
