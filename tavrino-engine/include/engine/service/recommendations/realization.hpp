#pragma once
// Realization of a recommended chord at its target: the fingering, among a
// bounded pool spread over the neck, that moves least against the actual
// shapes of the neighbouring steps, keeping locked shapes and tied strings.
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/domain/model/document.hpp"
#include "engine/service/recommendations/records.hpp"
#include "engine/service/search/candidate.hpp"
#include "engine/settings/settings.hpp"
#include "fret/phrase/arrangement.hpp"

namespace engine::recommendations::realization {

inline constexpr std::size_t kTargetPoolLimit = 48;

inline constexpr std::string_view kKeptShapeText =
    "The kept shape does not realize this target under its authored voice constraints";
inline constexpr std::string_view kTiesBrokenText =
    "The bounded search found no realization that preserves this target and its physical string ties. "
    "Other fingerings may exist";

// The pools and roles of the small phrase around a target, in phrase order.
struct SmallPhrase {
  std::vector<fret::PhraseStep> pools;
  std::vector<PhraseRole> roles;
};

struct TargetPool {
  std::vector<fret::Voicing> voicings;
  // Some candidate of the search is not in the pool.
  bool pool_truncated = false;
};

std::expected<TargetRealization, std::string> realize_target(const domain::Document& document,
                                                             const RecommendationTarget& target,
                                                             const RecommendationEntry& entry,
                                                             const SearchOptions& options,
                                                             const fret::CancelProbe& probe);

// The kept voicing first, then the candidates dealt over six neck regions,
// at most 48 distinct voicings.
std::expected<TargetPool, std::string> sample_target_candidates(const domain::Document& document,
                                                                const std::optional<fret::Frets>& kept,
                                                                const std::vector<search::Candidate>& candidates);

// Appends a neighbour with frets as a locked pool of one; one without frets
// adds nothing.
std::expected<void, std::string> push_neighbour(SmallPhrase& phrase, const domain::Shape& shape, PhraseRole role,
                                                const domain::Document& document);

} // namespace engine::recommendations::realization
