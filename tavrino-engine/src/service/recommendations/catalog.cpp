/*
 * Picks where a recommended chord would go in the progression and builds the ordered list of
 * chords to offer there. select_target_step() fixes the position and its neighbours, and
 * build_catalog() takes that target, filters the harmony palette by the query and measures the
 * tones shared with both neighbours. Candidates are sorted by harmonic role and shared tones, then
 * dealt out by root so one root does not fill the top of a group. Entries leave here without
 * fingerings; their realization fields are empty.
 */
#include "engine/service/recommendations/catalog.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <span>

#include "harmony/catalog/palette.hpp"

namespace engine::recommendations::catalog {

namespace {

using harmony::HarmonyRelation;
using harmony::PitchClass;

constexpr std::string_view kReplaceWithoutSelection = "Select a progression step before choosing a replacement";

std::size_t role_rank(HarmonyRelation::Kind kind) noexcept {
  switch (kind) {
    case HarmonyRelation::Diatonic: return 0;
    case HarmonyRelation::SecondaryDominant: return 1;
    case HarmonyRelation::Borrowed: return 2;
    case HarmonyRelation::Chromatic: return 3;
  }
  return 3;
}

// Scope 0 admits diatonic chords alone, scope 1 everything except chromatic ones, and higher
// values admit all kinds.
bool scope_admits(std::uint8_t scope, HarmonyRelation::Kind kind) noexcept {
  if (scope == 0) return kind == HarmonyRelation::Diatonic;
  if (scope == 1) return kind != HarmonyRelation::Chromatic;
  return true;
}

bool contains(const std::vector<PitchClass>& set, PitchClass pc) {
  return std::find(set.begin(), set.end(), pc) != set.end();
}

// Keeps the order of classes, so shared tones are listed in the candidate chord's own tone order.
std::vector<PitchClass> in_set(const std::vector<PitchClass>& classes, const std::vector<PitchClass>& set) {
  std::vector<PitchClass> out;
  for (const PitchClass pc : classes) {
    if (contains(set, pc)) out.push_back(pc);
  }
  return out;
}

// An absent symbol and one that does not parse give the same empty result, so callers treat such a
// shape as having no known chord.
std::optional<harmony::Chord> parsed_symbol(const domain::Shape& shape) {
  if (!shape.chord) return std::nullopt;
  auto chord = harmony::Chord::parse(*shape.chord);
  if (!chord) return std::nullopt;
  return std::move(*chord);
}

// A palette candidate that passed the query, with what the ordering reads.
struct Related {
  // Index into the palette vector, which must keep its order and size until the entries are built.
  std::size_t candidate = 0;
  std::size_t rank = 0;
  std::uint8_t root = 0;
  std::vector<PitchClass> shared_previous;
  std::vector<PitchClass> shared_next;
};

// Positions within one role's group, dealt by root in rounds: round r takes
// the r-th entry of every root, roots in the order they first appear.
std::vector<std::size_t> deal_by_root(std::span<const Related> group) {
  std::vector<std::uint8_t> roots;
  // Indexed directly by root, which therefore has to be a pitch class from 0 to 11.
  std::array<std::vector<std::size_t>, 12> by_root;
  for (std::size_t i = 0; i < group.size(); ++i) {
    const std::uint8_t root = group[i].root;
    if (by_root[root].empty()) roots.push_back(root);
    by_root[root].push_back(i);
  }
  std::vector<std::size_t> dealt;
  dealt.reserve(group.size());
  // For roots 0, 0, 7, 0, 2 the first round takes positions 0, 2, 4, the second 1 and the third 3.
  // The loop ends because each round below the longest list adds at least one position.
  for (std::size_t round = 0; dealt.size() < group.size(); ++round) {
    for (const std::uint8_t root : roots) {
      if (round < by_root[root].size()) dealt.push_back(by_root[root][round]);
    }
  }
  return dealt;
}

} // namespace

// With four steps and the cursor on 1, replacing gives position 1 with neighbours 0 and 2, while
// inserting gives position 2 with neighbours 1 and 2. Without a valid cursor, inserting appends at
// 4 after step 3, and replacing is an error.
std::expected<RecommendationTarget, std::string> select_target_step(const domain::Document& document,
                                                                    bool replace) {
  const std::size_t len = document.steps.size();
  // A cursor past the steps selects nothing (validation refuses it anyway).
  const std::optional<std::size_t> selected =
      document.cursor && *document.cursor < len ? document.cursor : std::nullopt;
  RecommendationTarget target;
  target.replace = replace;
  target.empty_progression = len == 0;
  if (replace) {
    if (!selected) return std::unexpected(std::string(kReplaceWithoutSelection));
    const std::size_t d = *selected;
    target.position = d;
    if (d > 0) target.previous = d - 1;
    if (d + 1 < len) target.next = d + 1;
  } else {
    const std::size_t c = selected ? *selected + 1 : len;
    target.position = c;
    if (c > 0) target.previous = c - 1;
    // The next index refers to the document before insertion: the step now at this position will
    // move behind the new one.
    if (c < len) target.next = c;
  }
  for (const auto& neighbour : {target.previous, target.next}) {
    if (neighbour && step_has_no_shape(document, *neighbour)) target.shapeless_neighbours.push_back(*neighbour);
  }
  return target;
}

std::vector<PitchClass> shape_pitch_classes(const domain::Document& document, const domain::Shape& shape) {
  std::vector<PitchClass> out;
  // Frets win over the chord symbol, since they tell what really sounds. Muted strings are skipped
  // and octaves collapse to one class. Without frets the symbol's tones are used, and without a
  // readable symbol the result is empty.
  if (shape.frets) {
    for (const auto& pitch : document.shape_pitches(*shape.frets)) {
      if (!pitch) continue;
      const PitchClass pc = PitchClass::from_semitones(*pitch);
      if (!contains(out, pc)) out.push_back(pc);
    }
    return out;
  }
  if (const auto chord = parsed_symbol(shape)) return chord->tones();
  return out;
}

bool step_has_no_shape(const domain::Document& document, std::size_t step) {
  // A step with just a chord symbol counts as having no shape, and so does not contribute a
  // voicing to the phrase later.
  return step < document.steps.size() && !document.steps[step].shape.frets;
}

// Starts from the replaced step's intent, or from the draft's when inserting, and drops what
// belonged to the old chord.
domain::VoicingIntent target_intent(const domain::Document& document, const RecommendationTarget& target) {
  const bool replacing = target.replace && target.position < document.steps.size();
  const domain::Step* replaced = replacing ? &document.steps[target.position] : nullptr;
  domain::VoicingIntent intent = replaced ? replaced->intent : document.draft_intent;
  const domain::Shape& shape = replaced ? replaced->shape : document.draft;
  intent.material.clear();
  intent.author_fingering = false;
  // An inserted step has no earlier frets to hold on to, so the request to keep the shape makes
  // sense for a replacement alone.
  if (!replaced) intent.keep_shape = false;
  if (!intent.bass) {
    // An explicit bass in the intent takes precedence; otherwise the bass of the old symbol
    // carries over to the recommendations.
    if (const auto chord = parsed_symbol(shape)) intent.bass = chord->bass();
  }
  return intent;
}

std::vector<RecommendationEntry> build_catalog(const domain::Document& document,
                                               const RecommendationQuery& query,
                                               const RecommendationTarget& target) {
  const domain::Shape* previous = nullptr;
  if (target.previous && *target.previous < document.steps.size()) {
    previous = &document.steps[*target.previous].shape;
  } else if (target.empty_progression) {
    // With no steps yet, the draft stands in as the chord the recommendation follows.
    previous = &document.draft;
  }
  const domain::Shape* following =
      target.next && *target.next < document.steps.size() ? &document.steps[*target.next].shape : nullptr;
  const std::optional<harmony::Chord> following_chord = following ? parsed_symbol(*following) : std::nullopt;

  const std::vector<PitchClass> previous_classes =
      previous ? shape_pitch_classes(document, *previous) : std::vector<PitchClass>{};
  const std::vector<PitchClass> following_classes =
      following ? shape_pitch_classes(document, *following) : std::vector<PitchClass>{};

  const domain::VoicingIntent intent = target_intent(document, target);

  // Entries are large: relate, sort and deal small records, then build each
  // entry once, in its final place.
  std::vector<harmony::PaletteCandidate> candidates =
      harmony::palette::candidates(document.key, nullptr, following_chord ? &*following_chord : nullptr);
  std::vector<Related> kept;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    const harmony::PaletteCandidate& candidate = candidates[i];
    const harmony::Chord& chord = candidate.chord;
    if (query.root != kAnyRoot && query.root != chord.root().value()) continue;
    if (query.category != kAnyCategory && query.category != static_cast<std::uint8_t>(chord.quality().category)) {
      continue;
    }
    if (!scope_admits(query.scope, candidate.relation.kind)) continue;
    const std::vector<PitchClass> tones = chord.tones();
    kept.push_back(Related{i, role_rank(candidate.relation.kind), chord.root().value(),
                           in_set(tones, previous_classes), in_set(tones, following_classes)});
  }
  // Role decides first, then more tones shared with the next chord, then more shared with the
  // previous one. The stable sort leaves ties in palette order.
  std::stable_sort(kept.begin(), kept.end(), [](const Related& a, const Related& b) {
    if (a.rank != b.rank) return a.rank < b.rank;
    if (a.shared_next.size() != b.shared_next.size()) return a.shared_next.size() > b.shared_next.size();
    return a.shared_previous.size() > b.shared_previous.size();
  });

  std::vector<RecommendationEntry> out;
  out.reserve(kept.size());
  std::size_t begin = 0;
  while (begin < kept.size()) {
    std::size_t end = begin;
    while (end < kept.size() && kept[end].rank == kept[begin].rank) ++end;
    for (const std::size_t k : deal_by_root(std::span(kept).subspan(begin, end - begin))) {
      Related& related = kept[begin + k];
      // Moving out of the candidate and its record works because dealing yields each position
      // once.
      harmony::PaletteCandidate& candidate = candidates[related.candidate];
      out.push_back(RecommendationEntry{
          harmony::Chord(candidate.chord.root(), candidate.chord.quality(), intent.bass),
          std::move(candidate.label),
          std::move(candidate.outside_key),
          std::move(related.shared_previous),
          std::move(related.shared_next),
          intent,
          std::nullopt,
          std::nullopt,
          candidate.relation,
      });
    }
    begin = end;
  }
  return out;
}

} // namespace engine::recommendations::catalog
