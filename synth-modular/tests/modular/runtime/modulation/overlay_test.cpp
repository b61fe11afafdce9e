/*
 * Exercises the modulation overlay, which adds evaluated expressions to control values and can
 * later put the bases back. The helpers build small plans by hand, derive a matching layout, and
 * hand both to the factory with parameter domains, a sample rate and a set of processor features.
 * Most tests then run the same cycle: apply changes the controls and saves their bases, and load
 * restores them before the next apply. The randomized tests run one plan through each kernel form
 * and compare the results bit for bit with the scalar form. Death tests cover broken
 * preconditions, and the last test checks the compensated route sum.
 */
#include <gtest/gtest.h>

#include <bit>
#if defined(__x86_64__)
#include <cpuid.h>
#endif
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "base/invariant.hpp"
#include "synth/modular/runtime/modulation/overlay.hpp"
#include "test_support/alloc_counter.hpp"

namespace synth {
namespace {

// With no feature flag set, the kernel choice falls to the scalar form whatever the machine
// supports, so tests that use this default give the same kernel everywhere.
const base::CpuFeatures kPlain{};

std::vector<ParameterDomain> domains(std::size_t n, float lo, float hi, ParameterUnit unit = ParameterUnit::Number) {
  std::vector<ParameterDomain> d(n);
  for (auto& r : d) {
    r.minimum = lo;
    r.maximum = hi;
    r.unit = unit;
  }
  return d;
}

// Describes the layout the factory expects for this plan; a target count that disagrees with the
// plan makes creation throw.
ModulationLayout layout_for(const ModulationPlan& plan, bool wide = false) {
  const auto t = static_cast<std::uint32_t>(plan.target_count());
  const auto e = static_cast<std::uint32_t>(plan.expressions.size());
  // The last field is the expression table size, nonzero only when targets share expressions. Two
  // expressions for five targets give 2, while five for five give 0, because a table would save no
  // evaluation.
  return ModulationLayout{t, wide, plan.double_double, e < t ? e : 0};
}

// One expression per term list; direct targets (control, expression).
ModulationPlan direct_plan(std::vector<std::vector<ModulationTerm>> expressions,
                           std::vector<std::pair<std::uint32_t, std::uint64_t>> targets, bool dd = false) {
  ModulationPlan p;
  for (auto& terms : expressions) {
    // The first-term index is read before the terms are appended, so each expression points at its
    // own run. Lists of one and two terms give {0, 1} and {1, 2}.
    p.expressions.push_back({static_cast<std::uint32_t>(p.terms.size()), static_cast<std::uint32_t>(terms.size())});
    p.terms.insert(p.terms.end(), terms.begin(), terms.end());
  }
  // The pair is written as control then expression, but the target stores the expression first, so
  // the order is swapped here.
  for (auto [c, e] : targets) p.direct.push_back(ModulationTarget{e, c});
  p.double_double = dd;
  return p;
}

// Without the wide flag both coefficients are rounded to binary32 on construction, so 0.1 becomes
// 0.1f. Pass true when a test depends on the binary64 value.
ModulationTerm term(double scale, double offset, std::uint32_t source, bool wide = false) {
  return wide ? ModulationTerm{MappingValue::binary64(scale), MappingValue::binary64(offset), source}
              : ModulationTerm{MappingValue::binary32(static_cast<float>(scale)),
                               MappingValue::binary32(static_cast<float>(offset)), source};
}

// Builds the layout and unwraps the result. The plan needs at least one target, since an empty
// plan produces no overlay to unwrap.
EffectiveOverlay make(const ModulationPlan& plan, std::span<const ParameterDomain> d, double rate = 48000.0,
                      bool wide = false, const base::CpuFeatures& cpu = kPlain) {
  auto o = EffectiveOverlay::create(plan, layout_for(plan, wide), d, rate, cpu);
  EXPECT_TRUE(o.has_value());
  return std::move(*o);
}

// The cap works out as 0.45 of the sample rate and applies to hertz parameters only. At 48000 it
// is 21600, so the domain's 20000 stands; at 40000 it is 18000 and wins.
TEST(EffectiveOverlay, HertzBoundsTakeTheCap) {
  const ModulationPlan plan = direct_plan({{term(1, 0, 0)}}, {{0, 0}});
  const auto d = domains(1, 20.0f, 20000.0f, ParameterUnit::Hertz);
  EXPECT_EQ(make(plan, d, 48000.0).bounds()[0].max, 20000.0f);
  EXPECT_EQ(make(plan, d, 40000.0).bounds()[0].max, 18000.0f);
  // A NaN rate gives the bound that 48000 would cap at, 21600, even though the domain's own
  // maximum is 20000. The minimum is unaffected.
  EXPECT_EQ(make(plan, d, NAN).bounds()[0].max, 21600.0f);
  EXPECT_EQ(make(plan, d, NAN).bounds()[0].min, 20.0f);
  // A NaN maximum means the domain sets no upper limit of its own, so the cap becomes the bound.
  const auto open = domains(1, 0.0f, NAN, ParameterUnit::Hertz);
  EXPECT_EQ(make(plan, open, 48000.0).bounds()[0].max, 21600.0f);
  const auto plain = domains(1, 0.0f, 1e6f);
  EXPECT_EQ(make(plan, plain, 48000.0).bounds()[0].max, 1e6f);
}

// Only control 1 is a target: 0.5 + 0.7 = 1.2 is clamped to 1.0, while control 0 keeps its value.
// Loading restores 0.5 and clears the saved flag, so a later load can't overwrite a base that was
// edited in between.
TEST(EffectiveOverlay, ApplyClampsAndLoadRestores) {
  const ModulationPlan plan = direct_plan({{term(1, 0, 0)}}, {{1, 0}});
  const auto d = domains(2, 0.0f, 1.0f);
  EffectiveOverlay o = make(plan, d);
  std::vector<float> controls{0.2f, 0.5f};
  const std::vector<float> signals{0.7f};
  o.apply(controls, signals);
  EXPECT_EQ(controls[1], 1.0f);
  EXPECT_EQ(controls[0], 0.2f);
  EXPECT_TRUE(o.saved());
  o.load_bases(controls);
  EXPECT_EQ(controls[1], 0.5f);
  EXPECT_FALSE(o.saved());
  controls[1] = 0.25f;  // a second load without an apply changes nothing
  o.load_bases(controls);
  EXPECT_EQ(controls[1], 0.25f);
}

// The terms give 0.25 + 0.5 = 0.75 and -0.25 - 0.5 = -0.75, which sum to exactly zero. A zero sum
// skips the clamp as well as the addition, so the base of 3.0 survives above its maximum of 1.0.
TEST(EffectiveOverlay, ZeroValueLeavesTheBaseUnclamped) {
  const ModulationPlan plan = direct_plan({{term(1, 0.5, 0), term(1, -0.5, 1)}}, {{0, 0}});
  const auto d = domains(1, 0.0f, 1.0f);
  EffectiveOverlay o = make(plan, d);
  std::vector<float> controls{3.0f};
  const std::vector<float> signals{0.25f, -0.25f};
  o.apply(controls, signals);
  EXPECT_EQ(controls[0], 3.0f);
  // A NaN value is not zero: the control is NaN for the sample.
  const std::vector<float> nan_signal{NAN, 0.0f};
  // The base has to be restored before each new apply, otherwise the previous result would be
  // modulated again. Here it also shows that a NaN result doesn't damage the saved base.
  o.load_bases(controls);
  o.apply(controls, nan_signal);
  EXPECT_TRUE(std::isnan(controls[0]));
  // An infinite one clamps to the bound.
  const std::vector<float> inf_signal{INFINITY, 0.0f};
  o.load_bases(controls);
  o.apply(controls, inf_signal);
  EXPECT_EQ(controls[0], 1.0f);
}

// Five targets share two expressions, so each expression is evaluated once into a table of two
// entries. Both come to 0.5 (1 x 0.5 and 2 x 0.25), which moves every control from 1.0 to 1.5.
TEST(EffectiveOverlay, ExpressionTableOnlyWhenShared) {
  const auto d = domains(5, -10.0f, 10.0f);
  const ModulationPlan shared =
      direct_plan({{term(1, 0, 0)}, {term(2, 0, 1)}}, {{0, 0}, {1, 1}, {2, 0}, {3, 1}, {4, 0}});
  EffectiveOverlay a = make(shared, d);
  EXPECT_TRUE(a.has_expression_table());
  EXPECT_EQ(a.expression_table_size(), 2u);
  EXPECT_TRUE(a.matches_plan(shared));
  std::vector<float> controls(5, 1.0f);
  const std::vector<float> signals{0.5f, 0.25f};
  a.apply(controls, signals);
  EXPECT_EQ(controls, (std::vector<float>{1.5f, 1.5f, 1.5f, 1.5f, 1.5f}));

  // With as many expressions as targets there is no table. The plan also has the same number of
  // targets as the shared one, so matching must look beyond the target count.
  const ModulationPlan own = direct_plan({{term(1, 0, 0)}, {term(1, 0, 0)}, {term(1, 0, 0)}, {term(1, 0, 0)}, {term(1, 0, 0)}},
                                         {{0, 0}, {1, 1}, {2, 2}, {3, 3}, {4, 4}});
  EffectiveOverlay b = make(own, d);
  EXPECT_FALSE(b.has_expression_table());
  EXPECT_TRUE(b.matches_plan(own));
  EXPECT_FALSE(b.matches_plan(shared));
}

// The term stores 0.1 in binary64, but a plan without double-double arithmetic rounds it to
// binary32 before use. The wide result is therefore about 0.10000000149, not the binary64 0.1.
TEST(EffectiveOverlay, Binary32FormsRoundScaleAndOffset) {
  const ModulationPlan plan = direct_plan({{term(0.1, 0.0, 0, true)}}, {{0, 0}});
  const auto d = domains(1, -10.0f, 10.0f);
  EffectiveOverlay o = make(plan, d);
  std::vector<float> controls{0.0f};
  const std::vector<double> signals{1.0};
  o.apply_from_wide(controls, signals);
  EXPECT_EQ(controls[0], static_cast<float>(static_cast<double>(0.1f)));
  // In binary64 controls under the plain law the scale acts as 0.1f too.
  EffectiveOverlay w = make(plan, d, 48000.0, true);
  std::vector<double> wide{0.0};
  w.apply_wide(wide, signals);
  EXPECT_EQ(wide[0], static_cast<double>(0.1f));
}

TEST(EffectiveOverlay, DoubleDoubleTerms) {
  // Near 1e16 binary64 values are 2 apart, so 1e16 + 1 rounds back to 1e16 and a plain sum of the
  // three terms ends at 0. The double-double pair keeps the lost 1 in its low part.
  const std::vector<ModulationTerm> terms{term(1e16, 0, 0, true), term(1, 0, 0, true), term(-1e16, 0, 0, true)};
  const std::vector<double> signals{1.0};
  const DoubleDouble v = double_double::evaluate_expression(terms, signals);
  EXPECT_EQ(v.hi + v.lo, 1.0);

  const ModulationPlan plan = direct_plan({terms}, {{0, 0}}, true);
  const auto d = domains(1, -10.0f, 10.0f);
  // The same terms through an overlay: the recovered 1.0 is added to the base 0.5. A plain sum
  // would be zero and leave the control at 0.5.
  EffectiveOverlay o = make(plan, d, 48000.0, true);
  EXPECT_TRUE(o.offset_law());
  std::vector<double> controls{0.5};
  o.apply_wide(controls, signals);
  EXPECT_EQ(controls[0], 1.5);
  o.load_wide_bases(controls);
  EXPECT_EQ(controls[0], 0.5);
  // Under the plain law, terms that cancel exactly leave the base, even
  // outside its bounds.
  const ModulationPlan cancel = direct_plan({{term(4, 0, 0, true), term(-4, 0, 0, true)}}, {{0, 0}});
  EffectiveOverlay c = make(cancel, d, 48000.0, true);
  std::vector<double> outside{20.0};
  c.apply_wide(outside, signals);
  EXPECT_EQ(outside[0], 20.0);
}

TEST(EffectiveOverlay, KernelChoice) {
  base::CpuFeatures avx2{};
  avx2.avx = avx2.avx2 = true;
  base::CpuFeatures avx512 = avx2;
  avx512.avx512f = true;
  struct Case {
    std::size_t longest;
    const base::CpuFeatures* cpu;
    DenseKernel expected;
  };
  // The thresholds follow the kernels' widths: lengths below 4 stay scalar, 4 to 7 use AVX2, and 8
  // or more use AVX-512 when present and AVX2 otherwise. That is why 7 on an AVX-512 processor
  // still expects AVX2.
  const Case cases[] = {
      {3, &avx512, DenseKernel::Scalar}, {5, &avx2, DenseKernel::Avx2},     {5, &kPlain, DenseKernel::Scalar},
      {9, &avx512, DenseKernel::Avx512}, {9, &avx2, DenseKernel::Avx2},     {8, &avx512, DenseKernel::Avx512},
      {7, &avx512, DenseKernel::Avx2},   {4, &avx2, DenseKernel::Avx2},     {0, &avx512, DenseKernel::Scalar},
  };
  for (const Case& c : cases) EXPECT_EQ(choose_dense_kernel(c.longest, *c.cpu), c.expected) << c.longest;
}

// The scalar form first, then every vector form the processor has.
std::vector<base::CpuFeatures> kernel_forms() {
  const base::CpuFeatures& cpu = base::cpu_features();
  // The scalar form must stay at index 0, because the comparisons use the first result as the
  // reference and one test skips the first entry to reach the vector forms.
  std::vector<base::CpuFeatures> forms{kPlain};
  if (cpu.avx2) {
    base::CpuFeatures f{};
    f.avx = f.avx2 = true;
    forms.push_back(f);
  }
  // AVX-512 is offered only together with AVX2, since a group too short for the 8-member kernel
  // falls back to the 4-member one.
  if (cpu.avx2 && cpu.avx512f) {
    base::CpuFeatures f{};
    f.avx = f.avx2 = f.avx512f = true;
    forms.push_back(f);
  }
  return forms;
}

// Dense groups of random lengths with NaN, infinite and zero values and
// bases outside their bounds: every kernel the machine has gives the bits
// of the scalar one.
TEST(EffectiveOverlay, DenseKernelsMatchScalar) {
  // The seed is fixed, but the order in which function arguments are evaluated is unspecified in
  // C++, so another compiler may draw a different plan. The comparison still holds, as all forms
  // within a round share one plan and one set of inputs.
  const std::vector<base::CpuFeatures> forms = kernel_forms();
  if (forms.size() == 1) GTEST_SKIP() << "no vector kernel on this processor";

  std::mt19937 rng(1234);
  std::uniform_real_distribution<float> u(-4.0f, 4.0f);
  const float specials[] = {NAN, INFINITY, -INFINITY, 0.0f, -0.0f};
  for (int round = 0; round < 40; ++round) {
    ModulationPlan plan;
    const std::uint32_t expressions = 1 + rng() % 6;
    for (std::uint32_t e = 0; e < expressions; ++e) {
      plan.expressions.push_back({static_cast<std::uint32_t>(plan.terms.size()), static_cast<std::uint32_t>(1 + rng() % 2)});
      for (std::uint32_t t = 0; t < plan.expressions.back().term_count; ++t) {
        plan.terms.push_back(term(u(rng), rng() % 3 == 0 ? 0.0 : u(rng), rng() % 8));
      }
    }
    std::uint32_t control = 0;
    const std::uint32_t groups = 1 + rng() % 3;
    for (std::uint32_t g = 0; g < groups; ++g) {
      const std::uint32_t length = 1 + rng() % 20;
      plan.dense.push_back({control, length, static_cast<std::uint32_t>(plan.dense_members.size())});
      for (std::uint32_t j = 0; j < length; ++j) plan.dense_members.push_back({rng() % expressions, control + j});
      // Sometimes leaves an unmodulated control after a group. A kernel that writes past the end
      // of its group would change it and fail the comparison.
      control += length + rng() % 2;
    }
    // Enough expressions that every target has its own, sometimes.
    if (round % 2 == 1) {
      // Padding continues until there is one expression per target, which turns the shared table
      // off in the layout. Some of the added expressions may have no target, which is harmless
      // because only the counts decide.
      while (plan.expressions.size() < plan.dense_members.size()) {
        plan.expressions.push_back({static_cast<std::uint32_t>(plan.terms.size()), 1});
        plan.terms.push_back(term(u(rng), u(rng), rng() % 8));
      }
    }
    auto d = domains(control, 0.0f, 0.0f);
    for (auto& r : d) {
      const float a = u(rng);
      const float b = u(rng);
      // Ordering the two draws keeps the minimum at or below the maximum, so the clamp has a valid
      // range.
      r.minimum = a < b ? a : b;
      r.maximum = a < b ? b : a;
    }
    std::vector<float> signals(8);
    for (auto& s : signals) s = rng() % 4 == 0 ? specials[rng() % 5] : u(rng);
    std::vector<float> start(control);
    // Bases reach from -8 to 8 while bounds stay within -4 to 4, so many bases start out of range.
    // This exercises both the clamp and the zero case that leaves such a base alone.
    for (auto& c : start) c = u(rng) * 2.0f;

    std::vector<std::vector<float>> results;
    for (const base::CpuFeatures& f : forms) {
      EffectiveOverlay o = make(plan, d, 48000.0, false, f);
      std::vector<float> controls = start;
      o.apply(controls, signals);
      results.push_back(controls);
      o.load_bases(controls);
      EXPECT_EQ(controls, start);
    }
    for (std::size_t k = 1; k < results.size(); ++k) {
      for (std::size_t i = 0; i < control; ++i) {
        // Compares bit patterns because NaN never equals itself and 0.0 equals -0.0; an ordinary
        // comparison would reject the first and miss the second.
        ASSERT_EQ(std::bit_cast<std::uint32_t>(results[k][i]), std::bit_cast<std::uint32_t>(results[0][i]))
            << "round " << round << " control " << i << " form " << k;
      }
    }
  }
}

// Groups whose targets each have one single-term expression take the
// vector evaluation; NaN and infinite signals, scales and offsets (a zero
// scale times an infinite signal among them), binary32 and binary64
// signals, and a group of two-term sums beside them for the mixed case.
// Two NaNs never meet in one operation here: which of them comes out then
// follows the operand order the compiler picks, in the scalar code too.
TEST(EffectiveOverlay, SingleTermKernelsMatchScalar) {
  const std::vector<base::CpuFeatures> forms = kernel_forms();
  if (forms.size() == 1) GTEST_SKIP() << "no vector kernel on this processor";

  std::mt19937 rng(4321);
  std::uniform_real_distribution<float> u(-4.0f, 4.0f);
  // NaNs (both signs) first; coefficients draw from the rest unless a term
  // is given a NaN coefficient and a finite signal.
  const float specials[] = {NAN, -NAN, INFINITY, -INFINITY, 0.0f, -0.0f, 1e-45f, 3.4e38f};
  const auto value = [&](int special_one_in) {
    return rng() % special_one_in == 0 ? specials[rng() % 8] : u(rng);
  };
  const auto coefficient = [&](int special_one_in) {
    return rng() % special_one_in == 0 ? specials[2 + rng() % 6] : u(rng);
  };
  // At most one NaN enters a term's own product and addition. The two NaN cases read signal 0,
  // which is kept finite, and the default case may read a NaN signal but draws its coefficients
  // from the other values.
  const auto single_term = [&](std::uint32_t sources) {
    switch (rng() % 6) {
      case 0:  // A NaN scale on the finite signal 0.
        return term(specials[rng() % 2], coefficient(4), 0);
      case 1:  // A NaN offset beside a finite product.
        return term(u(rng), specials[rng() % 2], 0);
      default:
        return term(rng() % 8 == 0 ? 0.0f : coefficient(6), rng() % 3 == 0 ? 0.0 : coefficient(6),
                    rng() % sources);
    }
  };
  // Values binary32 can't hold: 1e300 is beyond its range, -1e-300 would become zero and 0.1 would
  // be rounded. Index 2 also serves as the finite signal 0.
  const double wide_extra[] = {1e300, -1e-300, 0.1, std::numeric_limits<double>::quiet_NaN()};
  // Lengths first that end in an overlapping last step of the 4- and
  // 8-member kernels (5, 6, 11, 15), end exactly on one (4, 8, 16, 32), or
  // fall to the narrower form (3, 7).
  const std::uint32_t lengths[] = {4, 8, 16, 32, 33, 3, 7, 9, 12, 20, 5, 6, 11, 15};
  constexpr int kGivenLengths = sizeof(lengths) / sizeof(lengths[0]);
  for (int round = 0; round < 60; ++round) {
    ModulationPlan plan;
    const auto source_count = static_cast<std::uint32_t>(1 + rng() % 12);
    std::uint32_t control = 0;
    const std::uint32_t groups = 1 + rng() % 3;
    const bool mixed = round % 3 == 2;
    for (std::uint32_t g = 0; g < groups; ++g) {
      // The first rounds walk through the table, one length for all groups of the round, and later
      // rounds draw lengths from 1 to 40.
      const std::uint32_t length = round < kGivenLengths ? lengths[round] : 1 + rng() % 40;
      plan.dense.push_back({control, length, static_cast<std::uint32_t>(plan.dense_members.size())});
      // Every third round gives its first group two-term sums while any further groups keep single
      // terms, so both evaluation paths can run within one apply.
      const bool sums = mixed && g == 0;
      for (std::uint32_t j = 0; j < length; ++j) {
        const auto e = static_cast<std::uint32_t>(plan.expressions.size());
        plan.expressions.push_back({static_cast<std::uint32_t>(plan.terms.size()), sums ? 2u : 1u});
        for (int t = 0; t < (sums ? 2 : 1); ++t) plan.terms.push_back(single_term(source_count));
        plan.dense_members.push_back({e, control + j});
      }
      control += length + rng() % 2;
    }
    // Targets in a shuffled expression order, so lanes read unrelated terms.
    std::vector<std::uint64_t> order;
    for (const ModulationTarget& m : plan.dense_members) order.push_back(m.expression_index);
    if (round % 2 == 1) {
      for (const DenseModulationGroup& g : plan.dense) {
        // Shuffling stays inside each group, so two-term expressions never move into a group of
        // single terms and every target still has its own expression.
        std::shuffle(order.begin() + g.first_member, order.begin() + g.first_member + g.length, rng);
      }
      for (std::size_t i = 0; i < order.size(); ++i) plan.dense_members[i].expression_index = order[i];
    }
    auto d = domains(control, 0.0f, 0.0f);
    for (auto& r : d) {
      const float a = u(rng);
      const float b = u(rng);
      r.minimum = a < b ? a : b;
      r.maximum = a < b ? b : a;
    }
    std::vector<float> signals(source_count);
    for (auto& v : signals) v = value(4);
    // Must come after the random fill: terms with a NaN coefficient read signal 0 and rely on it
    // being finite.
    signals[0] = u(rng);
    std::vector<double> wide_signals(source_count);
    // Dividing by 3 gives most ordinary values digits that binary32 can't represent, so rounding
    // the signal too early in one kernel would show up.
    for (auto& v : wide_signals) v = rng() % 4 == 0 ? wide_extra[rng() % 4] : static_cast<double>(value(4)) / 3.0;
    wide_signals[0] = wide_extra[2];
    std::vector<float> start(control);
    for (auto& c : start) c = u(rng) * 2.0f;

    // The same plan and bases run with both signal types, and each type is compared with its own
    // scalar result, not with the other type.
    for (int wide = 0; wide < 2; ++wide) {
      std::vector<std::vector<float>> results;
      for (const base::CpuFeatures& f : forms) {
        EffectiveOverlay o = make(plan, d, 48000.0, false, f);
        std::vector<float> controls = start;
        if (wide != 0) {
          o.apply_from_wide(controls, wide_signals);
        } else {
          o.apply(controls, signals);
        }
        results.push_back(controls);
        o.load_bases(controls);
        EXPECT_EQ(std::memcmp(controls.data(), start.data(), control * sizeof(float)), 0);
      }
      for (std::size_t k = 1; k < results.size(); ++k) {
        for (std::size_t i = 0; i < control; ++i) {
          ASSERT_EQ(std::bit_cast<std::uint32_t>(results[k][i]), std::bit_cast<std::uint32_t>(results[0][i]))
              << "round " << round << " wide " << wide << " control " << i << " form " << k;
        }
      }
    }
  }
}

#if defined(__x86_64__)
// Whether the processor reports which state components are in use (XGETBV
// with ECX = 1), and that report.
bool overlay_test_has_in_use_state() {
  unsigned int eax = 0, ebx = 0, ecx = 0, edx = 0;
  // OSXSAVE says the operating system has enabled XGETBV; without it the instruction faults. The
  // highest supported leaf is then checked before leaf 0xd is read.
  if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx) || (ecx & bit_OSXSAVE) == 0) return false;
  if (__get_cpuid_max(0, nullptr) < 0xd) return false;
  __cpuid_count(0xd, 1, eax, ebx, ecx, edx);
  // Bit 2 of EAX in subleaf 1 reports support for XGETBV with ECX = 1.
  return (eax & 4u) != 0;
}
// Call this only after the check above has returned true, as the instruction faults otherwise. The
// result arrives split across EDX (high) and EAX (low).
std::uint64_t overlay_test_in_use_state() {
  std::uint32_t eax = 0, edx = 0;
  __asm__ volatile("xgetbv" : "=a"(eax), "=d"(edx) : "c"(1));
  return (static_cast<std::uint64_t>(edx) << 32) | eax;
}
#endif

