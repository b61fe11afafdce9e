/*
 * Tests the 32:1 decimator in its value form and its interval form, from the designed taps up to
 * the state left in the rings. The taps are checked first against known numbers and a computed
 * frequency response. The running cascade is then compared with an exact rational model, with its
 * own checked form, and with the same cascade run at other vector levels. Decimators carry state
 * between calls, so compared pairs are fed the same inputs in the same order and often have their
 * states compared at the end.
 */
#include "synth/phase_reconstruction/decimator.hpp"

#include <gmpxx.h>
#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "base/numbers.hpp"
#include "cascade_reference.hpp"
#include "levels.hpp"

namespace {

using dsp::Interval;
using synth::DecimatorBounds;
using synth::DecimatorCoefficients;
using synth::HalfbandDecimator;
using synth::PhaseReturnFailure;
using synth::PhaseReturnStage;

using base::kInf;
using base::kNaN;

// Designed once from default CpuFeatures and shared by the tests, so a test that wants another
// path has to change a copy, as the packed test does.
const DecimatorCoefficients& coefficients() {
  static const DecimatorCoefficients c = DecimatorCoefficients::design(base::CpuFeatures{});
  return c;
}

// Position in the result matters: the last test takes entry 0 as the yardstick for the others.
std::vector<DecimatorCoefficients> every_level() {
  std::vector<DecimatorCoefficients> out;
  for (const auto& l : synth_test::machine_levels()) out.push_back(DecimatorCoefficients::design(l.features));
  return out;
}

std::array<double, 32> filled(double v) {
  std::array<double, 32> a;
  a.fill(v);
  return a;
}

// The tolerances shrink with the size of the tap, since an error of 5e-9 would hide a change in a
// tap near 1e-5. The Bessel argument is the squared half argument: 25 stands for x = 10, because
// (10 / 2)^2 = 25, and I0(10) is 2815.7166.
TEST(DecimatorCoefficients, DesignGivesTheKnownTaps) {
  const DecimatorCoefficients& c = coefficients();
  EXPECT_NEAR(c.halfband[15], 0.31683951, 5e-9);
  EXPECT_NEAR(c.halfband[14], -0.10176260, 5e-9);
  EXPECT_NEAR(c.halfband[0], -1.1818709e-5, 5e-13);
  EXPECT_NEAR(c.final_taps[64], 0.43500068, 5e-9);
  EXPECT_NEAR(c.final_taps[63], 0.31133605, 5e-9);
  EXPECT_NEAR(c.final_taps[0], -8.5095565e-7, 5e-14);
  EXPECT_NEAR(synth::bessel_i0_from_z(25.0), 2815.716628466254, 1e-9);
}

// The whole cascade's gain at f (in units of the output rate) from the taps.
double cascade_db(const DecimatorCoefficients& c, long double f) {
  const long double pi = 3.14159265358979323846264338327950288L;
  long double gain = 1.0L;
  long double rate = 32.0L;
  for (int s = 0; s < 4; ++s, rate /= 2.0L) {
    // The four half-band stages take input at 32, 16, 8 and 4 times the output rate, so the same f
    // is a larger angle at each later stage.
    const long double w = 2.0L * pi * f / rate;
    long double h = 0.5L;
    // Symmetric taps pair up into one cosine with twice the weight. Index 0 is the outermost pair
    // at offset 31 and index 15 the innermost at offset 1; the centre 0.5 stands alone.
    for (int k = 0; k < 16; ++k) h += 2.0L * c.halfband[std::size_t(k)] * std::cos(w * (31 - 2 * k));
    gain *= h;
  }
  // The last filter takes input at twice the output rate, which gives the division by 2.
  const long double w = 2.0L * pi * f / 2.0L;
  long double g = c.final_taps[64];
  // Here the centre is index 64, so the loop stops before it to avoid counting it twice.
  for (int k = 0; k < 64; ++k) g += 2.0L * c.final_taps[std::size_t(k)] * std::cos(w * (64 - k));
  gain *= g;
  return double(20.0L * std::log10(std::fabs(gain)));
}

TEST(DecimatorCoefficients, CascadeResponseIsFlatThenStopsFromHalfTheRate) {
  const DecimatorCoefficients& c = coefficients();
  for (int i = 0; i <= 3000; ++i) EXPECT_LT(std::fabs(cascade_db(c, 0.3L * i / 3000)), 0.0002) << i;
  EXPECT_NEAR(cascade_db(c, 0.4L), -0.08, 0.01);
  // Half amplitude: 20 log10(0.5) is -6.02 dB.
  EXPECT_NEAR(cascade_db(c, 0.435L), -6.02, 0.01);
  EXPECT_NEAR(cascade_db(c, 0.45L), -15.4, 0.1);
  // The stop band's edge sits at 100.997 dB, which the design rounds to 101.
  double worst = -1000.0;
  // The scan runs from half the output rate to 16, which is half the input rate of 32, so it
  // covers all that could fold into the output.
  for (int i = 0; i <= 40000; ++i) worst = std::fmax(worst, cascade_db(c, 0.5L + 15.5L * i / 40000));
  EXPECT_LE(worst, -100.99);
  EXPECT_LE(cascade_db(c, 0.52L), -101.0);
}

// The impulse position follows from the delays. Output m is centred on input 32m - 1473, and the
// impulse is input 31, so m = (31 + 1473) / 32 = 47 exactly. That exact hit is also why the
// response is symmetric about call 47.
TEST(HalfbandDecimator, ConstantSettlesToUnityAndAnImpulseCentres47CallsLater) {
  for (const DecimatorCoefficients& c : every_level()) {
    HalfbandDecimator d;
    const auto ones = filled(1.0);
    for (int n = 0; n < 200; ++n) {
      const double y = d.decimate(c, ones);
      // The full response spans about 93 calls, but by call 80 the taps still reaching back into
      // the initial silence are too small to move the sum by 1e-8.
      if (n >= 80) {
        EXPECT_NEAR(y, 1.0, 1e-8) << n;
      }
    }
    HalfbandDecimator e;
    auto impulse = filled(0.0);
    // The last slot holds the newest input of the call; another slot would put the centre between
    // two outputs and break the symmetry checked below.
    impulse[31] = 1.0;
    std::vector<double> response;
    response.push_back(e.decimate(c, impulse));
    for (int n = 1; n < 120; ++n) response.push_back(e.decimate(c, filled(0.0)));
    std::size_t peak = 0;
    for (std::size_t n = 0; n < response.size(); ++n) {
      if (std::fabs(response[n]) > std::fabs(response[peak])) peak = n;
    }
    EXPECT_EQ(peak, 47u);
    for (int k = 1; k <= 47; ++k) EXPECT_NEAR(response[std::size_t(47 + k)], response[std::size_t(47 - k)], 1e-15) << k;
  }
}

// One decimator gets a bad value and its twin gets 0.0 in the same slot. Outputs must be equal at
// each call, and the final state comparison shows that the bad value was not stored in a ring
// either.
TEST(HalfbandDecimator, NonFiniteInputsEnterAsZero) {
  std::mt19937_64 rng(3);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  HalfbandDecimator a, b;
  for (int n = 0; n < 100; ++n) {
    std::array<double, 32> x;
    for (double& v : x) v = u(rng);
    std::array<double, 32> y = x;
    const int at = int(rng() % 32);
    // NaN, plus infinity and minus infinity take turns by call number.
    x[std::size_t(at)] = n % 3 == 0 ? kNaN : (n % 3 == 1 ? kInf : -kInf);
    y[std::size_t(at)] = 0.0;
    ASSERT_EQ(a.decimate(coefficients(), x), b.decimate(coefficients(), y)) << n;
  }
  EXPECT_TRUE(a == b);
}

TEST(HalfbandDecimator, CheckedFormNamesTheFirstFailureAndMovesNothingOnBadInput) {
  HalfbandDecimator d;
  for (int n = 0; n < 10; ++n) ASSERT_TRUE(d.decimate_checked(coefficients(), filled(0.25 * n)).has_value());
  // The ten ramp calls before this fill the rings, so a later comparison with this copy would
  // notice a stored sample.
  const HalfbandDecimator before = d;
  auto x = filled(0.5);
  x[31] = kInf;
  const auto failed = d.decimate_checked(coefficients(), x);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), (PhaseReturnFailure{PhaseReturnStage::Input, 31}));
  EXPECT_TRUE(d == before);
  // Slot 31 is still infinite, so two lanes are now bad and the lower one has to be reported.
  x[4] = kNaN;
  EXPECT_EQ(d.decimate_checked(coefficients(), x).error(), (PhaseReturnFailure{PhaseReturnStage::Input, 4}));

  // Finite inputs whose pair sums overflow fail inside the first stage.
  // (the first call pairs each new value with an old one and stays finite).
  std::expected<double, PhaseReturnFailure> overflow = 0.0;
  // 1.7e308 is finite, but twice it exceeds the largest double, about 1.797e308. The loop stops at
  // the first failure and gives the rings up to three calls to fill.
  for (int n = 0; n < 3 && overflow.has_value(); ++n) overflow = d.decimate_checked(coefficients(), filled(1.7e308));
  ASSERT_FALSE(overflow.has_value());
  EXPECT_EQ(overflow.error().stage, PhaseReturnStage::Halfband1);
  // Starts from the earlier copy, so the overflowing calls on d have no part in the result.
  HalfbandDecimator plain = before;
  EXPECT_TRUE(std::isfinite(plain.decimate(coefficients(), filled(1.7e308))));

  // Agrees with the unchecked form when everything is finite.
  HalfbandDecimator a, b;
  for (int n = 0; n < 50; ++n) {
    const auto in = filled(std::sin(0.3 * n));
    ASSERT_EQ(a.decimate(coefficients(), in), *b.decimate_checked(coefficients(), in));
  }
}

