/*
 * Checks how a wavetable template is validated, how it is bound to a sample rate, and how a read
 * at a position and frequency splits into weighted frame and level components. The geometry and
 * classification tests build silent templates through plain_levels, plain and bind, so the
 * expected numbers follow from lengths, frame counts and bounds alone. A binding goes to
 * classify_read, and the result goes to variation_bound together with that same binding. The last
 * test uses real harmonics and compares cells and value grid with a high-precision waveform.
 */
#include <gtest/gtest.h>
#include <xmmintrin.h>

#include <cmath>
#include <limits>

#include "base/invariant.hpp"
#include "base/numbers.hpp"
#include "synth/wavetable/reconstruction/cells.hpp"
#include "synth/wavetable/reconstruction/geometry.hpp"
#include "synth_test/wavetable_fixture.hpp"
#include "../support/interval_checks.hpp"

namespace {

using dsp::Interval;
using synth::WavetableTemplate;

using base::kNaN;

// Silent frames with zero cells: enough for geometry.
std::vector<synth::WavetableLevel> plain_levels(std::vector<std::uint64_t> lengths, std::size_t frames) {
  std::vector<synth::WavetableLevel> levels;
  for (std::uint64_t n : lengths) {
    synth::WavetableLevel level;
    level.length = n;
    level.extra = 0.25;
    for (std::size_t f = 0; f < frames; ++f) {
      synth::WavetableFrame frame;
      frame.harmonics.silent = true;
      frame.cells.resize(n);
      level.frames.push_back(std::move(frame));
    }
    levels.push_back(std::move(level));
  }
  return levels;
}

// The bounds are fixed because VariationBound counts on them: the second, third and fourth are
// slope 2, frame step 0.5 and floor 1e-9. A refused build records a failure and yields null.
std::shared_ptr<const WavetableTemplate> plain(std::vector<std::uint64_t> lengths, std::size_t frames) {
  auto t = WavetableTemplate::build(plain_levels(std::move(lengths), frames), {1.0, 2.0, 0.5, 1e-9, 1e-12});
  EXPECT_TRUE(t.has_value());
  return t ? *t : nullptr;
}

// Passes no lease, so no pool is charged. At the default rate the frequency limit is 0.45 * 48000
// = 21600 and the band of a level of length n ends at 21600 / n, which gives the band edges used
// below.
synth::WavetableRateBinding bind(std::shared_ptr<const WavetableTemplate> t, double rate = 48000.0) {
  auto request = synth::WavetableGeometryRequest::make(std::move(t), rate);
  EXPECT_TRUE(request.has_value());
  auto binding = synth::WavetableRateBinding::bind(*request, std::nullopt);
  EXPECT_TRUE(binding.has_value());
  return std::move(*binding);
}

using synth_test::contains;
// Uses the midpoints of the offset and slope intervals, so it gives the nominal weight, not its
// enclosure. x is a position for frame weights and a frequency for level weights.
double weight_at(const synth::AffineWeight& w, double x) {
  return 0.5 * (w.offset.lower + w.offset.upper) + 0.5 * (w.slope.lower + w.slope.upper) * x;
}

TEST(WavetableTemplate, ConstructorRefusesWhatReadsCannotAddress) {
  struct Case {
    const char* name;
    std::vector<synth::WavetableLevel> levels;
    synth::TemplateError error;
  };
  auto unequal = plain_levels({16, 8}, 3);
  unequal[1].frames.pop_back();
  auto wrong_cells = plain_levels({16}, 2);
  wrong_cells[0].frames[1].cells.resize(15);
  std::vector<Case> cases;
  cases.push_back({"257 frames", plain_levels({8}, 257), synth::TemplateError::FrameCount});
  cases.push_back({"no frames", plain_levels({8}, 0), synth::TemplateError::FrameCount});
  cases.push_back({"no levels", {}, synth::TemplateError::NoLevels});
  cases.push_back({"unequal frame counts", std::move(unequal), synth::TemplateError::UnequalFrameCounts});
  cases.push_back({"length 24", plain_levels({24}, 1), synth::TemplateError::TableLength});
  cases.push_back({"cells differ from length", std::move(wrong_cells), synth::TemplateError::CellCount});
  for (Case& c : cases) {
    auto t = WavetableTemplate::build(std::move(c.levels), {});
    ASSERT_FALSE(t.has_value()) << c.name;
    EXPECT_EQ(t.error(), c.error) << c.name;
  }
  // 256 frames is the largest count accepted, one below the case refused above. The next two lines
  // use valid levels, so the bounds alone cause the refusal.
  EXPECT_TRUE(WavetableTemplate::build(plain_levels({8}, 256), {}).has_value());
  EXPECT_FALSE(WavetableTemplate::build(plain_levels({8}, 2), {kNaN, 0, 0, 0, 0}).has_value());
  EXPECT_FALSE(WavetableTemplate::build(plain_levels({8}, 2), {0, 0, 0, 0, -1.0}).has_value());
}

TEST(WavetableGeometry, RequestNeedsPositiveFiniteRate) {
  auto t = plain({16, 8}, 1);
  for (double rate : {0.0, -48000.0, kNaN, std::numeric_limits<double>::infinity()}) {
    EXPECT_FALSE(synth::WavetableGeometryRequest::make(t, rate).has_value()) << rate;
  }
  auto r = synth::WavetableGeometryRequest::make(t, 48000.0);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->byte_size, 64u);
  EXPECT_EQ(r->level_count, 2u);
}