// A vector kernel hands the voice back with the upper halves of the vector
// registers clean (in-use bits 2, ymm0-15, and 6, zmm0-15, clear): left
// dirty, every later scalar floating-point instruction compiled for the
// baseline processor pays for merging them. Group lengths that end in a
// scalar tail, single terms (evaluated in the kernel) and two-term sums
// (clamped in it), from binary32 and binary64 signals.
TEST(EffectiveOverlay, VectorKernelsLeaveTheUpperHalvesClean) {
#if defined(__x86_64__)
  const std::vector<base::CpuFeatures> forms = kernel_forms();
  if (forms.size() == 1 || !overlay_test_has_in_use_state()) GTEST_SKIP() << "no vector kernel or no in-use state";
  // Bits 2 and 6 together: 4 + 64 = 0x44.
  constexpr std::uint64_t kUpperHalves = 0x44;
  // Checks that the report itself can be used: if the bits stay set right after the halves were
  // cleared, they say nothing about the kernels. The instruction needs AVX, which the skip above
  // has already established.
  __asm__ volatile("vzeroupper");
  if ((overlay_test_in_use_state() & kUpperHalves) != 0) GTEST_SKIP() << "the processor reports the state coarsely";
  const std::vector<float> signals{0.25f, -0.5f, 0.125f};
  const std::vector<double> wide_signals{0.25, -0.5, 0.125};
  for (const base::CpuFeatures& f : std::span(forms).subspan(1)) {
    // Four is the shortest group that gets a vector kernel, and the range up to 19 covers every
    // remainder for steps of 4 and of 8.
    for (std::uint32_t length = 4; length <= 19; ++length) {
      for (const std::uint32_t terms : {1u, 2u}) {
        ModulationPlan plan;
        plan.dense.push_back({0, length, 0});
        for (std::uint32_t j = 0; j < length; ++j) {
          plan.expressions.push_back({static_cast<std::uint32_t>(plan.terms.size()), terms});
          // Signal -0.5 makes a term 0.5 x -0.5 + 0.25 = 0, so some lanes take the zero case. In
          // two-term groups the pair 0.375 + 0.3125 lifts the base past 1.0 and is clamped.
          for (std::uint32_t t = 0; t < terms; ++t) plan.terms.push_back(term(0.5, 0.25, (j + t) % 3));
          plan.dense_members.push_back({j, j});
        }
        const auto d = domains(length, -1.0f, 1.0f);
        EffectiveOverlay o = make(plan, d, 48000.0, false, f);
        ASSERT_NE(o.dense_kernel(), DenseKernel::Scalar);
        std::vector<float> controls(length, 0.5f);
        for (int wide = 0; wide < 2; ++wide) {
          // Restores the bases left by the previous pass. It comes before the clearing instruction
          // so that the state read afterwards reflects the apply alone.
          o.load_bases(controls);
          __asm__ volatile("vzeroupper");
          if (wide != 0) {
            o.apply_from_wide(controls, wide_signals);
          } else {
            o.apply(controls, signals);
          }
          // Read straight after the apply and kept in a variable, so that the test macro's own
          // code can't change the state first.
          const std::uint64_t in_use = overlay_test_in_use_state();
          EXPECT_EQ(in_use & kUpperHalves, 0u) << "length " << length << " terms " << terms << " wide " << wide
                                               << " avx512 " << f.avx512f;
        }
      }
    }
  }
#else
  GTEST_SKIP() << "x86-64 only";
#endif
}