// A step saved and undone leaves the state as it was, at every ring index
// (including ones no cascade reaches by itself, which take the scalar pushes)
// and whichever vector level ran the step.
TEST(HalfbandDecimator, UndoPutsBackEveryRingAfterAStep) {
  std::mt19937_64 rng(11);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  const auto levels = every_level();
  for (int trial = 0; trial < 96; ++trial) {
    HalfbandDecimator values;
    DecimatorBounds bounds;
    for (std::size_t k = 0; k < 4; ++k) {
      for (std::size_t i = 0; i < 64; ++i) {
        const double v = u(rng);
        // The even and final rings hold their contents twice, half a buffer apart, so both halves
        // must be written alike to form a proper state. The odd ring has no second copy.
        values.stages[k].even[i] = values.stages[k].even[i + 64] = v;
        bounds.stages[k].even[i] = bounds.stages[k].even[i + 64] = Interval{v - 0.5, v};
      }
      for (std::size_t i = 0; i < 32; ++i) {
        values.stages[k].odd[i] = u(rng);
        bounds.stages[k].odd[i] = Interval{-0.25, u(rng) + 1.0};
      }
      // The first four trials start at 63, 62, 61 and 60, close to the wrap, and the rest are
      // random. The final ring does the same from 255 down.
      values.stages[k].index = trial < 4 ? 63 - std::uint64_t(trial) : rng() % 64;
      bounds.stages[k].index = values.stages[k].index;
    }
    for (std::size_t i = 0; i < 256; ++i) {
      const double v = u(rng);
      values.final_ring[i] = values.final_ring[i + 256] = v;
      bounds.final_ring[i] = bounds.final_ring[i + 256] = Interval{v, v + 1.0};
    }
    values.final_index = bounds.final_index = trial < 4 ? 255 - std::uint64_t(trial) : rng() % 256;
    std::array<double, 32> x;
    std::array<Interval, 32> e;
    for (std::size_t i = 0; i < 32; ++i) {
      x[i] = u(rng);
      e[i] = Interval{x[i], x[i] + 0.125};
    }
    const HalfbandDecimator values_before = values;
    const DecimatorBounds bounds_before = bounds;
    synth::CascadeUndo saved;
    synth::CascadeBoundsUndo saved_bounds;
    // Saving must come before the step, since the step overwrites the ring entries that undo
    // needs.
    values.save_step(saved);
    bounds.save_step(saved_bounds);
    const DecimatorCoefficients& c = levels[std::size_t(trial) % levels.size()];
    (void)values.decimate(c, x);
    ASSERT_TRUE(bounds.decimate(c, e).has_value()) << trial;
    // Without a real change the comparison after undo would prove nothing.
    ASSERT_FALSE(values == values_before) << trial;
    values.undo(saved);
    bounds.undo(saved_bounds);
    EXPECT_TRUE(values == values_before) << trial;
    EXPECT_TRUE(bounds == bounds_before) << trial;
  }
}

