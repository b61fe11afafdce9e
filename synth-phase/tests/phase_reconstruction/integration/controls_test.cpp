/*
 * Checks interval evaluation of polynomial channels against exact rational arithmetic. A slice 0
 * to 31 and a part y in [0, 1] map to x = (slice + y) / 32 - 1/2, and a width w gives h = w / 32;
 * channels then yield Taylor coefficients at x, views scaled by powers of h, or plain values.
 * ControlsFixture owns the coefficients and product tables that its channels point into, so it
 * must outlive them, and an entry filled by one read is reused by later ones. Packed runs are
 * limited to machines with AVX2.
 */
#include "synth/phase_reconstruction/integration/controls/channels.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "../trajectory/exact.hpp"
#include "fixture.hpp"
#include "synth/phase_reconstruction/integration/mixture/block_time.hpp"

namespace synth {
namespace {

using dsp::Interval;
using synth_test::contains;
using synth_test::ControlsFixture;

TEST(BlockTime, MapsSlicePartsToCentredStepTime) {
  const auto first = mixture::block_time(0, 0.0, 1.0);
  ASSERT_TRUE(first.has_value());
  // Slice 0 covers (0 + 0) / 32 - 1/2 = -1/2 up to (0 + 1) / 32 - 1/2 = -15/32. The width bound
  // below leaves little room above the exact 1/32 = 0.03125, so a loose enclosure fails too.
  EXPECT_TRUE(contains(*first, mpq_class(-1, 2)) && contains(*first, mpq_class(-15, 32)));
  EXPECT_TRUE(first->upper - first->lower < 0.0313);
  const auto last = mixture::block_time(31, 0.0, 1.0);
  ASSERT_TRUE(last.has_value());
  EXPECT_TRUE(contains(*last, mpq_class(15, 32)) && contains(*last, mpq_class(1, 2)));
  EXPECT_LE(last->upper, 0.5 + 1e-15);
  struct Case {
    std::uint64_t slice;
    double b, c;
  };
  const double nan = std::nan("");
  // In order: a slice past 31, ends reversed, a start below 0, an end above 1, a NaN start and an
  // infinite end. Each must give an empty result instead of an interval.
  for (const Case c : {Case{32, 0.0, 1.0}, Case{0, 0.6, 0.5}, Case{3, -0.1, 0.5}, Case{3, 0.2, 1.5},
                       Case{3, nan, 0.5}, Case{3, 0.0, std::numeric_limits<double>::infinity()}}) {
    EXPECT_FALSE(mixture::block_time(c.slice, c.b, c.c).has_value()) << c.slice << " " << c.b << " " << c.c;
  }
}

TEST(ControlChannel, DegreeZeroReadsItsConstant) {
  ControlsFixture f({0, 0, 0, 0}, 1, false);
  const ControlChannel& ch = f.controls.channels[2];
  const Interval c0 = f.coefficients[2][0];
  for (const bool packed : synth_test::packed_flags()) {
    const ChannelView v = ch.view({0.1, 0.2}, {0.01, 0.01}, packed);
    // A constant has no dependence on x or h, so the view must return the stored interval
    // unchanged, while coefficients_at below is only held to enclosing it.
    EXPECT_EQ(v[0], c0);
    for (std::size_t k = 1; k < 20; ++k) EXPECT_TRUE(v[k].is_exact_zero());
    const ChannelView at = ch.coefficients_at({0.1, 0.2}, packed);
    EXPECT_TRUE(at[0].lower <= c0.lower && c0.upper <= at[0].upper);
    for (std::size_t k = 1; k < 20; ++k) EXPECT_TRUE(at[k].is_exact_zero());
  }
}

TEST(ControlChannel, TopAndMidpointCoefficientsAreProductEntries) {
  for (const bool packed : synth_test::packed_flags()) {
    ControlsFixture f({19, 7, 3, 1}, 2, false);
    for (std::size_t s = 0; s < 4; ++s) {
      const ControlChannel& ch = f.controls.channels[s];
      const std::size_t d = ch.degree;
      for (const Interval x : {Interval{0.3, 0.4}, Interval{-0.5, 0.5}, Interval{-0.25, -0.25}}) {
        // The top Taylor coefficient is C(d, d) * c[d], with no power of x left, so it is the same
        // table entry for every x, whether wide or a single point.
        EXPECT_EQ(ch.coefficient_at(d, x), ch.product(d, d));
        // The expected side multiplies by one through Interval::mul so that it carries the same
        // rounding as the table entry; the comparison is exact.
        EXPECT_EQ(ch.coefficient_at(d, x), Interval::mul(f.coefficients[s][d], {1.0, 1.0}));
      }
      const ChannelView at_zero = ch.coefficients_at(Interval::zero(), packed);
      for (std::size_t j = 0; j < 20; ++j) {
        // At x = 0 the terms with m > j vanish, leaving entry (j, j) for j up to the degree and an
        // exact zero above it.
        EXPECT_EQ(ch.coefficient_at(j, Interval::zero()), j <= d ? ch.product(j, j) : Interval::zero());
        EXPECT_EQ(at_zero[j], j <= d ? ch.product(j, j) : Interval::zero()) << packed << " " << s << " " << j;
      }
    }
  }
}

TEST(ControlChannel, EntriesAreComputedOnceAndSeedsAreKept) {
  ControlsFixture f({5, 0, 0, 0}, 3, false);
  const ControlChannel& ch = f.controls.channels[0];
  const Interval first = ch.coefficient_at(2, {0.1, 0.1});
  // Coefficient 4 feeds coefficient 2 through C(4, 2) * c[4], so a recomputation would show this
  // change. The second read has to come from the stored entries.
  f.coefficients[0][4] = {1e6, 1e6};
  EXPECT_EQ(ch.coefficient_at(2, {0.1, 0.1}), first);
  const Interval seed{-7.0, 9.0};
  // An entry set before its first read takes the place of the computed one. Channel 1 has degree
  // 0, so its coefficient 0 is entry (0, 0) alone and the seed comes back whatever x is.
  f.products[1].entries[ChannelProducts::index(0, 0)].set(seed);
  EXPECT_EQ(f.controls.channels[1].coefficient_at(0, {0.2, 0.3}), seed);
}

TEST(ControlChannelDeath, EntryIndicesOutsideTheTableStop) {
  ControlsFixture f({5, 0, 0, 0}, 3, false);
  // Rows end at 19, and a column may not exceed its row, which is why (3, 4) stops although both
  // indices are below 20.
  EXPECT_DEATH((void)f.controls.channels[0].product(20, 0), "channel product entry \\(20, 0\\)");
  EXPECT_DEATH((void)f.controls.channels[0].product(3, 4), "channel product entry \\(3, 4\\)");
  // The death statement runs in a child process, so both calls to set belong inside it and the
  // slot in this process stays unset.
  EXPECT_DEATH(f.products[0].entries[0].set({1.0, 1.0}); f.products[0].entries[0].set({1.0, 1.0}),
               "once-settable slot set twice");
}

TEST(IntegrationControls, InvalidWidthsAndPlacesFailEveryOperation) {
  ControlsFixture f({6, 4, 2, 1}, 4, false);
  const double nan = std::nan("");
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    std::uint64_t slice;
    double s0, s1, w;
  };
  for (const bool packed : synth_test::packed_flags()) {
    // The first four cases spoil only the width: zero, negative, NaN and infinite. The rest keep a
    // good width and spoil the place: slice 32, an end above 1, reversed ends and a negative
    // start.
    for (const Case c : {Case{3, 0.2, 0.4, 0.0}, Case{3, 0.2, 0.4, -1.0}, Case{3, 0.2, 0.4, nan},
                         Case{3, 0.2, 0.4, inf}, Case{32, 0.2, 0.4, 0.1}, Case{3, 0.2, 1.5, 0.1},
                         Case{3, 0.5, 0.4, 0.1}, Case{3, -0.5, 0.4, 0.1}}) {
      EXPECT_FALSE(f.controls.leading_views(c.slice, c.s0, c.s1, c.w, packed).has_value());
      EXPECT_FALSE(f.controls.cell_views(c.slice, c.s0, c.s1, c.w, packed).has_value());
      EXPECT_FALSE(f.controls.leading_values_at(c.slice, c.s0, c.s1, c.w).has_value());
      EXPECT_FALSE(f.controls.values_at(c.slice, c.s0, c.s1, c.w).has_value());
    }
    // The same place with a good width succeeds, which ties the first four failures to the width
    // alone.
    EXPECT_TRUE(f.controls.cell_views(3, 0.2, 0.4, 0.1, packed).has_value());
  }
  // Views that overflow fail as well.
  ControlsFixture huge({19, 1, 1, 1}, 5, false, 1e305);
  // Binomial factors such as C(19, 9) = 92378 can carry coefficients near 1e305 past the largest
  // double, about 1.8e308.
  EXPECT_FALSE(huge.controls.leading_views(0, 0.0, 0.0, 1.0, false).has_value());
  // Slice 16 at part 0 is x = 16/32 - 1/2 = 0, where a value reduces to its constant coefficient,
  // at most 1e305 in size, so the same channels still give a finite result.
  EXPECT_TRUE(huge.controls.leading_values_at(16, 0.0, 0.0, 1.0).has_value());
}

TEST(IntegrationControls, ViewsAndValuesEncloseTheExactTaylorCoefficients) {
  struct Place {
    std::uint64_t slice;
    double s0, s1, w;
  };
  for (const bool packed : synth_test::packed_flags()) {
    ControlsFixture f({19, 12, 5, 0}, 6, packed);
    for (const Place p : {Place{0, 0.0, 0.0, 1.0}, Place{7, 0.25, 0.5, 0.125}, Place{31, 0.9, 1.0, 0.5}}) {
      const auto views = f.controls.cell_views(p.slice, p.s0, p.s1, p.w, packed);
      const auto values = f.controls.values_at(p.slice, p.s0, p.s1, p.w);
      ASSERT_TRUE(views.has_value() && values.has_value());
      const mpq_class h = mpq_class(p.w) / 32;
      // Both ends and the midpoint are tried, since one enclosure must hold for the whole range.
      // For slice 7 with y = 0.25, x = 7.25/32 - 1/2 = -0.2734375, and w = 0.125 gives h = 1/256.
      for (const mpq_class& y : {mpq_class(p.s0), mpq_class((mpq_class(p.s0) + mpq_class(p.s1)) / 2), mpq_class(p.s1)}) {
        const mpq_class xq = (mpq_class(static_cast<unsigned long>(p.slice)) + y) / 32 - mpq_class(1, 2);
        for (std::size_t s = 0; s < 4; ++s) {
          const auto c = f.exact(s);
          for (std::size_t k = 0; k < 20; ++k) {
            // Past the channel's degree the exact coefficient is zero, and the view must still
            // contain it.
            const mpq_class want = k < c.size() ? synth_test::taylor_coefficient(c, k, xq, h) : mpq_class(0);
            EXPECT_TRUE(contains((*views)[s][k], want))
                << packed << " slice " << p.slice << " slot " << s << " k " << k;
          }
          EXPECT_TRUE(contains((*values)[s], synth_test::evaluate(c, xq))) << s;
        }
      }
    }
  }
}

TEST(IntegrationControls, PackedAndPortableCoefficientsAgreeInEnclosure) {
  if (!base::cpu_features().avx2) GTEST_SKIP() << "no AVX2";
  ControlsFixture f({19, 9, 0, 0}, 8, true);
  for (const Interval x : {Interval{-0.5, -0.46875}, Interval{0.01, 0.02}, Interval{0.125, 0.125}}) {
    for (std::size_t s = 0; s < 2; ++s) {
      const ChannelView a = f.controls.channels[s].coefficients_at(x, false);
      const ChannelView b = f.controls.channels[s].coefficients_at(x, true);
      for (std::size_t k = 0; k < 20; ++k) {
        const double lo = a[k].lower > b[k].lower ? a[k].lower : b[k].lower;
        const double hi = a[k].upper < b[k].upper ? a[k].upper : b[k].upper;
        EXPECT_LE(lo, hi) << s << " " << k;  // they overlap: both hold the exact values
        // Overlap alone would also pass for a needlessly wide interval, so the lower ends must
        // agree closely as well.
        EXPECT_NEAR(a[k].lower, b[k].lower, 1e-12 * (1.0 + std::fabs(a[k].lower)));
      }
    }
  }
}

}  // namespace
}  // namespace synth
