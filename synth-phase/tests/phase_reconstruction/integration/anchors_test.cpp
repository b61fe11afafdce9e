/*
 * Tests a four-slot cache of Taylor coefficients, keyed by the address of the frame they belong
 * to, that can move a stored expansion to a nearby point. The first two tests fix the replacement
 * order, the inputs that store and shift refuse, and the treatment of the last coefficient. The
 * final test prepares real coefficients, stores them, shifts them to several points and compares
 * them with a series computed independently in MPFR.
 */
#include "synth/phase_reconstruction/integration/mixture/anchors.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "synth_test/wavetable_fixture.hpp"

namespace synth {
namespace {

using dsp::Interval;
using synth_test::Harmonics;
using synth_test::Mp;

// Harmonic 1 is 0.3 + 0.1i and harmonic 2 is -0.2i, in the (a, b) order that exact_coefficient
// reads.
const Harmonics kAnchorTwo{{0.3, 0.1}, {0.0, -0.2}};

// Gives point intervals v, v + 1, ... v + 24. They match no real waveform, so they suit only tests
// of bookkeeping and exact copying.
std::array<Interval, 25> coefficients_of(double v) {
  std::array<Interval, 25> c{};
  for (std::size_t k = 0; k < 25; ++k) c[k] = Interval::point(v + static_cast<double>(k));
  return c;
}

TEST(AnchorCache, StoreReplacesCyclically) {
  std::array<FrameHarmonics, 5> frames{};
  for (auto& f : frames) f.bounds.fill(1.0);
  AnchorCache cache;
  // Four stores fill slots 0 to 3, which brings next round to 0 again.
  for (std::size_t i = 0; i < 4; ++i) EXPECT_TRUE(cache.store(frames[i], 0.1, 0.1, coefficients_of(i)));
  EXPECT_EQ(cache.next, 0u);
  EXPECT_TRUE(cache.store(frames[2], 0.2, 0.2, coefficients_of(9)));  // already cached: same slot
  EXPECT_EQ(cache.next, 0u);
  EXPECT_EQ(cache.slots[2].anchor, 0.2);
  // Slot 0 held frames[0], so this store evicts it and next moves to 1.
  EXPECT_TRUE(cache.store(frames[4], 0.1, 0.1, coefficients_of(4)));  // a fifth replaces slot next
  EXPECT_EQ(cache.slots[0].component, &frames[4]);
  EXPECT_EQ(cache.next, 1u);
  EXPECT_FALSE(cache.holds(&frames[0]));

  FrameHarmonics negative{};
  negative.bounds.fill(1.0);
  negative.bounds[7] = -1.0;
  FrameHarmonics signed_zero{};
  // Negative zero is accepted as a bound, unlike the -1.0 above; the refusal must follow the value
  // and not the sign bit.
  signed_zero.bounds.fill(-0.0);
  auto open = coefficients_of(0);
  // A single unbounded coefficient is enough for the entire set to be refused.
  open[3].upper = std::numeric_limits<double>::infinity();
  EXPECT_FALSE(cache.store(negative, 0.1, 0.1, coefficients_of(0)));
  EXPECT_FALSE(cache.store(frames[1], 0.1, std::nan(""), coefficients_of(0)));
  EXPECT_FALSE(cache.store(frames[1], 0.1, 0.1, open));
  EXPECT_TRUE(cache.store(signed_zero, 0.1, 0.1, coefficients_of(0)));
}

TEST(AnchorCache, ShiftEdges) {
  FrameHarmonics f{};
  f.bounds.fill(2.0);
  // The last bound differs from the others so that the check on coefficient 24 shows which bound
  // it was taken from.
  f.bounds[24] = 0.5;
  AnchorCache cache;
  const auto c = coefficients_of(1.0);
  ASSERT_TRUE(cache.store(f, 0.25, 0.25, c));
  const auto same = cache.shift(f, 0.25, 0.25);
  ASSERT_TRUE(same && same->present);
  // With no displacement the first 24 coefficients must come back bit for bit, without rounding
  // growth.
  for (std::size_t k = 0; k < 24; ++k) EXPECT_EQ(same->coefficients[k], c[k]) << k;
  // The stored value here was 25, yet the result is plus or minus bounds[24]: the last entry is
  // rebuilt from the frame's bound, not copied.
  EXPECT_EQ(same->coefficients[24], (Interval{-0.5, 0.5}));

  FrameHarmonics other{};
  EXPECT_FALSE(cache.shift(other, 0.25, 0.25));
  EXPECT_FALSE(cache.shift(f, 0.25, std::numeric_limits<double>::infinity()));
  EXPECT_FALSE(cache.shift(f, std::nan(""), 0.25));

  FrameHarmonics silent{};  // mass 0
  ASSERT_TRUE(cache.store(silent, 0.25, 0.25, c));
  // The stored coefficients run from 1 to 25, but zero bounds must force exact zeros even after a
  // move from 0.25 to [0.5, 0.6].
  const auto zero = cache.shift(silent, 0.5, 0.6);
  ASSERT_TRUE(zero && zero->present);
  for (const Interval& q : zero->coefficients) EXPECT_EQ(q, Interval::zero());

  FrameHarmonics exact_tail = f;
  // A zero last bound gives an interval of no width, where 0.5 gave [-0.5, 0.5] above.
  exact_tail.bounds[24] = 0.0;
  ASSERT_TRUE(cache.store(exact_tail, 0.25, 0.25, c));
  const auto no_widening = cache.shift(exact_tail, 0.25, 0.25);
  ASSERT_TRUE(no_widening);
  EXPECT_EQ(no_widening->coefficients[24], Interval::zero());
}

// 2 Re((a + ib) (i w)^j e^(i w x)) / j! summed over the harmonics: the j-th
// Taylor coefficient of the waveform at x.
void exact_coefficient(mpfr_t out, const Harmonics& h, unsigned j, double x) {
  Mp pi, w, t, c, s, term, fact;
  mpfr_const_pi(pi.v, MPFR_RNDN);
  mpfr_set_zero(out, 1);
  mpfr_fac_ui(fact.v, j, MPFR_RNDN);
  for (std::size_t n = 0; n < h.size(); ++n) {
    // Index n holds harmonic n + 1, so its angular frequency is w = 2 pi (n + 1) with x measured
    // in cycles.
    mpfr_mul_ui(w.v, pi.v, 2 * (n + 1), MPFR_RNDN);
    mpfr_mul_d(t.v, w.v, x, MPFR_RNDN);
    Mp quarter;
    // Multiplying by i^j is a turn of j quarter circles, so j pi / 2 is added to the angle. For j
    // = 1 the cosine becomes minus the sine, as the derivative requires.
    mpfr_mul_d(quarter.v, pi.v, 0.5 * j, MPFR_RNDN);
    mpfr_add(t.v, t.v, quarter.v, MPFR_RNDN);
    mpfr_sin_cos(s.v, c.v, t.v, MPFR_RNDN);
    mpfr_mul_d(c.v, c.v, h[n].first, MPFR_RNDN);
    mpfr_mul_d(s.v, s.v, h[n].second, MPFR_RNDN);
    // The real part of (a + ib)(c + is) is ac - bs.
    mpfr_sub(term.v, c.v, s.v, MPFR_RNDN);
    mpfr_pow_ui(w.v, w.v, j, MPFR_RNDN);
    mpfr_mul(term.v, term.v, w.v, MPFR_RNDN);
    mpfr_mul_ui(term.v, term.v, 2, MPFR_RNDN);
    mpfr_div(term.v, term.v, fact.v, MPFR_RNDN);
    mpfr_add(out, out, term.v, MPFR_RNDN);
  }
}

TEST(AnchorCache, ShiftedCoefficientsContainTheExactSeries) {
  const FrameHarmonics frame = synth_test::frame_harmonics(kAnchorTwo);
  const double anchor = 0.3;
  const auto prepared = completion::prepare_components({&frame, nullptr, nullptr, nullptr}, 1, anchor, anchor);
  ASSERT_TRUE(prepared[0].present);
  EXPECT_FALSE(prepared[1].present);
  // There are four component places, so a count of 5 must leave even the first one absent although
  // its frame is given.
  EXPECT_FALSE(completion::prepare_components({&frame, &frame, nullptr, nullptr}, 5, anchor, anchor)[0].present);
  AnchorCache cache;
  ASSERT_TRUE(cache.store(frame, anchor, anchor, prepared[0].coefficients));
  // Covers no move, a very small one, and moves of 0.01 back and 0.03 forward from the anchor.
  for (double x : {0.3, 0.3 + 1.0 / 4096.0, 0.3 - 0.01, 0.33}) {
    const auto shifted = cache.shift(frame, x, x);
    ASSERT_TRUE(shifted) << x;
    // Stops before index 24, which ShiftEdges shows to be an interval built from the frame's bound
    // rather than a narrow coefficient.
    for (unsigned j = 0; j < 24; ++j) {
      Mp exact;
      exact_coefficient(exact.v, kAnchorTwo, j, x);
      EXPECT_LE(shifted->coefficients[j].lower, exact.down()) << x << " " << j;
      EXPECT_GE(shifted->coefficients[j].upper, exact.up()) << x << " " << j;
    }
  }
}

}  // namespace
}  // namespace synth
