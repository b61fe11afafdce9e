#pragma once
// The records of harmony recommendations: what the user asks for, the place
// in the progression being filled, one catalogue entry with its fingering on
// the neck, and one page of entries.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/domain/intent/voicing_intent.hpp"
#include "engine/domain/model/document.hpp"
#include "engine/domain/model/shape.hpp"
#include "fret/phrase/plan/plan.hpp"
#include "fret/phrase/weights.hpp"
#include "harmony/catalog/palette.hpp"
#include "harmony/chord/chord.hpp"

namespace engine {

inline constexpr std::size_t kRecommendationPageSize = 16;
inline constexpr std::uint8_t kAnyRoot = 12;
inline constexpr std::uint8_t kAnyCategory = 5;

struct RecommendationQuery {
  std::uint64_t page = 0;             // counted from 0
  std::uint8_t root = kAnyRoot;       // pitch class 0-11, or 12 for any root
  std::uint8_t category = kAnyCategory; // chord-table category 0-4, or 5 for any
  // 0: diatonic entries only; 1: everything but chromatic; other: everything.
  std::uint8_t scope = 2;
  // Replace the selected step; otherwise insert after it (append without one).
  bool replace = false;
  // Carried through unread for the application.
  std::uint32_t reserved = 0;

  friend bool operator==(const RecommendationQuery&, const RecommendationQuery&) = default;
};

// The place being filled, derived from the document's cursor.
struct RecommendationTarget {
  std::optional<std::size_t> previous;
  std::optional<std::size_t> next;
  // The previous and then the next neighbour, each only when it has no frets.
  std::vector<std::size_t> shapeless_neighbours;
  // The step replaced, or the index at which the new step is inserted.
  std::size_t position = 0;
  bool replace = false;
  bool empty_progression = false;

  friend bool operator==(const RecommendationTarget&, const RecommendationTarget&) = default;
};

// Which step of the small phrase around a target a pool stands for.
struct PhraseRole {
  enum Kind : std::uint8_t { Previous, Draft, Target, Next };
  Kind kind = Target;
  std::size_t step = 0; // meaningful for Previous and Next

  friend bool operator==(const PhraseRole&, const PhraseRole&) = default;
};

// A recommended chord as it would be played at the target.
struct TargetRealization {
  domain::Shape shape;
  fret::PhrasePlan plan;
  std::vector<PhraseRole> roles;
  // The bounded search's failure when the result rests on the kept shape.
  std::optional<std::string> bounded_error;
  std::vector<harmony::PitchClass> sounding_outside_key;
  std::size_t pool_size = 0;
  fret::Weights weights;
  // Some candidate of the search did not fit into the pool.
  bool pool_truncated = false;
  // The search stopped at one of its limits: more fingerings may exist.
  bool limit_reached = false;

  friend bool operator==(const TargetRealization&, const TargetRealization&) = default;
};

struct RecommendationEntry {
  harmony::Chord chord;
  std::string degree;
  std::vector<harmony::PitchClass> target_outside_key;
  std::vector<harmony::PitchClass> shared_previous;
  std::vector<harmony::PitchClass> shared_next;
  domain::VoicingIntent intent;
  std::optional<TargetRealization> realization;
  std::optional<std::string> realization_error;
  harmony::HarmonyRelation relation;

  friend bool operator==(const RecommendationEntry&, const RecommendationEntry&) = default;
};

struct RecommendationPage {
  domain::Document document;
  RecommendationTarget target;
  std::vector<RecommendationEntry> entries;
  RecommendationQuery query;
  std::size_t total = 0;
  std::size_t pages = 1;

  friend bool operator==(const RecommendationPage&, const RecommendationPage&) = default;
};

} // namespace engine