// Outward rounding would turn a zero into a tiny interval around it, so exact equality shows that
// zero products and sums are kept exact throughout.
TEST(DecimatorBounds, ZeroInputsStayExactlyZero) {
  DecimatorBounds d;
  std::array<Interval, 32> zeros;
  zeros.fill(Interval::zero());
  for (int n = 0; n < 120; ++n) {
    const auto y = d.decimate(coefficients(), zeros);
    ASSERT_TRUE(y.has_value());
    ASSERT_EQ(*y, Interval::zero()) << n;
  }
}

TEST(DecimatorBounds, PointInputsEncloseTheExactRationalCascade) {
  for (const DecimatorCoefficients& c : every_level()) {
    DecimatorBounds bounds;
    HalfbandDecimator values;
    // Both the taps and the inputs are doubles, which convert to rationals without rounding. The
    // reference sum is therefore the true value for these taps, and the enclosure must contain it
    // with no tolerance.
    synth_test::CascadeReference<mpq_class> exact(c);
    std::mt19937_64 rng(11);
    std::uniform_real_distribution<double> u(-2.0, 2.0);
    for (int n = 0; n < 300; ++n) {
      std::array<Interval, 32> in;
      std::array<double, 32> points;
      std::array<mpq_class, 32> rational;
      for (int i = 0; i < 32; ++i) {
        // Every seventh call is silent, which mixes exact zeros into otherwise full rings.
        const double x = n % 7 == 0 ? 0.0 : u(rng);
        points[std::size_t(i)] = x;
        in[std::size_t(i)] = Interval::point(x);
        rational[std::size_t(i)] = mpq_class(x);
      }
      const auto y = bounds.decimate(c, in);
      ASSERT_TRUE(y.has_value());
      const mpq_class want = exact.step(rational);
      ASSERT_LE(mpq_class(y->lower), want) << n;
      ASSERT_GE(mpq_class(y->upper), want) << n;
      // Containment alone would let a very wide interval pass, so the width is limited as well.
      ASSERT_LT(y->upper - y->lower, 1e-12) << n;
      const double v = values.decimate(c, points);
      ASSERT_NEAR(v, want.get_d(), 1e-14) << n;
    }
  }
}