// Only member 5 reads source 3 while three signals exist, so the bad index sits in the middle of a
// vector step. Each form must stop on it, from either signal type, rather than read past the
// signals.
TEST(EffectiveOverlayDeathTest, SingleTermSourceOutsideTheSignals) {
  ModulationPlan plan;
  for (std::uint32_t j = 0; j < 8; ++j) {
    plan.expressions.push_back({j, 1});
    plan.terms.push_back(term(1.0, 0.0, j == 5 ? 3 : 0));
    plan.dense_members.push_back({j, j});
  }
  plan.dense.push_back({0, 8, 0});
  const auto d = domains(8, -1.0f, 1.0f);
  std::vector<float> controls(8, 0.0f);
  const std::vector<float> signals{0.5f, 0.25f, 0.125f};
  const std::vector<double> wide_signals{0.5, 0.25, 0.125};
  for (const base::CpuFeatures& f : kernel_forms()) {
    EffectiveOverlay o = make(plan, d, 48000.0, false, f);
    EXPECT_DEATH(o.apply(controls, signals), "assertion failed: modulation source < signal count");
    EXPECT_DEATH(o.apply_from_wide(controls, wide_signals), "assertion failed: modulation source < signal count");
  }
}

// The twin's apply takes the control from 0.25 to 0.75 and saves 0.25. After the copy, the live
// overlay owns both the saved flag and that base, so it can undo an apply it never made.
TEST(EffectiveOverlay, CheckpointCopy) {
  const ModulationPlan plan = direct_plan({{term(1, 0, 0)}}, {{0, 0}});
  const auto d = domains(1, 0.0f, 1.0f);
  EffectiveOverlay live = make(plan, d);
  EffectiveOverlay twin = make(plan, d);
  std::vector<float> controls{0.25f};
  const std::vector<float> signals{0.5f};
  twin.apply(controls, signals);
  live.copy_from_checkpoint(twin);
  EXPECT_TRUE(live.saved());
  live.load_bases(controls);
  EXPECT_EQ(controls[0], 0.25f);
}