TEST(WavetableGeometry, BindRefusesFlushToZero) {
  auto request = synth::WavetableGeometryRequest::make(plain({16}, 1), 48000.0);
  const unsigned saved = _mm_getcsr();
  // 0x8000 is the flush-to-zero bit of MXCSR. The register is restored before the first assertion,
  // because a failing ASSERT returns at once and would leave the mode set for later tests.
  _mm_setcsr(saved | 0x8000);
  auto binding = synth::WavetableRateBinding::bind(*request, std::nullopt);
  _mm_setcsr(saved);
  ASSERT_FALSE(binding.has_value());
  EXPECT_EQ(binding.error(), synth::WavetableMixtureError::UnsupportedArithmetic);
  EXPECT_EQ(synth::display_text(binding.error()), "UnsupportedArithmetic");
}

TEST(WavetableGeometry, BandsAndLeaseLifetime) {
  dsp::ResourcePool pool({1000, 4});
  auto t = plain({32, 16}, 2);
  auto request = synth::WavetableGeometryRequest::make(t, 48000.0);
  {
    auto lease = synth::GeometryLease::reserve(pool, request->byte_size);
    ASSERT_TRUE(lease.has_value());
    EXPECT_EQ(pool.retained(), (dsp::StorageSize{64, 1}));
    // Moving the lease into the binding moves the charge with it: the pool still holds 64 bytes
    // and drops to zero when the scope destroys the binding.
    auto binding = synth::WavetableRateBinding::bind(*request, std::move(*lease));
    ASSERT_TRUE(binding.has_value());
    EXPECT_EQ(binding->frequency_limit, 0.45 * 48000.0);
    ASSERT_EQ(binding->bands.size(), 2u);
    // Level 0 has no level before it, so its band starts at half its top: 675 * 0.5 = 337.5. Level
    // 1 starts where level 0 ends, at 675, and reaches 1350.
    EXPECT_EQ(binding->bands[0].low, 21600.0 / 32 * 0.5);
    EXPECT_EQ(binding->bands[0].width, 21600.0 / 32 - 21600.0 / 32 * 0.5);
    EXPECT_EQ(binding->bands[1].low, 21600.0 / 32);
    EXPECT_EQ(binding->bands[1].width, 21600.0 / 16 - 21600.0 / 32);
    EXPECT_EQ(pool.retained(), (dsp::StorageSize{64, 1}));
    EXPECT_EQ(t.use_count(), 3);
  }
  EXPECT_EQ(pool.retained(), (dsp::StorageSize{}));

  // A NaN level bound fails the binding and hands the lease back.
  auto levels = plain_levels({32, 16}, 1);
  levels[0].extra = kNaN;
  auto bad = *WavetableTemplate::build(std::move(levels), {});
  auto bad_request = synth::WavetableGeometryRequest::make(bad, 48000.0);
  auto lease = synth::GeometryLease::reserve(pool, bad_request->byte_size);
  auto failed = synth::WavetableRateBinding::bind(*bad_request, std::move(*lease));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), synth::WavetableMixtureError::NonfiniteBounds);
  EXPECT_EQ(pool.retained(), (dsp::StorageSize{}));
  // The two owners are bad and its request, so the failed bind kept no reference.
  EXPECT_EQ(bad.use_count(), 2);

  // A lease of another size is a broken invariant.
  auto small = synth::GeometryLease::reserve(pool, 32);
  // The request asks for 64 bytes. A 32-byte lease throws instead of returning an error, and
  // unwinding still hands the lease back, as the empty pool below shows.
  try {
    (void)synth::WavetableRateBinding::bind(*request, std::move(*small));
    ADD_FAILURE() << "no invariant failure";
  } catch (const base::InvariantFailure& e) {
    EXPECT_EQ(e.message(), "rate binding geometry lease mismatch");
  }
  EXPECT_EQ(pool.retained(), (dsp::StorageSize{}));
}