TEST(DecimatorBounds, UnboundedInputsAndOverflowsFailWithStageAndLane) {
  DecimatorBounds d;
  std::array<Interval, 32> in;
  in.fill(Interval::point(1.0));
  in[9] = {0.0, kInf};
  EXPECT_EQ(d.decimate(coefficients(), in).error(), (PhaseReturnFailure{PhaseReturnStage::Input, 9}));
  // A refused input leaves the state equal to that of a new object.
  EXPECT_TRUE(d == DecimatorBounds{});
  in.fill(Interval::point(1.7e308));
  std::expected<Interval, PhaseReturnFailure> overflow = Interval::zero();
  for (int n = 0; n < 3 && overflow.has_value(); ++n) overflow = d.decimate(coefficients(), in);
  ASSERT_FALSE(overflow.has_value());
  EXPECT_EQ(overflow.error().stage, PhaseReturnStage::Halfband1);
}

TEST(DecimatorBounds, PackedPathGivesTheSameEnclosures) {
  if (!base::cpu_features().avx2) GTEST_SKIP() << "no AVX2";
  // A copy of the shared taps with the packed path switched on, so the path is the one difference
  // between the two runs.
  DecimatorCoefficients with = coefficients();
  with.avx2 = 1;
  DecimatorBounds a, b;
  std::mt19937_64 rng(5);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  for (int n = 0; n < 2000; ++n) {
    std::array<Interval, 32> in;
    for (Interval& v : in) {
      const double x = rng() % 9 == 0 ? 0.0 : u(rng);
      // A third of the inputs are single points and the others are up to 2e-3 wide. Together with
      // the zeros above, this also gives exact zero intervals now and then.
      const double w = rng() % 3 == 0 ? 0.0 : std::fabs(u(rng)) * 1e-3;
      v = {x - w, x + w};
    }
    const auto ya = a.decimate(coefficients(), in);
    const auto yb = b.decimate(with, in);
    ASSERT_EQ(ya.has_value(), yb.has_value());
    ASSERT_EQ(*ya, *yb) << n;
  }
  EXPECT_TRUE(a == b);
}