TEST(EffectiveOverlayDeathTest, BrokenInvariants) {
  const ModulationPlan plan = direct_plan({{term(1, 0, 0)}}, {{0, 0}});
  const ModulationPlan dd = direct_plan({{term(1, 0, 0, true)}}, {{0, 0}}, true);
  const auto d = domains(1, 0.0f, 1.0f);
  // Creation reports a bad layout by throwing: first a missing one for a plan with targets, then
  // one that claims two targets instead of one. An empty plan without a layout is valid and simply
  // yields no overlay.
  EXPECT_THROW((void)EffectiveOverlay::create(plan, std::nullopt, d, 48000.0, kPlain), base::InvariantFailure);
  EXPECT_THROW((void)EffectiveOverlay::create(plan, ModulationLayout{2, false, false, 0}, d, 48000.0, kPlain),
               base::InvariantFailure);
  EXPECT_FALSE(EffectiveOverlay::create(ModulationPlan{}, std::nullopt, d, 48000.0, kPlain).has_value());
  // Both overlays here have binary64 storage; they differ in the offset law, which a checkpoint
  // copy and the binary32 apply each require to match.
  EffectiveOverlay narrow = make(plan, d, 48000.0, true);
  EffectiveOverlay wide = make(dd, d, 48000.0, true);
  EXPECT_DEATH(narrow.copy_from_checkpoint(wide), "internal error: entered unreachable code: checkpoint offset law");
  std::vector<float> controls{0.0f};
  const std::vector<float> signals{0.0f};
  EXPECT_DEATH(wide.apply(controls, signals), "internal error: entered unreachable code: compiled legacy offset owner");
  // Without wide storage there are no binary64 bases to load, and a checkpoint from an overlay
  // with such storage is refused although the plan is the same.
  EffectiveOverlay only_narrow = make(plan, d, 48000.0, false);
  std::vector<double> wide_controls{0.0};
  EXPECT_DEATH(only_narrow.load_wide_bases(wide_controls), "compiled wide modulation bases");
  EXPECT_DEATH(only_narrow.copy_from_checkpoint(narrow), "checkpoint modulation parameter domain");
}