TEST(WavetableGeometry, SampleSlices) {
  auto binding = bind(plain({32, 16}, 3));
  auto s = binding.sample_slice(1, 2);
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->count, 16u);
  EXPECT_EQ(s->cells, binding.wavetable->level(1).frames[2].cells.data());
  EXPECT_FALSE(binding.sample_slice(2, 0).has_value());
  EXPECT_FALSE(binding.sample_slice(0, 3).has_value());
  binding.rate = kNaN;
  EXPECT_FALSE(binding.sample_slice(0, 0).has_value());
}

TEST(WavetableClassify, PositionIntervals) {
  auto binding = bind(plain({16}, 5));
  const Interval f{100.0, 100.0};
  // Five frames lie at 0, 0.25, 0.5, 0.75 and 1, so the whole range falls between frames 1 and 2.
  // On the scaled position 4x, frame 2 gets 4x - 1 and frame 1 the rest, 2 - 4x: at 0.35 that is
  // 0.4 and 0.6.
  auto g = synth::classify::classify_read(binding, {0.30, 0.40}, f, f, {}, {});
  ASSERT_TRUE(g.has_value());
  ASSERT_EQ(g->count, 2);
  EXPECT_EQ(g->components[0].frame, 1);
  EXPECT_EQ(g->components[1].frame, 2);
  for (double x : {0.30, 0.35, 0.40}) {
    EXPECT_DOUBLE_EQ(weight_at(g->components[0].frame_weight, x), 2.0 - 4.0 * x);
    EXPECT_DOUBLE_EQ(weight_at(g->components[1].frame_weight, x), 4.0 * x - 1.0);
  }
  // This range passes the frames at 0.25 and 0.5, so no single pair of affine weights covers it.
  EXPECT_FALSE(synth::classify::classify_read(binding, {0.20, 0.60}, f, f, {}, {}).has_value());
  struct Alone {
    Interval position;
    int frame;
  };
  for (const Alone& c : {Alone{{-0.5, 0.0}, 0}, Alone{{1.0, 1.5}, 4}}) {
    auto a = synth::classify::classify_read(binding, c.position, f, f, {}, {});
    ASSERT_TRUE(a.has_value());
    ASSERT_EQ(a->count, 1);
    EXPECT_EQ(a->components[0].frame, c.frame);
    EXPECT_EQ(a->components[0].frame_weight.offset, Interval::point(1.0));
  }
  // Zero lies inside this range. The clamped weight has a corner there, so it is not affine over
  // the range.
  EXPECT_FALSE(synth::classify::classify_read(binding, {-0.1, 0.1}, f, f, {}, {}).has_value());
  EXPECT_FALSE(synth::classify::classify_read(binding, {0.1, kNaN}, f, f, {}, {}).has_value());
}

