/*
 * Checks counted graph work against optional limits per dimension and words the resulting errors.
 * A voice admission check first projects the total with one more voice, then passes it to the
 * budget, which reports the first dimension over its limit. Text functions turn that report into
 * debug or display form.
 */
#include "synth/instruments/contract/graph_work.hpp"

namespace synth {

namespace {
// Indexed by the enumerator's value, so the order must match GraphWorkDimension; a swapped pair
// would mislabel violations without any compile error.
constexpr std::array<std::string_view, GraphWork::kDimensionCount> kDimensionNames = {
    "GraphSamples",  "NodeEvaluations",      "CableEvaluations",     "ParameterSlots", "SvfSteps",
    "LadderSteps",   "FmSteps",              "WavetableSteps",       "MomentSteps",    "MomentCandidateLimit",
    "MomentComponentLimit", "AdditiveSteps", "EnvelopeSteps",        "MorphSteps",     "SampleSteps",
    "GrainSteps",    "UnisonSteps",          "SlewSteps",            "NoiseSteps",
};
}  // namespace

std::string_view debug_text(GraphWorkDimension dimension) noexcept {
  const auto index = static_cast<std::size_t>(dimension);
  return index < kDimensionNames.size() ? kDimensionNames[index] : std::string_view{"?"};
}

std::string debug_text(const GraphWorkViolation& violation) {
  std::string text = "GraphWorkViolation { dimension: ";
  text += debug_text(violation.dimension);
  text += ", limit: " + std::to_string(violation.limit) + ", proposed: " + std::to_string(violation.proposed) + " }";
  return text;
}

std::optional<GraphWorkViolation> GraphWorkBudget::check(const GraphWork& work) const noexcept {
  for (std::size_t i = 0; i < GraphWork::kDimensionCount; ++i) {
    // An absent limit means unlimited, and reaching a limit exactly is allowed: with a limit of
    // 100, a count of 100 passes and 101 is reported.
    if (limits[i] && *limits[i] < work.counts[i]) {
      return GraphWorkViolation{static_cast<GraphWorkDimension>(i), *limits[i], work.counts[i]};
    }
  }
  return std::nullopt;
}

std::string display_text(const GraphWorkBudgetError& error) {
  if (const auto* over = std::get_if<GraphWorkBudgetError::Exceeded>(&error.kind)) {
    return "current graph work already exceeds the proposed budget: " + debug_text(over->violation);
  }
  // std::get throws if the variant holds anything else, so a third kind of error would need its
  // own branch first.
  const auto& track = std::get<GraphWorkBudgetError::UnmodelledTrack>(error.kind);
  return "track " + std::to_string(track.track) + " has no immutable graph work model";
}

std::string debug_text(const GraphWorkBudgetError& error) {
  if (const auto* over = std::get_if<GraphWorkBudgetError::Exceeded>(&error.kind)) {
    return "Exceeded(" + debug_text(over->violation) + ")";
  }
  return "UnmodelledTrack(" + std::to_string(std::get<GraphWorkBudgetError::UnmodelledTrack>(error.kind).track) + ")";
}

std::optional<GraphWorkViolation> VoiceWorkAdmission::check_one_more(std::uint64_t active) const noexcept {
  if (!budget) return std::nullopt;
  // Adding 1 to the largest value would wrap to zero voices and charge nothing, so it stays at the
  // maximum. With 3 active voices, the work of 4 is checked on top of the others.
  const std::uint64_t voices = active == UINT64_MAX ? UINT64_MAX : active + 1;
  return budget->check(others.saturating_add(per_voice.saturating_scale(voices)));
}

}  // namespace synth