TEST(HalfbandDecimator, EveryLevelGivesTheScalarBitsAndStates) {
  const auto levels = every_level();
  std::mt19937_64 rng(99);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  static constexpr double kSpecial[] = {0.0, -0.0, 4.9e-324, -3e-310, kNaN, kInf, -kInf, 1e300, -1e300};
  // The two forms keep separate decimators because they treat a bad input differently: one takes
  // it as zero and moves on, the other refuses the call and stays put.
  std::vector<HalfbandDecimator> plain(levels.size()), checked(levels.size());
  for (int n = 0; n < 100000; ++n) {
    std::array<double, 32> x;
    for (double& v : x) v = rng() % 64 == 0 ? kSpecial[rng() % std::size(kSpecial)] : u(rng);
    // Special values are rare, about one in 64, so most checked calls still succeed and both
    // outcomes are compared.
    if (n % 1000 == 999) {
      for (auto& d : checked) d.reset();
    }
    const double y0 = plain[0].decimate(levels[0], x);
    const auto c0 = checked[0].decimate_checked(levels[0], x);
    for (std::size_t l = 1; l < levels.size(); ++l) {
      // Comparing bit patterns tells -0.0 from 0.0, which == would not.
      ASSERT_EQ(std::bit_cast<std::uint64_t>(plain[l].decimate(levels[l], x)), std::bit_cast<std::uint64_t>(y0))
          << "level " << l << " call " << n;
      const auto cl = checked[l].decimate_checked(levels[l], x);
      ASSERT_EQ(cl.has_value(), c0.has_value());
      if (c0) {
        ASSERT_EQ(std::bit_cast<std::uint64_t>(*cl), std::bit_cast<std::uint64_t>(*c0));
      } else {
        ASSERT_EQ(cl.error(), c0.error());
      }
    }
  }
  // Equal outputs could hide rings that differ in samples not yet read at full weight, so the
  // states are compared too.
  for (std::size_t l = 1; l < levels.size(); ++l) {
    EXPECT_TRUE(plain[l] == plain[0]);
    EXPECT_TRUE(checked[l] == checked[0]);
  }
}

}  // namespace