TEST(WavetableClassify, ExactPositions) {
  auto wide = bind(plain({8}, 256));
  const Interval f{100.0, 100.0};
  auto g = synth::classify::classify_read(wide, {1.0, 1.0}, f, f, {true, 1.0}, {});
  ASSERT_TRUE(g.has_value());
  ASSERT_EQ(g->count, 1);
  EXPECT_EQ(g->components[0].frame, 255);
  auto five = bind(plain({16}, 5));
  // An exact position turns the weights into constants held in the offset: at 0.35 they are 0.6
  // and 0.4. The exact value has to lie in the interval, so 0.5 is refused below.
  auto p = synth::classify::classify_read(five, {0.3, 0.4}, f, f, {true, 0.35}, {});
  ASSERT_TRUE(p.has_value());
  ASSERT_EQ(p->count, 2);
  EXPECT_EQ(p->components[0].frame, 1);
  EXPECT_TRUE(contains(p->components[0].frame_weight.offset, 2.0 - 4.0 * 0.35));
  EXPECT_EQ(p->components[1].frame_weight.offset, Interval::point(4.0 * 0.35 - 1.0));
  EXPECT_EQ(p->exact_position, 1);
  EXPECT_FALSE(synth::classify::classify_read(five, {0.3, 0.4}, f, f, {true, 0.5}, {}).has_value());
}

TEST(WavetableClassify, Levels) {
  auto binding = bind(plain({32, 16}, 1));  // band 0 [337.5, 675], band 1 [675, 1350]
  const Interval pos{0.0, 0.0};
  struct Case {
    Interval first, second;
    synth::classify::ExactValue exact;
    int count;      // 0: declines
    int level;      // level of the first component
  };
  // The level fraction is (|f| - low) / width: 500 gives 162.5 / 337.5, about 0.48, and mixes
  // levels 0 and 1. Ranges that cross 337.5 or 675 are declined, while -10 to 10 stays below 337.5
  // in magnitude and reads level 0 alone. Level 1 is the last, so 700 to 800 has no next level to
  // mix in.
  const Case cases[] = {
      {{675, 675}, {675, 675}, {true, 675}, 1, 1},        // fraction 1: next level alone
      {{300, 300}, {300, 300}, {true, 300}, 1, 0},        // fraction below 0: level alone
      {{-300, -300}, {-300, -300}, {true, -300}, 1, 0},
      {{500, 500}, {500, 500}, {true, 500}, 2, 0},
      {{400, 500}, {400, 500}, {true, 600}, 0, 0},        // exact value outside
      {{400, 500}, {400, 500}, {}, 2, 0},
      {{-500, -400}, {-500, -400}, {}, 2, 0},
      {{-10, 10}, {-10, 10}, {}, 1, 0},
      {{300, 500}, {300, 500}, {}, 0, 0},
      {{600, 700}, {600, 700}, {}, 0, 0},
      {{700, 800}, {700, 800}, {}, 1, 1},
  };
  for (const Case& c : cases) {
    auto g = synth::classify::classify_read(binding, pos, c.first, c.second, {}, c.exact);
    if (c.count == 0) {
      EXPECT_FALSE(g.has_value()) << c.first.lower;
      continue;
    }
    ASSERT_TRUE(g.has_value()) << c.first.lower;
    EXPECT_EQ(g->count, c.count) << c.first.lower;
    EXPECT_EQ(g->components[0].level, static_cast<std::uint64_t>(c.level)) << c.first.lower;
  }
  auto g = synth::classify::classify_read(binding, pos, {400, 500}, {400, 500}, {}, {});
  // t is 112.5 / 337.5 = 1/3. The check at -450 expects the same value, so the slope has to change
  // sign for negative frequencies.
  const double t = (450.0 - 337.5) / 337.5;
  EXPECT_NEAR(weight_at(g->components[1].level_weight, 450.0), t, 1e-15);
  EXPECT_NEAR(weight_at(g->components[0].level_weight, 450.0), 1.0 - t, 1e-15);
  auto n = synth::classify::classify_read(binding, pos, {-500, -400}, {-500, -400}, {}, {});
  EXPECT_NEAR(weight_at(n->components[1].level_weight, -450.0), t, 1e-15);

  auto one = bind(plain({16}, 1));
  for (double f : {10.0, 5000.0, 1e6}) {
    auto a = synth::classify::classify_read(one, pos, {f, f}, {f, f}, {}, {});
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(a->count, 1);
    EXPECT_EQ(a->components[0].level, 0u);
  }
}