TEST(EffectiveOverlay, ApplyAndLoadAllocateNothing) {
  ModulationPlan plan;
  // One two-term expression shared by sixteen targets, so this overlay goes through the expression
  // table while the second one does not.
  plan.expressions.push_back({0, 2});
  plan.terms = {term(0.5, 0.1, 0), term(0.25, 0, 1)};
  plan.dense.push_back({0, 16, 0});
  for (std::uint32_t j = 0; j < 16; ++j) plan.dense_members.push_back({0, j});
  const auto d = domains(16, -1.0f, 1.0f);
  EffectiveOverlay o = make(plan, d, 48000.0, false, base::cpu_features());
  std::vector<float> controls(16, 0.1f);
  const std::vector<float> signals{0.3f, 0.2f};
  // A group of single terms, which the vector kernels evaluate themselves.
  ModulationPlan single;
  single.dense.push_back({0, 16, 0});
  for (std::uint32_t j = 0; j < 16; ++j) {
    single.expressions.push_back({j, 1});
    single.terms.push_back(term(0.5, 0.1, j % 2));
    single.dense_members.push_back({j, j});
  }
  EffectiveOverlay s = make(single, d, 48000.0, false, base::cpu_features());
  std::vector<float> single_controls(16, 0.1f);
  const std::vector<double> wide_signals{0.3, 0.2};
  // Created after the overlays, controls and signals exist, so their allocations are not counted
  // and the loop is measured alone.
  test_support::AllocationCounter counter;
  for (int i = 0; i < 1000; ++i) {
    o.load_bases(controls);
    o.apply(controls, signals);
    s.load_bases(single_controls);
    s.apply(single_controls, signals);
    s.load_bases(single_controls);
    s.apply_from_wide(single_controls, wide_signals);
  }
  EXPECT_EQ(counter.count(), 0u);
}

