/*
 * Works out how one hand plays a fingering and derives its difficulty and fixed cost.
 * assign_fingers looks for a barre at the lowest fret, then gives one finger to each press outside
 * it and fails beyond the fourth. The voicing search uses that hand for its score, which
 * difficulty_tier then sorts into three tiers. static_cost runs the same assignment on a finished
 * voicing and packs the result, with the voices sorted by pitch, into the profile used for
 * phrases.
 */
#include "fret/material/search/hand.hpp"

namespace fret {

namespace {

// low and high mean something just when any is set; otherwise both stay 0.
struct FretRange {
  bool any = false;
  std::uint8_t low = 0;
  std::uint8_t high = 0;
  std::uint8_t count = 0;
};

FretRange fretted_range(const Frets& frets) noexcept {
  FretRange r;
  for (const StringFret f : frets) {
    if (!f.is_fret()) continue;
    if (!r.any) {
      r.any = true;
      r.low = r.high = f.fret();
    } else {
      if (f.fret() < r.low) r.low = f.fret();
      if (f.fret() > r.high) r.high = f.fret();
    }
    ++r.count;
  }
  return r;
}

} // namespace

namespace traversal {

// Returns no value when four fingers are not enough, and an empty hand when nothing is pressed.
// Callers must keep the two apart: the second is playable.
std::optional<Hand> assign_fingers(const Frets& frets, bool allow_barre) noexcept {
  struct Press {
    std::uint8_t string;
    std::uint8_t fret;
  };
  // Collected in index order (string number descending); an insertion sort by
  // fret keeps that order among equal frets.
  SmallList<Press, kStringCount> presses;
  for (std::size_t s = 0; s < kStringCount; ++s) {
    if (!frets[s].is_fret()) continue;
    const Press p{string_number(s), frets[s].fret()};
    presses.push_back(p);
    for (std::size_t i = presses.size() - 1; i > 0 && presses[i - 1].fret > p.fret; --i) {
      presses[i] = presses[i - 1];
      presses[i - 1] = p;
    }
  }
  Hand hand;
  if (presses.empty()) return hand;

  const std::uint8_t lowest = presses[0].fret;
  if (allow_barre) {
    SmallList<std::uint8_t, kStringCount> at_lowest; // string numbers, descending
    for (const Press& p : presses) {
      if (p.fret == lowest) at_lowest.push_back(p.string);
    }
    // Tries each pair of strings pressed at the lowest fret as the ends of a barre. The list
    // descends, so h is always the higher string number.
    for (std::size_t a = 0; a < at_lowest.size(); ++a) {
      for (std::size_t b = a + 1; b < at_lowest.size(); ++b) {
        const std::uint8_t h = at_lowest[a];
        const std::uint8_t l = at_lowest[b];
        unsigned count = 0;
        bool over_open = false;
        for (std::uint8_t n = l; n <= h; ++n) {
          const StringFret f = frets[string_index(n)];
          if (f.is_fret() && f.fret() == lowest) ++count;
          if (f.is_open()) over_open = true;
        }
        // A barre needs three notes at its fret, or two that lie at least four strings apart, and
        // it may not cover an open string, which it would stop. Notes on strings 5 and 1 qualify;
        // notes on strings 2 and 1 take two fingers. Muted and higher stopped strings in between
        // are no obstacle.
        if (count < 2 || (count == 2 && h - l < 4) || over_open) continue;
        // The widest barre wins. The strict comparison keeps the first one found among equals,
        // which has the higher string numbers.
        if (!hand.barre || h - l > hand.barre->from_string - hand.barre->to_string) {
          hand.barre = HandBarre{lowest, h, l, 1};
        }
      }
    }
  }

  std::uint8_t next_finger = 1;
  auto in_barre = [&](const Press& p) {
    return hand.barre && p.fret == hand.barre->fret && p.string >= hand.barre->to_string &&
           p.string <= hand.barre->from_string;
  };
  if (hand.barre) {
    for (const Press& p : presses) {
      if (in_barre(p)) hand.assignments.push_back({p.string, p.fret, 1});
    }
    next_finger = 2;
  }
  for (const Press& p : presses) {
    if (in_barre(p)) continue;
    // A full barre at fret 1 with presses at 2, 3 and 3 uses finger 1 and then 2, 3 and 4. One
    // more press outside the barre would end here.
    if (next_finger > 4) return std::nullopt;
    hand.assignments.push_back({p.string, p.fret, next_finger++});
  }

  // String number descending.
  auto& as = hand.assignments;
  for (std::size_t i = 1; i < as.size(); ++i) {
    for (std::size_t j = i; j > 0 && as[j - 1].string < as[j].string; --j) {
      const FingerAssignment t = as[j];
      as[j] = as[j - 1];
      as[j - 1] = t;
    }
  }
  // Takes the highest finger number rather than the number of assignments, because the strings of
  // a barre share finger 1.
  for (const FingerAssignment& a : as) {
    if (a.finger > hand.fingers_used) hand.fingers_used = a.finger;
  }
  return hand;
}

} // namespace traversal

namespace voicing {

// Yields 0 when no string is pressed.
std::uint8_t highest_pressed_fret(const Frets& frets) noexcept {
  return fretted_range(frets).high;
}

// Tier 0 is the easiest. A score of 5.45 without a barre and with highest fret 3 gives 0; the same
// shape with a barre gives 1. A score above 11.5 or a span of 5 gives 2.
std::uint8_t difficulty_tier(float score, const Frets& frets, bool has_barre) noexcept {
  const FretRange r = fretted_range(frets);
  const unsigned span = r.any ? unsigned(r.high - r.low) : 0u;
  if (score <= 5.5f && !has_barre && r.high < 4 && span < 4) return 0;
  if (span < 5 && score <= 11.5f) return 1;
  return 2;
}

// The profile stores a pointer to v, so the voicing must stay in place for as long as the profile
// is used.
VoicingProfile static_cost(const Voicing& v, std::uint16_t span_weight,
                           std::uint16_t fingers_weight, std::uint16_t barre_weight) noexcept {
  VoicingProfile profile;
  profile.voicing = &v;
  for (std::size_t s = 0; s < kStringCount; ++s) {
    if (!v.pitches[s]) continue;
    const Voice voice{static_cast<std::uint8_t>(s), *v.pitches[s]};
    auto& vs = profile.voices;
    vs.push_back(voice);
    // Strings arrive in index order, so only the pitch decides the insertion.
    for (std::size_t i = vs.size() - 1; i > 0 && vs[i - 1].pitch > voice.pitch; --i) {
      vs[i] = vs[i - 1];
      vs[i - 1] = voice;
    }
  }
  const std::optional<Hand> hand = traversal::assign_fingers(v.frets, true);
  const FretRange r = fretted_range(v.frets);
  profile.fretted = r.count;
  profile.span = r.any ? static_cast<std::uint8_t>(r.high - r.low) : 0;
  if (r.any) profile.hand_fret = r.low;
  if (hand) {
    profile.fingers = static_cast<std::uint8_t>(hand->fingers_used);
    profile.barre = hand->barre.has_value();
  }
  // An unplayable voicing still gets a cost: each pressed string is charged as one finger.
  const std::uint64_t finger_count = hand ? hand->fingers_used : r.count;
  const std::uint64_t barre_count = hand && hand->barre ? 1 : 0;
  // Widened to 64 bits before multiplying so that the products cannot overflow. With weights 10, 5
  // and 20, a span of 2 and three fingers without a barre cost 20 + 15 + 0 = 35.
  profile.static_cost = std::uint64_t{span_weight} * profile.span +
                        std::uint64_t{fingers_weight} * finger_count +
                        std::uint64_t{barre_weight} * barre_count;
  return profile;
}

} // namespace voicing
} // namespace fret