TEST(WavetableClassify, VariationBound) {
  auto binding = bind(plain({32, 16}, 5));  // floor 1e-9, slope 2, frame step 0.5, extra 0.25
  auto other = bind(plain({32, 16}, 5));
  // With exact position and frequency the weights are constants, so the changes of 0.1 and 5.0 add
  // nothing. What remains is the floor plus slope times phase change, 1e-9 + 2 * 0.01.
  auto exact = synth::classify::classify_read(binding, {0.3, 0.3}, {500, 500}, {500, 500}, {true, 0.3}, {true, 500});
  auto v = synth::classify::variation_bound(binding, *exact, 0.01, 0.1, 5.0);
  ASSERT_TRUE(v.has_value());
  EXPECT_GE(*v, 1e-9 + 0.02);
  EXPECT_LE(*v, (1e-9 + 0.02) * (1 + 1e-15));
  auto wide = synth::classify::classify_read(binding, {0.3, 0.35}, {400, 500}, {400, 500}, {}, {});
  auto w = synth::classify::variation_bound(binding, *wide, 0.01, 0.1, 5.0);
  ASSERT_TRUE(w.has_value());
  // Position adds 0.5 per frame step * 4 steps * 0.1 = 0.2, and frequency adds 0.25 * 5 / 337.5,
  // about 0.0037. The bound may exceed the sum by rounding but must not fall below it.
  const double expected = 1e-9 + 0.02 + 0.5 * 4 * 0.1 + 0.25 * (5.0 / 337.5);
  EXPECT_GE(*w, expected);
  EXPECT_LE(*w, expected * (1 + 1e-12));
  // other has the same shape but is a separate binding, so matching numbers do not make it
  // acceptable.
  EXPECT_FALSE(synth::classify::variation_bound(other, *wide, 0.01, 0.1, 5.0).has_value());
  EXPECT_FALSE(synth::classify::variation_bound(binding, *wide, kNaN, 0.1, 5.0).has_value());
}

TEST(WavetableMixture, Helpers) {
  EXPECT_EQ(synth::mixture::rounding_bound(0.0), Interval::point(Interval::kTiny));
  const Interval r = synth::mixture::rounding_bound(4.0);
  EXPECT_TRUE(contains(r, 4.0 * 0x1p-53 + Interval::kTiny));
  // The band runs from 300 to 400. Below and above it the clamped fraction is exactly 0 or 1 and
  // has no rounding error; inside it the error is positive but tiny.
  EXPECT_EQ(synth::mixture::fraction_rounding({100, 200}, 300, 100), Interval::zero());
  EXPECT_EQ(synth::mixture::fraction_rounding({450, 500}, 300, 100), Interval::zero());
  const Interval fr = synth::mixture::fraction_rounding({350, 360}, 300, 100);
  EXPECT_GT(fr.lower, 0.0);
  EXPECT_LT(fr.upper, 1e-15);
  const synth::AffineWeight bad{{kNaN, 1.0}, {0.0, 0.0}, synth::kWeightFrequency};
  EXPECT_EQ(synth::mixture::complement_weight(bad).tag, synth::kWeightMissing);
  const synth::AffineWeight good{{1.0, 2.0}, {0.25, 0.25}, synth::kWeightFrequency};
  const auto c = synth::mixture::complement_weight(good);
  // One minus the weight negates the slope and swaps its ends, so [1, 2] becomes [-2, -1]. The
  // offset becomes 1 - 0.25 = 0.75.
  EXPECT_EQ(c.slope, (Interval{-2.0, -1.0}));
  EXPECT_TRUE(contains(c.offset, 0.75));
  EXPECT_EQ(c.tag, synth::kWeightFrequency);
  const auto same = synth::mixture::pair_weights(3, 3, 0, 0.5);
  EXPECT_EQ(same.count, 1);
  EXPECT_EQ(same.entries[1].weight.tag, synth::kWeightMissing);
}

