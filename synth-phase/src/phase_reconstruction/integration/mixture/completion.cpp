/*
 * Integrates one slice into eight moments with an error radius for each, by adaptive bisection of
 * [0, 1]. integrate_slice keeps the open panels on a stack and hands each to Slice::routes, which
 * tries a reader polynomial, an anchored Taylor expansion and a plain one. A panel that none of
 * them settles within tolerance gets a crude hull, admitted against a limited boundary budget, and
 * is split if that fails too. The work counters and the workspace caches are shared by the panels,
 * and begin_step has to reset the caches before a new step.
 */
#include "synth/phase_reconstruction/integration/mixture/completion.hpp"

#include <cmath>
#include <limits>

#include "base/invariant.hpp"
#include "synth/phase_reconstruction/integration/controls/cell.hpp"
#include "synth/phase_reconstruction/integration/mass/weights.hpp"
#include "synth/phase_reconstruction/integration/mixture/panel.hpp"
#include "synth/phase_reconstruction/integration/mixture/reader_polynomial.hpp"
#include "synth/phase_reconstruction/integration/mixture/route.hpp"
#include "synth/wavetable/reconstruction/read_enclosure.hpp"
#include "enclosure.hpp"

namespace synth {

using dsp::Interval;

// Drops what belongs to the previous step: the cached carriers, the whole slice cache and the
// integrator storage, which the sentinel marks for set-up on its next use.
void MixtureWorkspace::begin_step(bool anchor_known, Interval anchor) noexcept {
  anchor_valid = anchor_known ? 1 : 0;
  anchor_phase = anchor;
  integrator_storage.own_rows = kIntegratorStorageUnused;
  anchor_cache.clear();
  whole_slice_cache = WholeSliceCache{};
}

namespace completion {
namespace {

// Splitting replaces one panel by two, so a panel at depth d has at most d others below it on the
// stack; 53 entries are enough down to depth 52.
constexpr std::size_t kStackSize = 53;
constexpr std::uint32_t kMax32 = std::numeric_limits<std::uint32_t>::max();

void add_saturating(std::uint32_t& counter, std::uint64_t n) noexcept {
  if (!work::add(counter, n)) counter = kMax32;
}

AmplitudeTerm term_of(const AffineWeight& w) noexcept {
  return {w.slope, w.offset, static_cast<std::uint8_t>(w.tag + 1)};
}

// A value counts as exact only for a constant channel whose interval is a single point; NaN ends
// compare unequal and are refused too.
classify::ExactValue exact_of(const ControlChannel& channel) noexcept {
  if (channel.degree != 0 || channel.coefficients == nullptr) return {};
  const Interval v = channel.coefficients[0];
  if (v.lower != v.upper) return {};
  return {true, v.lower};
}

// A component that passed its amplitude solve, held until a later route evaluates it. The frame
// belongs to the wavetable.
struct Kept {
  const FrameHarmonics* frame = nullptr;
  AmplitudeSolution solution{};
};

// What a panel's routes end in.
enum class PanelEnd : std::uint8_t { Certified, Hull, Fail };

// State of one integrate_slice call, holding references to the caller's data. routes sets failure
// before it returns Fail, and the value has no meaning for the other ends.
struct Slice {
  const CompletionContext& context;
  const ControlTrajectory& trajectory;
  std::uint64_t index;
  PhaseMixtureWork& work;
  MixtureWorkspace& ws;
  ToleranceSplit split{};
  PhaseMixtureFailure failure = PhaseMixtureFailure::WorkBudgetExceeded;

  std::unexpected<PhaseMixtureIntegrationError> fail(PhaseMixtureFailure f, double b, double c) const noexcept {
    return std::unexpected(PhaseMixtureIntegrationError{f, index, b, c, work});
  }

  // Solves and hull reads share one limit; the sum is taken in 64 bits so that it can't wrap.
  bool component_budget_reached() const noexcept {
    const std::uint64_t used = static_cast<std::uint64_t>(work.component_attempts) + work.reader_hull_calls;
    return used >= context.limits.component_limit;
  }

  // A checked counter that would pass its maximum stays there, adds n to the
  // refinements and fails the slice.
  bool checked(std::uint32_t& counter, std::uint64_t by, std::uint64_t n) noexcept {
    if (work::add(counter, by)) return true;
    counter = kMax32;
    add_saturating(work.taylor_preflight_refinements, n);
    failure = PhaseMixtureFailure::WorkBudgetExceeded;
    return false;
  }

