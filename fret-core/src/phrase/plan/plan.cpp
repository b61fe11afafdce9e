/*
 * Turns a chosen voicing for each step into a full plan with summaries, transitions and a total
 * cost. One entry point takes profiles that are already computed, together with the search
 * counters. The other starts from raw steps, validates budgets, selection, locks and voicings,
 * builds the profiles and then hands over to the first. Both therefore total a selection in the
 * same way.
 */
#include "fret/phrase/plan/plan.hpp"

#include "fret/phrase/optimizer/driver.hpp"

namespace fret::scoring {

// Expects profiles to have a row for each selected step and each selection index to lie inside its
// row, as neither is checked here. A null probe means the work can't be cancelled; a cancelled
// probe discards the partly built plan.
std::expected<PhrasePlan, PhraseError> evaluate_plan(
    const std::vector<std::vector<VoicingProfile>>& profiles, const Selection& selection,
    const ArrangementOptions& options, std::uint64_t edge_evaluations,
    std::uint64_t path_evaluations, const CancelProbe* probe) {
  const std::size_t n = selection.size();
  PhrasePlan plan;
  plan.selection = selection;
  plan.summaries.reserve(n);
  plan.static_costs.reserve(n);
  for (std::size_t s = 0; s < n; ++s) {
    const VoicingProfile& p = profiles[s][selection[s]];
    plan.summaries.push_back({p.fingers, p.hand_fret, p.barre, p.fretted, p.span});
    plan.static_costs.push_back(p.static_cost);
    plan.total += p.static_cost;
  }
  // Four steps have 3 transitions, or 4 when looping, because the last step then leads back to the
  // first. A looping phrase of one step gets a transition from that step to itself. The empty case
  // is handled apart because n - 1 would wrap around.
  const std::size_t transitions = options.looping ? n : (n == 0 ? 0 : n - 1);
  plan.transitions.reserve(transitions);
  for (std::size_t p = 0; p < transitions; ++p) {
    if (probe != nullptr && probe->cancelled()) return std::unexpected(PhraseError::Cancelled{});
    const std::size_t q = (p + 1) % n;
    PlanTransition step{p, q,
                        matching::trace_alignment(profiles[p][selection[p]],
                                                  profiles[q][selection[q]], options.weights)};
    plan.total += step.transition.terms.sum();
    plan.transitions.push_back(std::move(step));
  }
  plan.edge_evaluations = edge_evaluations;
  plan.path_evaluations = path_evaluations;
  plan.looping = options.looping;
  return plan;
}

std::expected<PhrasePlan, PhraseError> score_plan(const std::vector<PhraseStep>& steps,
                                                  const Selection& selection,
                                                  const ArrangementOptions& options) {
  if (auto checked = driver::check_budgets(steps, options, kPhraseStepLimit); !checked) {
    return std::unexpected(checked.error());
  }
  if (selection.size() != steps.size()) {
    return std::unexpected(PhraseError::SelectionLength{steps.size(), selection.size()});
  }
  std::vector<std::vector<VoicingProfile>> profiles(steps.size());
  const Weights& w = options.weights;
  for (std::size_t s = 0; s < steps.size(); ++s) {
    const PhraseStep& step = steps[s];
    const std::size_t chosen = selection[s];
    // A locked step accepts only its locked index, even when the other index exists.
    if (chosen >= step.voicings.size() || (step.locked && *step.locked != chosen)) {
      return std::unexpected(PhraseError::UnavailableSelection{s, chosen});
    }
    // Every candidate is checked and profiled, not just the chosen one, so that selection[s] still
    // indexes the row directly. An invalid candidate that wasn't selected therefore also fails the
    // call.
    profiles[s].reserve(step.voicings.size());
    for (std::size_t v = 0; v < step.voicings.size(); ++v) {
      if (auto ok = step.voicings[v].check(); !ok) {
        return std::unexpected(PhraseError::InvalidCandidate{s, v, ok.error()});
      }
      profiles[s].push_back(
          voicing::static_cost(step.voicings[v], w.static_span, w.static_fingers, w.static_barre));
    }
  }
  // No search took place, so both evaluation counters are zero.
  return evaluate_plan(profiles, selection, options, 0, 0, nullptr);
}

} // namespace fret::scoring
