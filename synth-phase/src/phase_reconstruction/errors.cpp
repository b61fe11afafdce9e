/*
 * Turns the failure and work records of phase reconstruction into text and gives the work counters
 * a flat, ordered form. Enumerator names feed both kinds of text: display texts are sentences for
 * people, while debug texts spell out the fields and nest the text of inner records. The ordered
 * counters are paired by position with a list of names for the debug text, and are added by
 * position into the render totals, one slot further on.
 */
#include "synth/phase_reconstruction/errors.hpp"

#include "base/float_text.hpp"
#include "base/overloaded.hpp"
#include "synth/diagnostic.hpp"

namespace synth {

// The switch has no default, so a compiler that checks switches over enumerations can point out an
// enumerator without a case. A value outside the listed ones ends at Unknown. The returned views
// refer to string literals and stay valid for the whole run.
std::string_view name(PhaseReturnStage stage) noexcept {
  switch (stage) {
    case PhaseReturnStage::Input: return "Input";
    case PhaseReturnStage::Halfband1: return "Halfband1";
    case PhaseReturnStage::Halfband2: return "Halfband2";
    case PhaseReturnStage::Halfband3: return "Halfband3";
    case PhaseReturnStage::Halfband4: return "Halfband4";
    case PhaseReturnStage::FinalReturn: return "FinalReturn";
  }
  return "Unknown";
}

std::string_view name(PhaseMixtureFailure failure) noexcept {
  switch (failure) {
    case PhaseMixtureFailure::InvalidInterval: return "InvalidInterval";
    case PhaseMixtureFailure::InvalidTrajectory: return "InvalidTrajectory";
    case PhaseMixtureFailure::NonfiniteEnclosure: return "NonfiniteEnclosure";
    case PhaseMixtureFailure::WorkBudgetExceeded: return "WorkBudgetExceeded";
    case PhaseMixtureFailure::ComponentBudgetExceeded: return "ComponentBudgetExceeded";
    case PhaseMixtureFailure::BoundaryBudgetExceeded: return "BoundaryBudgetExceeded";
    case PhaseMixtureFailure::DepthLimit: return "DepthLimit";
    case PhaseMixtureFailure::PrecisionFloor: return "PrecisionFloor";
    case PhaseMixtureFailure::AccuracyNotMet: return "AccuracyNotMet";
  }
  return "Unknown";
}

// The lane counts values within the stage, so for Halfband2 it runs from 0 to 7; FinalReturn has a
// single output and reports 0.
std::string debug_text(const PhaseReturnFailure& failure) {
  return diagnostic::Fields("PhaseReturnFailure")
      .field_text("stage", name(failure.stage))
      .field("lane", failure.lane)
      .finish();
}

std::string debug_text(const MomentBoundFailure& failure) {
  // std::visit needs the same return type from every alternative, which is why the bare literal is
  // wrapped in std::string.
  return std::visit(
      base::Overloaded{
          [](const MomentBoundFailure::Prefilter& p) {
            return diagnostic::Fields("Prefilter").field("interval_index", p.interval_index).finish();
          },
          [](const MomentBoundFailure::Return& r) { return diagnostic::wrapped("Return", debug_text(r.failure)); },
          [](const MomentBoundFailure::Output&) { return std::string("Output"); },
      },
      failure.kind);
}

// The order is a contract: counter_names lists the names in the same order, and
// add_phase_mixture_work copies by position. A new counter therefore needs the same place in both
// lists. An entry left out of one is not a compile error: later entries move up and the last
// element is value-initialised, a zero here or an empty name there.
std::array<std::uint64_t, PhaseMixtureWork::kCounterCount> PhaseMixtureWork::counters() const noexcept {
  return {candidate_panels,
          stable_panels,
          boundary_panels,
          component_attempts,
          taylor_preparation_failures,
          taylor_preflight_refinements,
          taylor_completion_attempts,
          taylor_completion_failures,
          reader_hull_calls,
          boundary_admitted_panels,
          zero_components,
          affine_attempts,
          affine_component_attempts,
          affine_admitted_intervals,
          affine_harmonics,
          affine_series_terms,
          reader_affine_attempts,
          reader_cell_pieces,
          reader_cell_boundaries,
          reader_affine_admitted_intervals,
          reader_polynomial_attempts,
          reader_polynomial_component_evaluations,
          reader_polynomial_radius_evaluations,
          reader_polynomial_admitted_panels,
          reader_polynomial_fallbacks,
          derivative_anchor_builds,
          derivative_anchor_shifts,
          derivative_anchor_completion_attempts,
          derivative_anchor_fallbacks,
          reader_moment_blocks,
          reader_moment_cells,
          reader_moment_fallbacks};
}

// The table has static storage, so the returned reference stays valid after the call.
const std::array<std::string_view, PhaseMixtureWork::kCounterCount>& PhaseMixtureWork::counter_names() noexcept {
  static constexpr std::array<std::string_view, kCounterCount> kNames = {
      "candidate_panels",
      "stable_panels",
      "boundary_panels",
      "component_attempts",
      "taylor_preparation_failures",
      "taylor_preflight_refinements",
      "taylor_completion_attempts",
      "taylor_completion_failures",
      "reader_hull_calls",
      "boundary_admitted_panels",
      "zero_components",
      "affine_attempts",
      "affine_component_attempts",
      "affine_admitted_intervals",
      "affine_harmonics",
      "affine_series_terms",
      "reader_affine_attempts",
      "reader_cell_pieces",
      "reader_cell_boundaries",
      "reader_affine_admitted_intervals",
      "reader_polynomial_attempts",
      "reader_polynomial_component_evaluations",
      "reader_polynomial_radius_evaluations",
      "reader_polynomial_admitted_panels",
      "reader_polynomial_fallbacks",
      "derivative_anchor_builds",
      "derivative_anchor_shifts",
      "derivative_anchor_completion_attempts",
      "derivative_anchor_fallbacks",
      "reader_moment_blocks",
      "reader_moment_cells",
      "reader_moment_fallbacks",
  };
  return kNames;
}

std::string debug_text(const PhaseMixtureWork& work) {
  diagnostic::Fields fields("PhaseMixtureWork");
  const auto values = work.counters();
  const auto& names = PhaseMixtureWork::counter_names();
  // Name and value are matched by index alone, so a swap in either list would label the numbers
  // wrongly.
  for (std::size_t i = 0; i < values.size(); ++i) fields.field(names[i], values[i]);
  return fields.finish();
}

// Gives only the candidate count out of the work record; debug_text of the same error shows all
// counters.
std::string display_text(const PhaseMixtureIntegrationError& error) {
  std::string out = "moving wavetable integration ";
  out += name(error.failure);
  out += " at interval " + std::to_string(error.interval_index);
  out += ", [" + base::float_text(error.begin) + ", " + base::float_text(error.end) + "] after ";
  out += std::to_string(error.work.candidate_panels) + " candidates";
  return out;
}

std::string debug_text(const PhaseMixtureIntegrationError& error) {
  return diagnostic::Fields("PhaseMixtureIntegrationError")
      .field_text("failure", name(error.failure))
      .field("interval_index", error.interval_index)
      .field("begin", error.begin)
      .field("end", error.end)
      .field_text("work", debug_text(error.work))
      .finish();
}

// Lets a caller read the work spent without asking which failure occurred. The first two
// alternatives carry no record and yield a value-initialised one, while Integration keeps its
// record inside the nested error.
PhaseMixtureWork MomentSourceError::work() const noexcept {
  return std::visit(base::Overloaded{
                        [](const UnsupportedArithmetic&) { return PhaseMixtureWork{}; },
                        [](const LookupRateMismatch&) { return PhaseMixtureWork{}; },
                        [](const Integration& v) { return v.error.work; },
                        [](const Prefilter& v) { return v.work; },
                        [](const Return& v) { return v.work; },
                        [](const Bounds& v) { return v.work; },
                    },
                    kind);
}

std::string display_text(const MomentSourceError& error) {
  using E = MomentSourceError;
  return std::visit(
      base::Overloaded{
          [](const E::UnsupportedArithmetic&) {
            return std::string("moment source requires supported IEEE rounding and underflow controls");
          },
          [](const E::LookupRateMismatch& v) {
            return "moment source requires lookup rate " + base::float_text(v.expected) + " Hz, received " +
                   base::float_text(v.actual) + " Hz";
          },
          [](const E::Integration& v) { return display_text(v.error); },
          [](const E::Prefilter& v) {
            return "nonfinite moment prefilter output at dense interval " + std::to_string(v.interval_index);
          },
          [](const E::Return& v) {
            // A literal and a string_view cannot be joined with +, so the name becomes a
            // std::string first.
            return "nonfinite phase return at " + std::string(name(v.failure.stage)) + ", lane " +
                   std::to_string(v.failure.lane);
          },
          [](const E::Bounds& v) { return "nonfinite moment source bound at " + debug_text(v.failure); },
      },
      error.kind);
}

// The Prefilter, Return and Bounds texts include the full work record, which their display texts
// leave out. For Integration the record comes with the debug text of the nested error.
std::string debug_text(const MomentSourceError& error) {
  using E = MomentSourceError;
  return std::visit(
      base::Overloaded{
          [](const E::UnsupportedArithmetic&) { return std::string("UnsupportedArithmetic"); },
          [](const E::LookupRateMismatch& v) {
            return diagnostic::Fields("LookupRateMismatch").field("expected", v.expected).field("actual", v.actual).finish();
          },
          [](const E::Integration& v) { return diagnostic::wrapped("Integration", debug_text(v.error)); },
          [](const E::Prefilter& v) {
            return diagnostic::Fields("Prefilter")
                .field("interval_index", v.interval_index)
                .field_text("work", debug_text(v.work))
                .finish();
          },
          [](const E::Return& v) {
            return diagnostic::Fields("Return")
                .field_text("failure", debug_text(v.failure))
                .field_text("work", debug_text(v.work))
                .finish();
          },
          [](const E::Bounds& v) {
            return diagnostic::Fields("Bounds")
                .field_text("failure", debug_text(v.failure))
                .field_text("work", debug_text(v.work))
                .finish();
          },
      },
      error.kind);
}

// Adds slot by slot and stops at UINT64_MAX instead of wrapping: a counter at UINT64_MAX - 1
// merged with 3 becomes UINT64_MAX and sets overflow. The flag is also taken over from the other
// side and is not cleared here, so it keeps marking totals that may be too low.
void RenderWorkCounters::merge(const RenderWorkCounters& other) noexcept {
  bool saturated = false;
  for (std::size_t i = 0; i < kCounterCount; ++i) {
    std::uint64_t sum = 0;
    // The builtin stores the wrapped sum even when it reports an overflow, so the cap has to
    // replace it.
    if (__builtin_add_overflow(counters[i], other.counters[i], &sum)) {
      sum = UINT64_MAX;
      saturated = true;
    }
    counters[i] = sum;
  }
  overflow = overflow || other.overflow || saturated;
}

// Slot 0 counts the records added, one per call, and the record's own counters follow from slot 1:
// candidate_panels lands in slot 1 and reader_moment_fallbacks, the last, in slot 32. The totals
// must therefore have at least one slot more than the record has counters. Going through merge
// gives these additions the same cap and overflow flag.
void RenderWorkCounters::add_phase_mixture_work(const PhaseMixtureWork& work) noexcept {
  RenderWorkCounters one;
  one.counters[0] = 1;
  const auto values = work.counters();
  for (std::size_t i = 0; i < values.size(); ++i) one.counters[i + 1] = values[i];
  merge(one);
}

}  // namespace synth