TEST(WavetableCells, PeriodicAddress) {
  struct Case {
    std::int64_t p;
    std::uint64_t n, cell;
  };
  // The remainder is never negative here, unlike C++ %, where -9 % 8 is -1. The smallest int64 is
  // a multiple of 8 and has no positive counterpart, so negating it first would overflow.
  for (const Case& c : {Case{-1, 8, 7}, Case{-8, 8, 0}, Case{-9, 8, 7}, Case{0, 8, 0}, Case{9, 8, 1},
                        Case{std::numeric_limits<std::int64_t>::min(), 8, 0}}) {
    EXPECT_EQ(synth::wavetable_cells::address(c.p, c.n), c.cell) << c.p;
  }
}

TEST(WavetableFixtureTest, BoundsHold) {
  // The cells reproduce the waveform within the table error at sampled phases.
  auto fx = synth_test::WavetableFixture::build({16, 2, {{{0.5, 0.0}}, {{0.3, 0.1}, {0.0, -0.2}, {0.05, 0.05}}}});
  ASSERT_TRUE(fx.wavetable);
  const double err = fx.wavetable->bounds().table_error_bound;
  EXPECT_GT(err, 0.0);
  EXPECT_LT(err, 1e-5);
  synth_test::Mp phi, exact;
  for (std::uint64_t l = 0; l < 2; ++l) {
    const auto& level = fx.wavetable->level(l);
    for (std::size_t f = 0; f < level.frames.size(); ++f) {
      // On a table of 16 points, s * 16 / 97 is whole only at s = 0, so the samples fall inside
      // cells rather than on their edges.
      for (int s = 0; s < 97; ++s) {
        const double x = s / 97.0;
        const double pos = x * static_cast<double>(level.length);
        const auto k = static_cast<std::size_t>(pos);
        const double u = pos - static_cast<double>(k);
        const auto& cell = level.frames[f].cells[k];
        long double v = 0;
        for (int j = 7; j >= 0; --j) v = v * u + cell[j];
        mpfr_set_d(phi.v, x, MPFR_RNDN);
        synth_test::waveform(exact.v, fx.harmonics[l][f], phi.v);
        const double w = mpfr_get_d(exact.v, MPFR_RNDN);
        EXPECT_LE(std::fabs(static_cast<double>(v) - w), err + 1e-15);
        // The value grid encloses the cells over a small phase range around x.
        const auto& row = fx.wavetable->value_grid()[l];
        // At s = 0 the range starts at -0.01, so the grid also has to wrap phases below zero. The
        // checks allow err because the grid encloses the cells, which may differ that much from
        // the waveform.
        const Interval b = dsp::periodic::frames::grid_cell_bounds(row.tables, f, x - 0.01, x + 0.01,
                                                                   row.whole_period[f]);
        EXPECT_LE(b.lower, w + err) << x;
        EXPECT_GE(b.upper, w - err) << x;
        EXPECT_TRUE(contains(row.whole_period[f], w));
      }
    }
  }
}

}  // namespace
