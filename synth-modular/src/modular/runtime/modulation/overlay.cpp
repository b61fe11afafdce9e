/*
 * Adds modulation to a set of control values in place and can later put the unmodulated values
 * back. create checks a plan against its layout and sizes the storage; each apply form then
 * evaluates the plan's expressions from the signals, saves each target's current control as its
 * base, and writes base plus value, clamped to that target's bounds. When expressions are fewer
 * than targets, they are evaluated once into a table that the targets share. The saved_ flag links
 * the two halves: an apply sets it, and the matching load writes the bases back and clears it. The
 * overlay keeps a pointer to the plan, so the plan must outlive it and stay in place.
 */
#include "synth/modular/runtime/modulation/overlay.hpp"

#include <algorithm>
#include <cmath>

#include "base/invariant.hpp"
#include "base/num.hpp"
#include "synth/modular/storage/small_copy.hpp"

namespace synth {

namespace {

// Reported when an overlay built with the offset law reaches a path that evaluates plain binary64
// values.
constexpr const char* kLegacyLaw = "internal error: entered unreachable code: compiled legacy offset owner";
// Reported for the reverse case: a double-double plan applied by an overlay built without the
// offset law.
constexpr const char* kNativeLaw = "internal error: entered unreachable code: compiled native mapping scratch";

// Values of the binary32-control forms take scale and offset at binary32.
double narrow_coefficient(const MappingValue& v) noexcept { return static_cast<double>(static_cast<float>(v.value)); }

// Widens the signal to double, so float and double signals share the same arithmetic afterwards.
// The bound is tested on each read because term sources are not checked against a signal count in
// create.
template <typename Signal>
double source_value(std::span<const Signal> signals, std::uint32_t source) noexcept {
  if (source >= signals.size()) base::invariant_failure_abort("assertion failed: modulation source < signal count");
  return static_cast<double>(signals[source]);
}

// A single term, or the plain sum of the terms from -0.0.
template <typename Signal>
[[gnu::always_inline]] inline double narrow_value(std::span<const ModulationTerm> terms, std::span<const Signal> signals) noexcept {
  // The shortcut gives the same value as the loop, since -0.0 + x is x, even when x is -0.0. With
  // offset 0.5, scale 2 and signal 0.25 the result is 0.5 + 0.5 = 1.0.
  if (terms.size() == 1) {
    const ModulationTerm& t = terms[0];
    return narrow_coefficient(t.offset) + narrow_coefficient(t.scale) * source_value(signals, t.source);
  }
  // With no terms this start value is returned as it is. It compares equal to 0.0, so the callers
  // treat the target as unmodulated.
  double sum = -0.0;
  for (const ModulationTerm& t : terms) {
    sum += narrow_coefficient(t.offset) + narrow_coefficient(t.scale) * source_value(signals, t.source);
  }
  return sum;
}

// The compensated sum of binary64 controls under the plain law.
double compensated_value(std::span<const ModulationTerm> terms, std::span<const double> signals) noexcept {
  if (terms.empty()) return -0.0;
  const auto term = [&](const ModulationTerm& t) {
    return narrow_coefficient(t.offset) + narrow_coefficient(t.scale) * source_value(signals, t.source);
  };
  double high = term(terms[0]);
  double low = 0.0;
  // two_sum gives the rounded sum and its rounding error, and the errors collect in low. For terms
  // 2^53, 1 and -2^53, high stays 2^53 and low becomes 1, then high falls to 0, and the result is
  // 1; a plain sum would lose the 1 and give 0.
  for (std::size_t i = 1; i < terms.size(); ++i) {
    const DoubleDouble s = DoubleDouble::two_sum(high, term(terms[i]));
    high = s.hi;
    low += s.lo;
  }
  // Skipping the addition when there is no error keeps a negative zero in high, which -0.0 + 0.0
  // would make positive.
  return low == 0.0 ? high : high + low;
}

// The float bounds widen to double exactly, so clamping before the result is narrowed uses the
// same limits as clamping after. create has already refused bounds whose minimum exceeds the
// maximum.
double clamp_to(double value, const OverlayBounds& b) noexcept {
  return base::fclamp(value, static_cast<double>(b.min), static_cast<double>(b.max));
}

// Calls f(target position, control index, expression index) in target order.
template <typename F>
void for_each_target(const ModulationPlan& plan, F&& f) noexcept {
  if (plan.uses_dense()) {
    for (const DenseModulationGroup& g : plan.dense) {
      for (std::uint32_t j = 0; j < g.length; ++j) {
        // Position i indexes bases_ and bounds_, while the control index advances beside it. A
        // group with first_control 10, first_member 4 and length 3 yields the pairs (4, 10), (5,
        // 11) and (6, 12).
        const std::size_t i = g.first_member + j;
        f(i, static_cast<std::size_t>(g.first_control) + j, plan.dense_members[i].expression_index);
      }
    }
    return;
  }
  for (std::size_t i = 0; i < plan.direct.size(); ++i) f(i, plan.direct[i].control_index, plan.direct[i].expression_index);
}

void check_control(std::size_t control, std::size_t count) noexcept {
  if (control >= count) base::invariant_failure_abort("assertion failed: modulation target < control count");
}

}  // namespace

// Uses scale and offset at full binary64, unlike the narrow forms. two_product keeps the rounding
// error of each product, and the running pair carries it through the sum. No terms give a zero
// pair.
DoubleDouble double_double::evaluate_expression(std::span<const ModulationTerm> terms,
                                                std::span<const double> signals) noexcept {
  DoubleDouble sum{};
  for (const ModulationTerm& t : terms) {
    sum = DoubleDouble::add(sum, DoubleDouble::two_product(t.scale.value, source_value(signals, t.source)));
    sum = DoubleDouble::add(sum, {t.offset.value, 0.0});
  }
  return sum;
}

DoubleDouble offset_storage::route_sum(std::span<const ModulationTerm> routes, std::size_t count,
                                       std::span<const double> sources) noexcept {
  // first(count) has undefined behaviour past the end of the span, so the count is tested
  // beforehand. Routes after the first count of them do not contribute.
  if (count > routes.size()) base::invariant_failure_abort("assertion failed: route count within the port's routes");
  return double_double::evaluate_expression(routes.first(count), sources);
}

// Chooses from the longest dense group, and the choice then serves all groups of the plan. With
// both features present, length 8 gives Avx512, 7 gives Avx2 and 3 gives Scalar. Avx512 also
// demands avx2 because the run methods call the AVX2 routines for either choice.
DenseKernel choose_dense_kernel(std::size_t longest, const base::CpuFeatures& cpu) noexcept {
#if defined(__x86_64__)
  if (longest > 7 && cpu.avx512f && cpu.avx2) return DenseKernel::Avx512;
  if (longest >= 4 && cpu.avx2) return DenseKernel::Avx2;
#else
  (void)longest;
  (void)cpu;
#endif
  return DenseKernel::Scalar;
}

void overlay_kernels::clamp_scalar(const float* base, const double* value, const OverlayBounds* bounds, float* out,
                                   std::size_t n) noexcept {
  for (std::size_t i = 0; i < n; ++i) {
    // A zero value copies the base without clamping, so a base outside its bounds survives when
    // nothing modulates it. With bounds 0 to 1 and base 1.5, value 0 leaves 1.5, while value 0.1
    // gives 1.6 and clamps to 1. The sum is formed in double and narrowed once, at the end.
    out[i] = value[i] == 0.0 ? base[i] : static_cast<float>(clamp_to(static_cast<double>(base[i]) + value[i], bounds[i]));
  }
}

std::optional<EffectiveOverlay> EffectiveOverlay::create(const ModulationPlan& plan,
                                                         const std::optional<ModulationLayout>& layout,
                                                         std::span<const ParameterDomain> domains, double internal_rate,
                                                         const base::CpuFeatures& cpu) {
  const std::size_t targets = plan.target_count();
  // A layout must be present exactly when the plan has targets. A plan without targets therefore
  // yields no overlay at all, rather than an empty one.
  if (layout.has_value() != (targets != 0)) {
    base::invariant_failure("internal error: entered unreachable code: modulation storage topology");
  }
  if (!layout) return std::nullopt;
  if (layout->base_count != targets) base::invariant_failure("internal error: entered unreachable code: modulation target count");
  const std::size_t expressions = plan.expressions.size();
  // A table pays off when targets must share expressions: 3 expressions for 8 targets give a table
  // of 3, while 8 for 8 give none and each target evaluates its own. matches_plan repeats this
  // strict comparison, so the two must change together.
  const std::size_t table = expressions < targets ? expressions : 0;
  if (layout->expression_count != table) {
    base::invariant_failure("internal error: entered unreachable code: modulation expression count");
  }
  // Checked once here because the apply forms index the expressions and the table with these
  // values without testing them again.
  for (const ModulationTarget& t : plan.targets()) {
    if (t.expression_index >= expressions) base::invariant_failure("assertion failed: expression index < expression count");
  }

  EffectiveOverlay o;
  o.plan_ = &plan;
  o.offset_law_ = layout->offset_law;
  // The float bases exist for either layout; the double bases are added for a binary64 layout, and
  // their presence is what apply_wide and load_wide_bases test.
  o.bases_.assign(targets, 0.0f);
  o.has_wide_bases_ = layout->binary64;
  if (layout->binary64) o.wide_bases_.assign(targets, 0.0);

  const float rate = static_cast<float>(internal_rate);
  o.bounds_.resize(targets);
  // for_each_target is noexcept, so an exception leaving the callback would end the process. The
  // callback records the bad index instead, and the failure is raised after the loop.
  bool bad_control = false;
  for_each_target(plan, [&](std::size_t i, std::size_t control, std::uint64_t) {
    if (control >= domains.size()) {
      bad_control = true;
      return;
    }
    const ParameterDomain& d = domains[control];
    OverlayBounds b{d.minimum, d.maximum};
    if (d.unit == ParameterUnit::Hertz) {
      // Without a usable rate a frequency is bounded by 21600 Hz whatever
      // its domain says; otherwise by the cap when the domain's maximum is
      // NaN or above it.
      const float cap = ParameterDomain::frequency_cap(rate);
      if (!std::isfinite(internal_rate) || !(d.maximum <= cap)) b.max = cap;
    }
    o.bounds_[i] = b;
  });
  if (bad_control) base::invariant_failure("assertion failed: modulation target < control count");
  for (const OverlayBounds& b : o.bounds_) {
    // Lowering a maximum to the frequency cap leaves the minimum alone, so a domain whose minimum
    // lies above the cap is rejected here.
    if (b.min > b.max) base::invariant_failure("assertion failed: modulation bounds min <= max");
  }

  if (table != 0) {
    o.has_table_ = true;
    // Under the offset law each expression takes two neighbouring doubles, high then low, so 3
    // expressions need 6 slots.
    o.table_.assign(table * (o.offset_law_ ? 2 : 1), 0.0);
  }

  std::size_t longest = 0;
  for (const DenseModulationGroup& g : plan.dense) longest = std::max<std::size_t>(longest, g.length);
  o.kernel_ = choose_dense_kernel(longest, cpu);
  // Needs bounds_ and kernel_ in place, as the preparation copies the bounds. With a table the
  // values come from there, so the single-term arrays stay empty and run_single_terms declines
  // every group.
  if (o.kernel_ != DenseKernel::Scalar && !o.has_table_) o.prepare_single_terms();
  return o;
}

// Lays out the terms of qualifying groups as flat arrays indexed by member, so the vector routine
// need not follow member, expression and term indexes. Coefficients are narrowed here just as
// narrow_value does, so both paths use the same numbers.
void EffectiveOverlay::prepare_single_terms() {
  const ModulationPlan& plan = *plan_;
  const std::size_t members = plan.dense_members.size();
  single_scale_.assign(members, 0.0);
  single_offset_.assign(members, 0.0);
  single_source_.assign(members, 0);
  single_min_.assign(members, 0.0);
  single_max_.assign(members, 0.0);
  single_group_.assign(plan.dense.size(), 0);
  for (std::size_t g = 0; g < plan.dense.size(); ++g) {
    const DenseModulationGroup& group = plan.dense[g];
    // Such a group keeps its flag at 0, and no member outside the array is read.
    if (group.length == 0 || static_cast<std::size_t>(group.first_member) + group.length > members) continue;
    bool single = true;
    for (std::uint32_t j = 0; j < group.length && single; ++j) {
      const ModulationExpression& e = plan.expressions[plan.dense_members[group.first_member + j].expression_index];
      // The source must fit in a signed 32-bit integer because it is stored as one in
      // single_source_. One member that fails disqualifies its whole group.
      single = e.term_count == 1 && e.first_term < plan.terms.size() && plan.terms[e.first_term].source <= 0x7fffffffu;
    }
    if (!single) continue;
    single_group_[g] = 1;
    for (std::uint32_t j = 0; j < group.length; ++j) {
      const std::size_t m = group.first_member + j;
      const ModulationTerm& t = plan.terms[plan.expressions[plan.dense_members[m].expression_index].first_term];
      single_scale_[m] = narrow_coefficient(t.scale);
      single_offset_[m] = narrow_coefficient(t.offset);
      single_source_[m] = static_cast<std::int32_t>(t.source);
      single_min_[m] = static_cast<double>(bounds_[m].min);
      single_max_[m] = static_cast<double>(bounds_[m].max);
      // The greatest source over all qualifying groups lets run_single_terms test the signal count
      // once instead of per member.
      single_max_source_ = std::max<std::int64_t>(single_max_source_, t.source);
    }
  }
}

// Returns true when the group is finished, bases included. False means nothing was written, and
// the caller must save the bases and evaluate the group itself.
template <typename Signal>
bool EffectiveOverlay::run_single_terms(std::size_t group_index, const DenseModulationGroup& group,
                                        std::span<const Signal> signals, float* controls) noexcept {
  if (single_group_.empty() || single_group_[group_index] == 0) return false;
  // The limit covers all single-term groups, not just this one: a greatest source of 5 needs at
  // least 6 signals even if this group reads only source 0.
  if (single_max_source_ >= static_cast<std::int64_t>(signals.size())) {
    base::invariant_failure_abort("assertion failed: modulation source < signal count");
  }
  const std::size_t m = group.first_member;
  const overlay_kernels::SingleTerms terms{&single_scale_[m], &single_offset_[m], &single_source_[m], &single_min_[m],
                                           &single_max_[m]};
  switch (kernel_) {
#if defined(__x86_64__)
    case DenseKernel::Avx512:  // four-member steps too (see choose_dense_kernel)
    case DenseKernel::Avx2:
      overlay_kernels::single_term_avx2(controls, &bases_[m], terms, signals.data(), group.length);
      return true;
#endif
    default:
      return false;
  }
}

// Converts the stored doubles back to a count of expressions, so 6 slots under the offset law
// report 3.
std::size_t EffectiveOverlay::expression_table_size() const noexcept {
  return has_table_ ? table_.size() / (offset_law_ ? 2 : 1) : 0;
}

void EffectiveOverlay::load_bases(std::span<float> controls) noexcept {
  // Without a preceding apply the bases hold zeros or stale values, so nothing is written. This
  // also makes a second load in a row harmless.
  if (!saved_) return;
  saved_ = false;
  const ModulationPlan& plan = *plan_;
  if (plan.uses_dense()) {
    for (const DenseModulationGroup& g : plan.dense) {
      // An empty group has no last control: with first_control 0, the index below would wrap round
      // to the largest size_t and abort.
      if (g.length == 0) continue;
      // The controls of a group are consecutive, so testing the last one covers the block.
      check_control(static_cast<std::size_t>(g.first_control) + g.length - 1, controls.size());
      small_copy::elements(&controls[g.first_control], &bases_[g.first_member], g.length);
    }
    return;
  }
  for (std::size_t i = 0; i < plan.direct.size(); ++i) {
    check_control(plan.direct[i].control_index, controls.size());
    controls[plan.direct[i].control_index] = bases_[i];
  }
}

// Pairs with apply_wide, as load_bases pairs with apply and apply_from_wide. The forms share
// saved_ but fill different base arrays, so loading with the other form would restore values that
// this apply never saved.
void EffectiveOverlay::load_wide_bases(std::span<double> controls) noexcept {
  if (!has_wide_bases_) base::invariant_failure_abort("internal error: entered unreachable code: compiled wide modulation bases");
  if (!saved_) return;
  saved_ = false;
  for_each_target(*plan_, [&](std::size_t i, std::size_t control, std::uint64_t) {
    check_control(control, controls.size());
    controls[control] = wide_bases_[i];
  });
}

// Fills one slot per expression before any control is touched. The size test holds only for the
// one-double layout, and the message comes from the caller so that each entry point reports its
// own.
template <typename Signal>
void EffectiveOverlay::fill_table(std::span<const Signal> signals, const char* message) noexcept {
  const ModulationPlan& plan = *plan_;
  if (table_.size() != plan.expressions.size()) base::invariant_failure_abort(message);
  for (std::size_t e = 0; e < plan.expressions.size(); ++e) table_[e] = narrow_value(plan.terms_of(plan.expressions[e]), signals);
}

// Expects the bases already saved, since the kernel reads them from bases_ and overwrites
// controls. Both values and controls point at the group's first element, so first_control is not
// used here.
void EffectiveOverlay::run_dense(const DenseModulationGroup& group, const double* values, float* controls) noexcept {
  const float* base = &bases_[group.first_member];
  const OverlayBounds* bounds = &bounds_[group.first_member];
  switch (kernel_) {
#if defined(__x86_64__)
    case DenseKernel::Avx512:  // four-member steps too (see choose_dense_kernel)
    case DenseKernel::Avx2:
      overlay_kernels::clamp_avx2(base, values, bounds, controls, group.length);
      return;
#endif
    default:
      overlay_kernels::clamp_scalar(base, values, bounds, controls, group.length);
      return;
  }
}

template <typename Signal>
void EffectiveOverlay::apply_narrow(std::span<float> controls, std::span<const Signal> signals,
                                    const char* table_message) noexcept {
  // A table built for the offset law holds pairs, which value_of would misread as single values.
  if (offset_law_) base::invariant_failure_abort(kLegacyLaw);
  const ModulationPlan& plan = *plan_;
  if (has_table_) fill_table(signals, table_message);
  const auto value_of = [&](std::uint64_t e) {
    return has_table_ ? table_[e] : narrow_value(plan.terms_of(plan.expressions[e]), signals);
  };
  if (plan.uses_dense()) {
    // Each group's bases leave the controls as one block; the values are
    // gathered a chunk at a time for the kernel.
    constexpr std::size_t kChunk = 32;
    // A fixed stack buffer avoids allocation for groups of any length. A group of 70 runs as
    // chunks of 32, 32 and 6.
    double values[kChunk];
    for (std::size_t gi = 0; gi < plan.dense.size(); ++gi) {
      const DenseModulationGroup& g = plan.dense[gi];
      if (g.length == 0) continue;
      check_control(static_cast<std::size_t>(g.first_control) + g.length - 1, controls.size());
      // Groups of single terms save their bases, and are evaluated and
      // clamped, in one vector pass.
      if (run_single_terms(gi, g, signals, &controls[g.first_control])) continue;
      // Must come before run_dense, which takes its input from bases_ and writes the modulated
      // result over the controls.
      small_copy::elements(&bases_[g.first_member], &controls[g.first_control], g.length);
      for (std::uint32_t done = 0; done < g.length;) {
        const std::uint32_t n = std::min<std::uint32_t>(kChunk, g.length - done);
        for (std::uint32_t j = 0; j < n; ++j) values[j] = value_of(plan.dense_members[g.first_member + done + j].expression_index);
        // Control and member starts move together to keep each control with its own base and
        // bounds. With first_control 10, first_member 4 and done 32, the part starts at control 42
        // and member 36.
        const DenseModulationGroup part{g.first_control + done, n, g.first_member + done};
        run_dense(part, values, &controls[part.first_control]);
        done += n;
      }
    }
  } else {
    for (std::size_t i = 0; i < plan.direct.size(); ++i) {
      const std::size_t c = plan.direct[i].control_index;
      check_control(c, controls.size());
      const float base = controls[c];
      bases_[i] = base;
      const double v = value_of(plan.direct[i].expression_index);
      // A zero value, including the -0.0 of an empty expression, leaves the control as it was,
      // unclamped, as in clamp_scalar.
      if (v != 0.0) controls[c] = static_cast<float>(clamp_to(static_cast<double>(base) + v, bounds_[i]));
    }
  }
  // The next apply saves whatever the controls then hold, so they must be loaded or rewritten
  // first. Otherwise base 0.5 with value 0.25 gives 0.75, which is saved as the new base and
  // becomes 1.0.
  saved_ = true;
}

void EffectiveOverlay::apply(std::span<float> controls, std::span<const float> signals) noexcept {
  apply_narrow(controls, signals, "internal error: entered unreachable code: voice expression table must match its plan");
}

void EffectiveOverlay::apply_from_wide(std::span<float> controls, std::span<const double> signals) noexcept {
  apply_narrow(controls, signals, "internal error: entered unreachable code: compiled expression table");
}

// Works on double controls and follows the plan's law: double-double pairs when plan.double_double
// is set, compensated binary64 sums otherwise. The overlay must have been built for the same law,
// because that fixes the table's layout.
void EffectiveOverlay::apply_wide(std::span<double> controls, std::span<const double> signals) noexcept {
  const ModulationPlan& plan = *plan_;
  if (!has_wide_bases_) base::invariant_failure_abort("internal error: entered unreachable code: compiled wide modulation bases");
  constexpr const char* kTable = "internal error: entered unreachable code: compiled expression table";
  if (plan.double_double) {
    if (!offset_law_) base::invariant_failure_abort(kNativeLaw);
    if (has_table_) {
      if (table_.size() != 2 * plan.expressions.size()) base::invariant_failure_abort(kTable);
      for (std::size_t e = 0; e < plan.expressions.size(); ++e) {
        const DoubleDouble v = double_double::evaluate_expression(plan.terms_of(plan.expressions[e]), signals);
        // Expression 3 occupies slots 6 and 7, the order in which the target loop reads them back.
        table_[2 * e] = v.hi;
        table_[2 * e + 1] = v.lo;
      }
    }
    for_each_target(plan, [&](std::size_t i, std::size_t c, std::uint64_t e) {
      check_control(c, controls.size());
      const double base = controls[c];
      wide_bases_[i] = base;
      const DoubleDouble v = has_table_ ? DoubleDouble{table_[2 * e], table_[2 * e + 1]}
                                        : double_double::evaluate_expression(plan.terms_of(plan.expressions[e]), signals);
      // Both halves must be zero for the control to be left alone.
      if (v.hi == 0.0 && v.lo == 0.0) return;
      // The base joins the pair before anything is rounded to one double. With base 1 and v {-1,
      // 1e-20} the sum keeps 1e-20, whereas rounding v first would give -1 and lose it.
      const DoubleDouble sum = DoubleDouble::add({base, 0.0}, v);
      controls[c] = clamp_to(sum.hi + sum.lo, bounds_[i]);
    });
  } else {
    if (offset_law_) base::invariant_failure_abort(kLegacyLaw);
    if (has_table_) {
      if (table_.size() != plan.expressions.size()) base::invariant_failure_abort(kTable);
      for (std::size_t e = 0; e < plan.expressions.size(); ++e) {
        table_[e] = compensated_value(plan.terms_of(plan.expressions[e]), signals);
      }
    }
    for_each_target(plan, [&](std::size_t i, std::size_t c, std::uint64_t e) {
      check_control(c, controls.size());
      const double base = controls[c];
      wide_bases_[i] = base;
      const double v = has_table_ ? table_[e] : compensated_value(plan.terms_of(plan.expressions[e]), signals);
      // The compensation ends with v: adding the base is one ordinary binary64 addition.
      if (v != 0.0) controls[c] = clamp_to(base + v, bounds_[i]);
    });
  }
  saved_ = true;
}

// Compares shape only: target count, offset law and table size. A true result does not mean that
// the terms, control indexes or bounds agree with the plan.
bool EffectiveOverlay::matches_plan(const ModulationPlan& plan) const noexcept {
  const std::size_t targets = plan.target_count();
  const std::size_t bases = has_wide_bases_ ? wide_bases_.size() : bases_.size();
  if (bases != targets || bounds_.size() != targets) return false;
  if (offset_law_ != plan.double_double) return false;
  const std::size_t expressions = plan.expressions.size();
  if (expressions < targets) return has_table_ && expression_table_size() == expressions;
  return !has_table_;
}

// All checks run before the first write, so a mismatched twin aborts with this overlay still
// unchanged.
void EffectiveOverlay::copy_from_checkpoint(const EffectiveOverlay& twin) noexcept {
  check_checkpoint_twin(twin);
  copy_checked_twin(twin);
}

// The copies use the twin's lengths and write into this overlay's existing buffers, so unequal
// sizes would run past an end. The flags are compared too, since they decide how those buffers are
// read.
void EffectiveOverlay::check_checkpoint_twin(const EffectiveOverlay& twin) const noexcept {
  if (bases_.size() != twin.bases_.size()) base::invariant_failure_abort("assertion failed: checkpoint modulation bases");
  if (has_wide_bases_ != twin.has_wide_bases_) {
    base::invariant_failure_abort("internal error: entered unreachable code: checkpoint modulation parameter domain");
  }
  if (wide_bases_.size() != twin.wide_bases_.size()) base::invariant_failure_abort("assertion failed: checkpoint modulation bases");
  if (bounds_.size() != twin.bounds_.size()) base::invariant_failure_abort("assertion failed: checkpoint modulation bounds");
  if (has_table_ != twin.has_table_) {
    base::invariant_failure_abort("internal error: entered unreachable code: checkpoint construction shape");
  }
  if (offset_law_ != twin.offset_law_) base::invariant_failure_abort("internal error: entered unreachable code: checkpoint offset law");
  if (table_.size() != twin.table_.size()) base::invariant_failure_abort("assertion failed: checkpoint expression table");
}

// Relies on check_checkpoint_twin having passed. Beyond the running state it takes over the bounds
// and kernel choice, which the apply forms do not change.
void EffectiveOverlay::copy_checked_twin(const EffectiveOverlay& twin) noexcept {
  copy_running_state(twin);
  small_copy::elements(bounds_.data(), twin.bounds_.data(), twin.bounds_.size());
  kernel_ = twin.kernel_;
}

// Copies what apply and load change, and needs equal buffer sizes on both sides. saved_ has to
// travel with the bases: a set flag beside old bases would make the next load restore the wrong
// values.
void EffectiveOverlay::copy_running_state(const EffectiveOverlay& twin) noexcept {
  small_copy::elements(bases_.data(), twin.bases_.data(), twin.bases_.size());
  small_copy::elements(wide_bases_.data(), twin.wide_bases_.data(), twin.wide_bases_.size());
  saved_ = twin.saved_;
  small_copy::elements(table_.data(), twin.table_.data(), twin.table_.size());
}

}  // namespace synth
