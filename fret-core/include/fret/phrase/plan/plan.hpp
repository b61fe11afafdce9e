#pragma once
// A finished arrangement with its explanation: per-step summaries and static
// costs, and for every transition the traced account of what moves.
#include <cstdint>
#include <expected>
#include <optional>
#include <vector>

#include "fret/phrase/arrangement.hpp"
#include "fret/phrase/transition/transition.hpp"

namespace fret {

struct StepSummary {
  std::optional<std::uint8_t> fingers;
  std::optional<std::uint8_t> hand_fret;
  std::optional<bool> barre;
  std::uint8_t fretted = 0;
  std::uint8_t span = 0;
  friend bool operator==(const StepSummary&, const StepSummary&) = default;
};

struct PlanTransition {
  std::uint64_t from_step = 0;
  std::uint64_t to_step = 0; // from_step + 1, or 0 for the closing transition
  Transition transition;
  friend bool operator==(const PlanTransition&, const PlanTransition&) = default;
};

struct PhrasePlan {
  Selection selection;
  std::vector<StepSummary> summaries;
  std::vector<std::uint64_t> static_costs;
  std::vector<PlanTransition> transitions;
  std::uint64_t total = 0;
  std::uint64_t edge_evaluations = 0;
  std::uint64_t path_evaluations = 0;
  bool looping = false;
  friend bool operator==(const PhrasePlan&, const PhrasePlan&) = default;
};

namespace scoring {

// The plan of a selection over already profiled steps. With a probe, it is
// consulted before every traced transition.
std::expected<PhrasePlan, PhraseError> evaluate_plan(
    const std::vector<std::vector<VoicingProfile>>& profiles, const Selection& selection,
    const ArrangementOptions& options, std::uint64_t edge_evaluations,
    std::uint64_t path_evaluations, const CancelProbe* probe);

// The plan of a selection the caller already has, for comparison with a
// proposed arrangement. Consults no probe.
std::expected<PhrasePlan, PhraseError> score_plan(const std::vector<PhraseStep>& steps,
                                                  const Selection& selection,
                                                  const ArrangementOptions& options);

} // namespace scoring
} // namespace fret