// The count limits how many leading routes are summed: 3 leaves out the fourth, which would add
// 0.8, and 0 gives an exact zero pair. A count above the number of routes is fatal.
TEST(OffsetStorage, RouteSumIsCompensatedAndCounted) {
  const std::vector<double> sources{1e16, 1.0, -1e16, 3.0};
  const std::vector<ModulationTerm> routes{{MappingValue::binary64(1.0), MappingValue::binary64(0.0), 0},
                                           {MappingValue::binary64(1.0), MappingValue::binary64(0.0), 1},
                                           {MappingValue::binary64(1.0), MappingValue::binary64(0.0), 2},
                                           {MappingValue::binary64(0.1), MappingValue::binary64(0.5), 3}};
  const DoubleDouble all = offset_storage::route_sum(routes, 3, sources);
  EXPECT_EQ(all.hi + all.lo, 1.0) << "plain summation would give 0";
  EXPECT_EQ(offset_storage::route_sum(routes, 0, sources), (DoubleDouble{0.0, 0.0}));
  // The scale and offset at their stored precision: 0.1 x 3 + 0.5 exactly
  // rounded once, not through binary32.
  const DoubleDouble last = offset_storage::route_sum(std::span(routes).subspan(3), 1, sources);
  EXPECT_EQ(last.hi, 0.1 * 3.0 + 0.5);
  EXPECT_DEATH(offset_storage::route_sum(routes, 5, sources), "route count within the port's routes");
}

}  // namespace
}  // namespace synth
