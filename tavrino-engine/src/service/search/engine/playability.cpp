/*
 * Orders voicings and reduces them to one for each set of pressed frets. Scores count downwards,
 * so a bonus is subtracted and the lowest score comes first; ties are settled by the frets. The
 * ranking for a target first applies bonuses for familiar and saved shapes, then filters and
 * merges, and last moves voicings with the preferred bass to the front. The bonuses must come
 * before the sort for them to affect the order.
 */
#include "engine/service/search/playability.hpp"

#include <algorithm>
#include <bit>
#include <unordered_map>
#include <unordered_set>

#include "fret/phrase/plan/common_shapes.hpp"

namespace engine::search {

namespace {

std::int32_t total_order_key(float value) noexcept {
  const auto x = std::bit_cast<std::int32_t>(value);
  return x ^ static_cast<std::int32_t>(static_cast<std::uint32_t>(x >> 31) >> 1);
}

std::uint8_t string_key(fret::StringFret f) noexcept {
  switch (f.state()) {
  case fret::StringState::Mute: return 0;
  case fret::StringState::Open: return 1;
  // The added 1 keeps pressed frets clear of the open key: fret 1 gives 2.
  case fret::StringState::Fret: return static_cast<std::uint8_t>(f.fret() + 1);
  }
  return 0;
}

} // namespace

std::strong_ordering total_order(float a, float b) noexcept { return total_order_key(a) <=> total_order_key(b); }

// Compares string by string from index 0; the first difference decides.
std::strong_ordering string_key_order(const fret::Frets& a, const fret::Frets& b) noexcept {
  for (std::size_t s = 0; s < fret::kStringCount; ++s) {
    if (const auto order = string_key(a[s]) <=> string_key(b[s]); order != 0) return order;
  }
  return std::strong_ordering::equal;
}

std::strong_ordering Candidate::cmp(const Candidate& a, const Candidate& b) noexcept {
  if (const auto order = total_order(a.score, b.score); order != 0) return order;
  return string_key_order(a.frets, b.frets);
}

namespace playability {

namespace {

bool ordered_before(const Candidate& a, const Candidate& b) noexcept { return Candidate::cmp(a, b) < 0; }

// Packs one byte per string into the key, so six strings use 48 of its 64 bits. Open and muted
// strings both count as 0, so voicings that differ only in those share a key.
std::uint64_t pattern_key(const fret::Frets& frets) noexcept {
  std::uint64_t key = 0;
  for (const std::uint8_t fret : pressed_pattern(frets)) key = (key << 8) | fret;
  return key;
}

std::size_t sounding_strings(const fret::Frets& frets) noexcept {
  return static_cast<std::size_t>(std::count_if(frets.begin(), frets.end(), [](fret::StringFret f) { return f.sounds(); }));
}

bool same_custom_tuning(const std::optional<fret::OpenPitches>& a, const std::optional<fret::OpenPitches>& b) {
  return a == b;
}

} // namespace

PressedPattern pressed_pattern(const fret::Frets& frets) noexcept {
  PressedPattern pattern{};
  for (std::size_t s = 0; s < fret::kStringCount; ++s) pattern[s] = frets[s].is_fret() ? frets[s].fret() : 0;
  return pattern;
}

// Returns 0 when nothing is pressed, the same as for a shape of only open or muted strings.
std::uint8_t lowest_pressed_fret(const fret::Frets& frets) noexcept {
  std::optional<std::uint8_t> lowest;
  for (const fret::StringFret f : frets) {
    if (f.is_fret() && (!lowest || f.fret() < *lowest)) lowest = f.fret();
  }
  return lowest.value_or(0);
}

// Filters, sorts, then keeps one voicing for each pressed pattern. More sounding strings win over
// a better score; with equal strings the earlier, better scored one stays.
void rank_candidates(std::vector<Candidate>& candidates, const std::function<bool(const Candidate&)>& keep) {
  std::erase_if(candidates, [&](const Candidate& c) { return !keep(c); });
  std::stable_sort(candidates.begin(), candidates.end(), ordered_before);

  std::vector<Candidate> output;
  output.reserve(candidates.size());
  std::unordered_map<std::uint64_t, std::size_t> position;
  position.reserve(candidates.size());
  for (Candidate& candidate : candidates) {
    // Remembers where the pattern's voicing will sit in output. The size is read before the push,
    // so it is the index of the new entry.
    const auto [it, inserted] = position.try_emplace(pattern_key(candidate.frets), output.size());
    if (inserted) {
      output.push_back(std::move(candidate));
    } else if (sounding_strings(candidate.frets) > sounding_strings(output[it->second].frets)) {
      output[it->second] = std::move(candidate);
    }
  }
  // Sorted again because a replacement takes over the slot of a better scored voicing and may no
  // longer belong there.
  std::stable_sort(output.begin(), output.end(), ordered_before);
  candidates = std::move(output);
}

std::expected<std::vector<Candidate>, std::string> rank_for_target(const domain::Document& document,
                                                                   const domain::Shape& shape,
                                                                   const domain::VoicingIntent& intent,
                                                                   const std::optional<harmony::Chord>& chord,
                                                                   std::uint8_t bass_target,
                                                                   const CandidateCheck& check,
                                                                   std::vector<Candidate> candidates) {
  const bool default_intent = intent.is_default();

  // The familiar fingerings are tied to this tuning without a capo, where the frets produce the
  // named chord. An intent with special wishes gets no such bonus.
  if (default_intent && !document.custom_tuning && document.tuning == "E Standard" && document.capo == 0 &&
      shape.chord) {
    if (const auto familiar = fret::explanation::find_label(*shape.chord)) {
      for (Candidate& c : candidates) {
        if (c.frets == familiar->frets) c.score -= kFamiliarShapeBonus;
      }
    }
  }

  std::vector<fret::Frets> saved;
  for (const domain::SavedShape& entry : document.library) {
    // The same frets sound different under another tuning or capo, so only shapes saved under the
    // same setup count.
    if (entry.tuning == document.tuning && same_custom_tuning(entry.custom_tuning, document.custom_tuning) &&
        entry.capo == document.capo && entry.shape.frets) {
      saved.push_back(*entry.shape.frets);
    }
  }
  if (!saved.empty()) {
    for (Candidate& c : candidates) {
      // A shape saved twice gets the bonus once, but it can add to the familiar-shape bonus.
      if (std::find(saved.begin(), saved.end(), c.frets) != saved.end()) c.score -= kSavedShapeBonus;
    }
  }

  // The root is preferred in the bass only when a chord is given, no bass is asked for and the
  // intent is default.
  const std::uint8_t preferred =
      chord && bass_target == harmony::kNoPitchClass && default_intent ? chord->root().value() : harmony::kNoPitchClass;

  // Notes the patterns that have an acceptable voicing with the root in the bass. Merging favours
  // more strings, so a five-string C chord with C lowest would lose to the same pattern with an
  // open E added below. The filter drops such rivals first; patterns without a root-bass voicing
  // are left alone.
  std::unordered_set<std::uint64_t> preferred_patterns;
  if (preferred != harmony::kNoPitchClass) {
    for (const Candidate& c : candidates) {
      if (document.bass_pitch_class(c.frets) == preferred && check(c.frets)) {
        preferred_patterns.insert(pattern_key(c.frets));
      }
    }
  }

  rank_candidates(candidates, [&](const Candidate& c) {
    if (!check(c.frets)) return false;
    if (preferred_patterns.empty()) return true;
    return !preferred_patterns.contains(pattern_key(c.frets)) || document.bass_pitch_class(c.frets) == preferred;
  });

  if (preferred != harmony::kNoPitchClass) {
    // The partition is stable, so both groups keep their order by score.
    std::stable_partition(candidates.begin(), candidates.end(),
                          [&](const Candidate& c) { return document.bass_pitch_class(c.frets) == preferred; });
  }

  if (candidates.empty()) return std::unexpected(std::string(kNoFingeringText));
  return candidates;
}

} // namespace playability
} // namespace engine::search
