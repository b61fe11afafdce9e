/*
 * Chooses one voicing per step so that a whole phrase costs as little as possible. optimize_phrase
 * checks the input, profiles the voicings, plans the order, confirms the work fits the budgets,
 * builds the edge tables, solves for the best route and scores it. The first stage to fail ends
 * the run with its error, and no partial plan is returned. The probe is passed to the long stages
 * so that they can stop early.
 */
#include "fret/phrase/optimizer/driver.hpp"

#include "fret/phrase/layout/ordering.hpp"
#include "fret/phrase/search/solver.hpp"
#include "fret/phrase/tables/edges.hpp"

namespace fret::driver {

namespace {

constexpr std::string_view kInvalidBudgetsText = "Arrangement budgets exceed their supported bounds";

VoicingProfile profile_of(const Voicing& voicing, const Weights& w) {
  return voicing::static_cost(voicing, w.static_span, w.static_fingers, w.static_barre);
}

} // namespace

// Runs the cheap structural checks in a fixed order and reports the first failure. Later stages
// rely on it: each step has at least one voicing, and a locked index lies inside its list.
std::expected<void, PhraseError> check_budgets(const std::vector<PhraseStep>& steps,
                                               const ArrangementOptions& options,
                                               std::size_t step_limit) {
  if (steps.empty()) return std::unexpected(PhraseError::EmptyPhrase{});
  if (steps.size() > step_limit) {
    // The limit passed in decides the message: the general limit has its own error, and any other
    // value is reported as that of a constrained phrase.
    if (step_limit == kPhraseStepLimit) {
      return std::unexpected(PhraseError::PhraseTooLong{steps.size()});
    }
    return std::unexpected(PhraseError::ConstrainedPhraseTooLong{steps.size(), step_limit});
  }
  if (options.candidate_edge_budget > kMaxCandidateEdgeBudget ||
      options.path_search_budget > kMaxPathSearchBudget) {
    return std::unexpected(PhraseError::InvalidBudgets{kInvalidBudgetsText});
  }
  for (std::size_t s = 0; s < steps.size(); ++s) {
    const PhraseStep& step = steps[s];
    const std::size_t count = step.voicings.size();
    if (count == 0) return std::unexpected(PhraseError::NoEligibleVoicings{s});
    if (count > kStepVoicingLimit) return std::unexpected(PhraseError::TooManyVoicings{s, count});
    // Indexes count from 0, so with 3 voicings a lock on 3 is already missing.
    if (step.locked && *step.locked >= count) {
      return std::unexpected(PhraseError::MissingLockedVoicing{s, *step.locked});
    }
  }
  return {};
}

// Builds a profile for each voicing and a list of selectable indexes for each step. The profiles
// point into steps, so that vector must stay alive and unmodified while they are in use.
std::expected<PreparedPhrase, PhraseError> prepare_steps(const std::vector<PhraseStep>& steps,
                                                         const ArrangementOptions& options,
                                                         const CancelProbe& probe) {
  PreparedPhrase prepared;
  prepared.profiles.resize(steps.size());
  prepared.allowed.resize(steps.size());
  for (std::size_t s = 0; s < steps.size(); ++s) {
    const PhraseStep& step = steps[s];
    auto& profiles = prepared.profiles[s];
    profiles.reserve(step.voicings.size());
    for (std::size_t v = 0; v < step.voicings.size(); ++v) {
      if (probe.cancelled()) return std::unexpected(PhraseError::Cancelled{});
      // A voicing is validated before it is profiled. Locked steps get no exemption: one bad
      // alternative fails the phrase even if it could not be chosen.
      if (auto checked = step.voicings[v].check(); !checked) {
        return std::unexpected(PhraseError::InvalidCandidate{s, v, checked.error()});
      }
      profiles.push_back(profile_of(step.voicings[v], options.weights));
    }
    auto& allowed = prepared.allowed[s];
    // A lock narrows the selectable list, not the profiles, so an index in allowed still addresses
    // the matching profile.
    if (step.locked) {
      allowed.push_back(*step.locked);
    } else {
      allowed.reserve(step.voicings.size());
      for (std::size_t v = 0; v < step.voicings.size(); ++v) allowed.push_back(v);
    }
  }
  return prepared;
}

std::expected<PhrasePlan, PhraseError> optimize_phrase(const std::vector<PhraseStep>& steps,
                                                       const ArrangementOptions& options,
                                                       const CancelProbe& probe,
                                                       std::size_t step_limit) {
  if (probe.cancelled()) return std::unexpected(PhraseError::Cancelled{});
  if (auto checked = check_budgets(steps, options, step_limit); !checked) {
    return std::unexpected(checked.error());
  }
  auto prepared = prepare_steps(steps, options, probe);
  if (!prepared) return std::unexpected(prepared.error());

  // One step has no transitions, and check_work demands at least two steps, so the cheapest
  // voicing is picked directly by its static cost.
  if (steps.size() == 1) {
    const auto& allowed = prepared->allowed[0];
    const auto& profiles = prepared->profiles[0];
    if (allowed.empty()) return std::unexpected(PhraseError::NoRoute{});
    std::size_t chosen = allowed[0];
    for (const std::size_t v : allowed) {
      // The strict comparison keeps the earlier voicing on a tie: costs 35, 20 and 20 choose index
      // 1.
      if (profiles[v].static_cost < profiles[chosen].static_cost) chosen = v;
    }
    // Both evaluation counts are 0 because neither tables nor a route search were needed.
    return scoring::evaluate_plan(prepared->profiles, Selection{chosen}, options, 0, 0, &probe);
  }

  const PhraseOrder order = ordering::plan_order(steps.size(), prepared->allowed, options.looping);
  // Must come before the tables are built, so that an oversized phrase is refused before the
  // expensive work begins.
  if (auto work = ordering::check_work(order, prepared->allowed, options); !work) {
    return std::unexpected(work.error());
  }
  auto tables = edges::build_edge_table(*prepared, order, options, probe);
  if (!tables) return std::unexpected(tables.error());
  SolverContext context{tables->tables, *prepared, order, options};
  auto route = solver::best_route(context, probe);
  if (!route) return std::unexpected(route.error());
  // The plan is scored from the chosen selection, and the counts from the table and route stages
  // are passed on with it.
  return scoring::evaluate_plan(prepared->profiles, route->selection, options,
                                tables->evaluations, route->path_evaluations, &probe);
}

} // namespace fret::driver
