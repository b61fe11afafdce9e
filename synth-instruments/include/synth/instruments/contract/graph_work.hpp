#pragma once
// The graph-work budget: an optional limit on each of the nineteen kinds of
// rendering work, checked when it is installed and before a note takes a
// new voice, and the errors of installing it.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <array>
#include <variant>

#include "synth/instruments/contract/records.hpp"

namespace synth {

// In the order of GraphWork's counts.
enum class GraphWorkDimension : std::uint8_t {
  GraphSamples,
  NodeEvaluations,
  CableEvaluations,
  ParameterSlots,
  SvfSteps,
  LadderSteps,
  FmSteps,
  WavetableSteps,
  MomentSteps,
  MomentCandidateLimit,
  MomentComponentLimit,
  AdditiveSteps,
  EnvelopeSteps,
  MorphSteps,
  SampleSteps,
  GrainSteps,
  UnisonSteps,
  SlewSteps,
  NoiseSteps,
};

// The enumerator's name, "MomentSteps".
std::string_view debug_text(GraphWorkDimension dimension) noexcept;

struct GraphWorkViolation {
  GraphWorkDimension dimension = GraphWorkDimension::GraphSamples;
  std::uint64_t limit = 0;
  std::uint64_t proposed = 0;

  friend constexpr bool operator==(const GraphWorkViolation&, const GraphWorkViolation&) = default;
};

// "GraphWorkViolation { dimension: MomentSteps, limit: 10, proposed: 12 }"
std::string debug_text(const GraphWorkViolation& violation);

struct GraphWorkBudget {
  // An absent limit leaves its dimension unbounded.
  std::array<std::optional<std::uint64_t>, GraphWork::kDimensionCount> limits{};

  // The first dimension, in order, whose limit is below the work; work equal
  // to a limit passes.
  std::optional<GraphWorkViolation> check(const GraphWork& work) const noexcept;

  friend constexpr bool operator==(const GraphWorkBudget&, const GraphWorkBudget&) = default;
};

struct GraphWorkBudgetError {
  struct Exceeded {
    GraphWorkViolation violation;
    friend constexpr bool operator==(const Exceeded&, const Exceeded&) = default;
  };
  struct UnmodelledTrack {
    std::uint64_t track = 0;
    friend constexpr bool operator==(const UnmodelledTrack&, const UnmodelledTrack&) = default;
  };
  std::variant<Exceeded, UnmodelledTrack> kind;

  friend constexpr bool operator==(const GraphWorkBudgetError&, const GraphWorkBudgetError&) = default;
};

std::string display_text(const GraphWorkBudgetError& error);
// "Exceeded(GraphWorkViolation { .. })", "UnmodelledTrack(3)"
std::string debug_text(const GraphWorkBudgetError& error);

// The context in which one track may add a voice: the installed budget, the
// work of everything else (the other tracks' sounding voices and every
// track's old tails) and this track's per-voice model. Absent budget: every
// voice is admitted.
struct VoiceWorkAdmission {
  std::optional<GraphWorkBudget> budget;
  GraphWork others{};
  GraphWork per_voice{};

  // The work with `active + 1` voices on this track, checked against the
  // budget; none when the voice is admitted.
  std::optional<GraphWorkViolation> check_one_more(std::uint64_t active) const noexcept;
};

}  // namespace synth