  PanelEnd routes(double b, double c, const Moments8& w, const std::array<double, 8>& tol, Moments8& m) noexcept;
};

// Tries to enclose the moments of panel [b, c] and writes m only with Certified. Hull asks the
// caller for the crude bound, and Fail ends the slice. The refinement counter takes up kept
// components whose work is given up on the way.
PanelEnd Slice::routes(double b, double c, const Moments8& w, const std::array<double, 8>& tol,
                       Moments8& m) noexcept {
  const IntegrationControls& controls = *context.controls;
  const WavetableRateBinding& binding = *context.binding;
  const auto ranges = controls.frequency_position_ranges(index, b, c);
  const double rho = controls.tolerances[2].upper;
  if (!ranges || !finite(rho) || rho < 0.0) {
    ++work.boundary_panels;
    return PanelEnd::Hull;
  }
  const Interval f = (*ranges)[0];
  const Interval p = (*ranges)[1];
  const auto geometry = classify::classify_read(binding, p, f, Interval::add(f, {-rho, rho}),
                                                exact_of(controls.channels[3]), exact_of(controls.channels[2]));
  if (!geometry) {
    ++work.boundary_panels;
    return PanelEnd::Hull;
  }
  ++work.stable_panels;

  const auto h = classify::variation_bound(binding, *geometry, controls.tolerances[0].upper,
                                           controls.tolerances[3].upper, rho);
  const auto a = controls.amplitude_range(index, b, c);
  if (!h || !a) return PanelEnd::Hull;
  const auto big_h = reader_error_bound(Interval::zero(), controls.tolerances[1], *a,
                                        binding.wavetable->bounds().peak_bound, *h, 0.0);
  if (!big_h) return PanelEnd::Hull;
  // e is the reader error for each moment. errors starts there and grows by the radii of each
  // component solved below.
  const std::array<double, 8> e = moments8::upper_products(w, *big_h);
  Moments8 errors = moments8::from_points(e);

  // The cache serves the panel [0, 1] alone; signbit keeps out -0.0, which compares equal to 0.0.
  const bool whole = b == 0.0 && !std::signbit(b) && c == 1.0;
  WholeSliceCache* cache = whole ? &ws.whole_slice_cache : nullptr;
  std::optional<IntegrationCell> cell;
  std::optional<PhaseSeriesHandle> handle;
  bool cell_failed = false;
  std::array<Kept, 4> kept{};
  std::size_t n = 0;
  if (geometry->count > 4) base::invariant_failure_abort("mixture geometry with more than four components");
  for (std::size_t i = 0; i < geometry->count; ++i) {
    const MixtureComponent& component = geometry->components[i];
    if (component.level >= binding.wavetable->level_count() ||
        component.frame >= binding.wavetable->level(component.level).frames.size()) {
      base::invariant_failure_abort("mixture component beyond the template");
    }
    const FrameHarmonics& frame = binding.wavetable->level(component.level).frames[component.frame].harmonics;
    if (frame.mass() == 0.0) {
      ++work.zero_components;
      continue;
    }
    if (component_budget_reached()) {
      add_saturating(work.taylor_preflight_refinements, n);
      failure = PhaseMixtureFailure::ComponentBudgetExceeded;
      return PanelEnd::Fail;
    }
    ++work.component_attempts;
    // Built once, for the first component with mass, and shared by the ones after it.
    if (!cell && !cell_failed) {
      auto made = IntegrationCell::make(controls, index, b, c, w);
      if (made) {
        cell = *made;
        handle = PhaseSeriesHandle::of(*cell);
      } else {
        cell_failed = true;
      }
    }
    std::optional<AmplitudeSolution> solution;
    if (cell) {
      const std::array<AmplitudeTerm, 2> terms{term_of(component.frame_weight), term_of(component.level_weight)};
      auto solved = amplitude::solve(controls, *cell, frame, terms, cache, *handle);
      if (solved) solution = *solved;
    }
    if (!solution) {
      ++work.taylor_preparation_failures;
      add_saturating(work.taylor_preflight_refinements, n);
      return PanelEnd::Hull;
    }
    for (std::size_t k = 0; k < 8; ++k) errors[k] = Interval::add(errors[k], Interval::point(solution->radii[k]));
    kept[n++] = {&frame, *solution};
  }

  for (std::size_t k = 0; k < 8; ++k) {
    // If even the lower end of the summed error is above the tolerance, the error alone is too
    // large, so the panel leaves before the costlier work.
    if (errors[k].lower > tol[k]) {
      add_saturating(work.taylor_preflight_refinements, n);
      return PanelEnd::Hull;
    }
  }

  // With no component kept, the moments are zero plus the reader error. This has to come before
  // the routes below, since cell may be empty.
  if (n == 0) {
    const auto widened = widen_by_errors(Moments8{}, e);
    if (!widened) return PanelEnd::Hull;
    m = *widened;
    return PanelEnd::Certified;
  }

  // Reader polynomial.
  reader_polynomial::Panel panel{&*cell, &*geometry, w, tol, *big_h, *a};
  const RouteResult reader =
      reader_polynomial::complete(binding, controls, panel, work, cache, ws.reader_storage);
  if (reader.outcome == RouteOutcome::Certified) {
    if (!work::add(work.taylor_completion_attempts, n)) {
      failure = PhaseMixtureFailure::WorkBudgetExceeded;
      return PanelEnd::Fail;
    }
    m = reader.moments;
    return PanelEnd::Certified;
  }
  if (reader.outcome == RouteOutcome::Failed) {
    failure = reader.failure;
    if (!work::add(work.taylor_preflight_refinements, n)) {
      work.taylor_preflight_refinements = kMax32;
      failure = PhaseMixtureFailure::WorkBudgetExceeded;
    }
    return PanelEnd::Fail;
  }
  if (!checked(work.reader_polynomial_fallbacks, 1, n)) return PanelEnd::Fail;

  // Integrator.
  if (ws.integrator_storage.own_rows == kIntegratorStorageUnused) {
    // Runs at the first use after begin_step; later panels of the step find the sentinel gone and
    // skip it.
    ws.integrator_storage.own_rows = 0;
    ws.integrator_storage.powers = {};
  }
  const auto integrator = TaylorIntegrator::prepare_mixture(*cell, ws.integrator_storage);
  // Order 0 of channel 0 at the panel's midpoint is the range about which the carriers are
  // expanded.
  const Interval expansion = cell->views[0][0];

  // Anchored route.
  if (ws.anchor_valid == 1 && integrator) {
    bool gave_up = false;
    bool all_cached = true;
    for (std::size_t i = 0; i < n; ++i) all_cached = all_cached && ws.anchor_cache.holds(kept[i].frame);
    // One missing frame leads to a rebuild of the whole set. The cache has four slots and n is at
    // most four, so after the clear no store pushes out another.
    if (!all_cached) {
      if (!checked(work.derivative_anchor_builds, n, n)) return PanelEnd::Fail;
      const std::array<const FrameHarmonics*, 4> frames{kept[0].frame, kept[1].frame, kept[2].frame, kept[3].frame};
      const auto prepared =
          prepare_components(frames, n, ws.anchor_phase.lower, ws.anchor_phase.upper);
      ws.anchor_cache.clear();
      for (std::size_t i = 0; i < n; ++i) {
        if (prepared[i].present) {
          (void)ws.anchor_cache.store(*kept[i].frame, ws.anchor_phase.lower, ws.anchor_phase.upper,
                                      prepared[i].coefficients);
        }
      }
      for (std::size_t i = 0; i < n; ++i) gave_up = gave_up || !ws.anchor_cache.holds(kept[i].frame);
    }
    Moments8 sums{};
    for (std::size_t i = 0; i < n && !gave_up; ++i) {
      if (!checked(work.derivative_anchor_shifts, 1, n)) return PanelEnd::Fail;
      const auto shifted = ws.anchor_cache.shift(*kept[i].frame, expansion.lower, expansion.upper);
      if (!shifted) {
        gave_up = true;
        break;
      }
      if (!checked(work.derivative_anchor_completion_attempts, 1, n)) return PanelEnd::Fail;
      const auto projection = amplitude::evaluate(controls, kept[i].solution, *kept[i].frame, *integrator, *shifted);
      if (!projection) {
        gave_up = true;
        break;
      }
      for (std::size_t k = 0; k < 8; ++k) sums[k] = Interval::add_or_identity(sums[k], projection->values[k]);
    }
    if (!gave_up) {
      const auto widened = widen_by_errors(sums, e);
      // This route checks the tolerances itself, because a miss still leaves the plain route to
      // try.
      if (widened && moments8::within_tolerances(*widened, tol)) {
        add_saturating(work.taylor_completion_attempts, n);
        m = *widened;
        return PanelEnd::Certified;
      }
    }
    if (!checked(work.derivative_anchor_fallbacks, 1, n)) return PanelEnd::Fail;
  }

  // Plain route.
  const std::array<const FrameHarmonics*, 4> frames{kept[0].frame, kept[1].frame, kept[2].frame, kept[3].frame};
  // Prepares the carriers at the expansion range itself, which avoids the widening of a shift but
  // costs a preparation for each panel.
  const auto carriers = prepare_components(frames, n, expansion.lower, expansion.upper);
  // Counts one failed attempt and n - 1 refinements, so the n kept components are accounted for; n
  // is at least 1 here.
  if (!integrator) {
    ++work.taylor_completion_attempts;
    ++work.taylor_completion_failures;
    add_saturating(work.taylor_preflight_refinements, n - 1);
    return PanelEnd::Hull;
  }
  Moments8 sums{};
  for (std::size_t i = 0; i < n; ++i) {
    ++work.taylor_completion_attempts;
    const auto projection = amplitude::evaluate(controls, kept[i].solution, *kept[i].frame, *integrator, carriers[i]);
    if (!projection) {
      ++work.taylor_completion_failures;
      // Only components not yet tried count as refinements: with n = 3 and a failure at i = 1,
      // that is one.
      add_saturating(work.taylor_preflight_refinements, n - (i + 1));
      return PanelEnd::Hull;
    }
    for (std::size_t k = 0; k < 8; ++k) sums[k] = Interval::add_or_identity(sums[k], projection->values[k]);
  }
  const auto widened = widen_by_errors(sums, e);
  if (!widened) return PanelEnd::Hull;
  // Tolerances are not checked here; integrate_slice does it for what comes back as Certified.
  m = *widened;
  return PanelEnd::Certified;
}

}  // namespace

// Halves a panel, so [0.5, 1] at depth 1 becomes [0.5, 0.75] and [0.75, 1] at depth 2. left and
// right are written only for Split. The precision floor is reached when the midpoint rounds onto
// an end.
SplitOutcome split_panel(const CompletionPanel& panel, std::uint32_t depth_limit, CompletionPanel& left,
                         CompletionPanel& right) noexcept {
  if (panel.depth >= depth_limit) return SplitOutcome::DepthReached;
  const double mid = panel.begin * 0.5 + panel.end * 0.5;
  if (panel.begin >= mid || mid >= panel.end) return SplitOutcome::PrecisionFloor;
  const auto depth = static_cast<std::uint8_t>(panel.depth + 1);
  left = {panel.begin, mid, depth};
  right = {mid, panel.end, depth};
  return SplitOutcome::Split;
}

// Runs until the stack is empty, so the sums cover [0, 1] without gaps: a panel leaves by being
// added or by being replaced with its halves. A failure ends the slice and reports the panel or,
// for checks on the whole slice, [0, 1].
std::expected<SliceMoments, PhaseMixtureIntegrationError> integrate_slice(const CompletionContext& context,
                                                                          const ControlTrajectory& trajectory,
                                                                          std::uint64_t slice,
                                                                          PhaseMixtureWork& work,
                                                                          MixtureWorkspace& workspace) noexcept {
  Slice s{context, trajectory, slice, work, workspace};
  const MixtureLimits& limits = context.limits;
  // The counter runs on from earlier calls; the difference at the end is this slice's count, so 40
  // on entry and 47 at the end give 7.
  const std::uint32_t entry_candidates = work.candidate_panels;
  const auto split = mixture::interval_scales(limits.accuracy, limits.boundary_share, limits.boundary_panel_limit);
  if (!split) return s.fail(PhaseMixtureFailure::AccuracyNotMet, 0.0, 1.0);
  s.split = *split;
  const std::uint32_t depth_limit = limits.depth_limit < kCompletionMaxDepth ? limits.depth_limit : kCompletionMaxDepth;

  Moments8 sums{};
  BoundaryBudget budget{{}, split->boundary_total, split->boundary_each, 0, limits.boundary_panel_limit};
  std::array<CompletionPanel, kStackSize> stack{};
  std::size_t top = 0;
  stack[0] = {0.0, 1.0, 0};
  std::size_t size = 1;
  const auto& grid = context.binding->wavetable->value_grid();

  while (size > 0) {
    top = size - 1;
    const CompletionPanel panel = stack[top];
    const double b = panel.begin;
    const double c = panel.end;
    if (work.candidate_panels >= limits.candidate_limit) return s.fail(PhaseMixtureFailure::WorkBudgetExceeded, b, c);
    ++work.candidate_panels;
    const Moments8 w = mass::bernstein_weights(b, c);
    const std::array<double, 8> tol = mass::panel_tolerances(w, split->stable_scale);

    Moments8 m{};
    const PanelEnd end = s.routes(b, c, w, tol, m);
    if (end == PanelEnd::Fail) return s.fail(s.failure, b, c);
    // A certified enclosure may still be too wide; it then takes the hull path like an unsettled
    // one.
    if (end == PanelEnd::Certified && moments8::within_tolerances(m, tol)) {
      for (std::size_t k = 0; k < 8; ++k) sums[k] = Interval::add(sums[k], m[k]);
      --size;
      continue;
    }

    // Hull path.
    if (s.component_budget_reached()) return s.fail(PhaseMixtureFailure::ComponentBudgetExceeded, b, c);
    ++work.reader_hull_calls;
    // Reported if the depth limit stops a split; it changes below when a finite hull was made but
    // not admitted.
    PhaseMixtureFailure carried = PhaseMixtureFailure::NonfiniteEnclosure;
    bool hull_ok = false;
    Moments8 crude{};
    if (slice <= 31) {
      const auto hull = trajectory.panel_hull(slice, b, c);
      if (hull) {
        const auto read =
            read_enclosure::enclose(grid, hull->phase, hull->position, hull->frequency, context.binding->rate);
        if (read) {
          crude = moments8::scale(Interval::mul(*read, hull->amplitude), w);
          hull_ok = true;
          for (const Interval& v : crude) hull_ok = hull_ok && v.is_finite();
        }
      }
    }
    if (hull_ok) {
      if (budget.admit(crude)) {
        ++work.boundary_admitted_panels;
        for (std::size_t k = 0; k < 8; ++k) sums[k] = Interval::add(sums[k], crude[k]);
        --size;
        continue;
      }
      // With places left, the refusal is put down to depth, otherwise to the boundary budget.
      carried = budget.admitted < limits.boundary_panel_limit ? PhaseMixtureFailure::DepthLimit
                                                               : PhaseMixtureFailure::BoundaryBudgetExceeded;
    }

    // Split.
    CompletionPanel left, right;
    const SplitOutcome split_outcome = split_panel(panel, depth_limit, left, right);
    if (split_outcome == SplitOutcome::DepthReached) return s.fail(carried, b, c);
    if (split_outcome == SplitOutcome::PrecisionFloor) return s.fail(PhaseMixtureFailure::PrecisionFloor, b, c);
    if (size >= kStackSize) base::invariant_failure_abort("completion panel stack overflow");
    // The right half takes the parent's slot and the left half goes on top, so panels are worked
    // through from left to right.
    stack[top] = right;
    stack[size++] = left;
  }

  const std::array<double, 8> r = moments8::radii(sums);
  for (double v : r) {
    // Panels were held to shares of the accuracy; here their total is checked against all of it.
    if (!finite(v) || v > limits.accuracy) return s.fail(PhaseMixtureFailure::AccuracyNotMet, 0.0, 1.0);
  }
  const auto z = moments8::finite_values(moments8::midpoints(sums));
  if (!z) return s.fail(PhaseMixtureFailure::NonfiniteEnclosure, 0.0, 1.0);
  SliceMoments out;
  out.enclosures = sums;
  out.centres = *z;
  out.radii = r;
  out.candidate_panels = work.candidate_panels - entry_candidates;
  return out;
}

}  // namespace completion
}  // namespace synth
