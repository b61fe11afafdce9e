#pragma once
// Phrase arrangement: a pool of candidate voicings per step, spread over the
// neck, connected by the phrase optimizer, and the chosen frets written into a
// copy of the document. Locked steps keep their shape; tied strings keep
// their frets.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/domain/model/document.hpp"
#include "engine/service/search/candidate.hpp"
#include "engine/settings/settings.hpp"
#include "fret/material/search/enumeration.hpp"
#include "fret/phrase/arrangement.hpp"
#include "fret/phrase/plan/plan.hpp"

namespace engine::search {

inline constexpr std::string_view kNoStepsText = "Add progression steps before connecting voices";
inline constexpr std::string_view kArrangementCancelledText = "Phrase arrangement cancelled";

// At most this many voicings in the pool of a free step.
inline constexpr std::size_t kStepPoolLimit = 48;
inline constexpr std::size_t kNeckBuckets = 6;

// One candidate of a step: six sounding pitches and six string positions.
using StepVoicing = fret::Voicing;
// The candidates of one step; a locked step has exactly one, locked.
using StepPool = fret::PhraseStep;

struct PhraseArrangement {
  domain::Document before;
  domain::Document after;
  fret::PhrasePlan proposed;
  std::vector<std::uint64_t> candidate_counts;    // pool size per step
  std::vector<std::uint64_t> retained_only_steps; // free steps offered nothing but their current shape
  std::optional<fret::PhrasePlan> current;        // the unchanged fingerings, when every step has frets
  bool limit_reached = false;
  friend bool operator==(const PhraseArrangement&, const PhraseArrangement&) = default;
};

// The settings of every arrangement: default weights and budgets.
fret::ArrangementOptions arrangement_options(bool wrap);

namespace run {

struct SampledPool {
  std::vector<StepVoicing> voicings;
  bool has_current = false; // the shape's own frets are the first voicing
};

// The step's current voicing (when it has frets) followed by the extras dealt
// round-robin from six neck-position buckets, skipping repeats, up to 48.
std::expected<SampledPool, std::string> sample_step_candidates(const domain::Document& document,
                                                               const domain::Shape& shape,
                                                               const std::vector<Candidate>& extras);

std::expected<PhraseArrangement, std::string> arrange_phrase(const domain::Document& document,
                                                             const SearchOptions& options, bool wrap,
                                                             fret::CancelCheck cancel);

} // namespace run
} // namespace engine::search
