/*
 * Measures how far the hand and the voices move between two voicings, and turns those measurements
 * into weighted costs. There are two routes to the same kind of cost: a short one that returns
 * just the number, and a full one that also rebuilds how each voice moves. Both collect the same
 * features and held strings and use the same weighting, so a change to one route's terms has to be
 * matched in the other.
 */
#include "fret/phrase/transition/transition.hpp"

#include <algorithm>

#include "base/invariant.hpp"

namespace fret {

namespace {

// An absent value counts as 0, so a missing bass, top or hand position adds no cost. Working in
// int lets -32768 be negated without overflow.
std::uint64_t magnitude(const std::optional<std::int16_t>& v) noexcept {
  if (!v) return 0;
  return static_cast<std::uint64_t>(*v < 0 ? -int{*v} : int{*v});
}

std::int16_t difference(int to, int from) noexcept { return static_cast<std::int16_t>(to - from); }

// Both cost routes call this for each profile before they reach features, which dereferences the
// pointer without a check.
const Voicing& voicing_of(const VoicingProfile& profile) {
  if (profile.voicing == nullptr) base::invariant_failure("a voicing profile has no voicing");
  return *profile.voicing;
}

} // namespace

namespace transition {

// Signed differences are second minus first and stay absent when either side lacks the value. The
// first voice is taken as the bass and the last as the top, so the voices must be ordered from low
// to high.
TransitionFeatures features(const VoicingProfile& first, const VoicingProfile& second) noexcept {
  TransitionFeatures f;
  if (!first.voices.empty() && !second.voices.empty()) {
    f.bass = difference(second.voices.front().pitch, first.voices.front().pitch);
    f.top = difference(second.voices.back().pitch, first.voices.back().pitch);
  }
  if (first.hand_fret && second.hand_fret) f.hand = difference(*second.hand_fret, *first.hand_fret);

  const Voicing& a = *first.voicing;
  const Voicing& b = *second.voicing;
  for (std::size_t s = 0; s < kStringCount; ++s) {
    const StringFret fa = a.frets[s];
    const StringFret fb = b.frets[s];
    bool kept = false;
    // Only strings pressed in both voicings add fret motion. Going from fret 3 to fret 5 gives
    // motion 2, one lifted press and one placed press, while 3 to 3 gives a single kept press.
    // Going from open to fret 3 adds no motion, just a placed press.
    if (fa.is_fret() && fb.is_fret()) {
      const int d = int{fa.fret()} - int{fb.fret()};
      f.pressed_fret_motion = static_cast<std::uint16_t>(f.pressed_fret_motion + (d < 0 ? -d : d));
      kept = d == 0;
      if (kept) ++f.kept_presses;
    }
    if (fa.is_fret() && !kept) ++f.lifted_presses;
    if (fb.is_fret() && !kept) ++f.placed_presses;

    bool changed;
    if (fa.state() != fb.state()) {
      changed = true;
    } else if (fa.is_fret() && fa.fret() != fb.fret()) {
      changed = true;
    } else {
      // The string state and fret agree here, but the pitch can still differ when the two voicings
      // were built on different open pitches.
      const auto& pa = a.pitches[s];
      const auto& pb = b.pitches[s];
      changed = pa.has_value() != pb.has_value() || (pa && *pa != *pb);
    }
    if (changed) ++f.changed_strings;
  }
  return f;
}

// Each weight is widened to 64 bits before it is multiplied, and so are the sums of two counts, so
// that the products aren't formed in a narrower type.
TransitionTerms weighted_terms(const AlignmentCell& final_cell, const TransitionFeatures& f,
                               const Weights& w) noexcept {
  TransitionTerms t;
  t.voice_semitone = std::uint64_t{w.voice_semitone} * final_cell.semitones;
  t.voice_entry_exit =
      std::uint64_t{w.voice_entry_exit} * (std::uint64_t{final_cell.entered} + final_cell.departed);
  t.bass_semitone = std::uint64_t{w.bass_semitone} * magnitude(f.bass);
  t.top_semitone = std::uint64_t{w.top_semitone} * magnitude(f.top);
  t.hand_fret = std::uint64_t{w.hand_fret} * magnitude(f.hand);
  t.pressed_fret = std::uint64_t{w.pressed_fret} * f.pressed_fret_motion;
  t.press_coordinate =
      std::uint64_t{w.press_coordinate} * (std::uint64_t{f.lifted_presses} + f.placed_presses);
  t.changed_string = std::uint64_t{w.changed_string} * f.changed_strings;
  return t;
}

std::uint64_t cost(const VoicingProfile& first, const VoicingProfile& second,
                   const Weights& weights) {
  // The final cell's cost is exactly the sum of the first two terms, so the
  // alignment's counts are not needed here.
  const HeldFlags held = explanation::held_strings(voicing_of(first), voicing_of(second));
  const std::uint64_t voices = matching::alignment_cost(first.voices, second.voices, held, weights);
  // The default cell leaves the voice terms to alignment_cost, which has already priced them;
  // passing real counts would charge them twice.
  return voices + weighted_terms(AlignmentCell{}, features(first, second), weights).sum();
}

} // namespace transition

namespace matching {

// Builds the detailed record for one transition: features, weighted terms, held strings, shared
// pitches and the motion of each voice. The totals come from the alignment's final cell, and the
// motions from following its steps backwards.
Transition trace_alignment(const VoicingProfile& first, const VoicingProfile& second,
                           const Weights& weights) {
  const Voicing& a = voicing_of(first);
  const Voicing& b = voicing_of(second);
  const HeldFlags held = explanation::held_strings(a, b);
  const VoiceAlignment table = align_voices(first.voices, second.voices, held, weights);
  const AlignmentCell& last = table.final_cell();

  Transition out;
  out.features = transition::features(first, second);
  out.semitones = last.semitones;
  out.entered = last.entered;
  out.departed = last.departed;
  out.terms = transition::weighted_terms(last, out.features, weights);

  for (std::size_t s = 0; s < kStringCount; ++s) {
    if (held[s]) out.held_strings.push_back(static_cast<std::uint8_t>(s));
  }
  for (const Voice& v : first.voices) {
    bool shared = false;
    for (const Voice& w : second.voices) shared = shared || w.pitch == v.pitch;
    if (!shared) continue;
    // Comparing with the last stored pitch removes repeats only when equal pitches stand next to
    // each other in first.voices.
    if (out.common_pitches.empty() || out.common_pitches.back() != v.pitch) {
      out.common_pitches.push_back(v.pitch);
    }
  }

  std::size_t i = table.first_count;
  std::size_t j = table.second_count;
  out.motions.reserve(i + j);
  // Each cell covers the first i and j voices, so its step concerns voices i - 1 and j - 1. From
  // (2, 1), a Depart moves to (1, 1) and a Match then ends at (0, 0). Each valid step lowers i, j
  // or both, which is what ends the loop.
  while (i > 0 || j > 0) {
    const AlignmentCell& cell = table.cells[i][j];
    switch (cell.step) {
    case AlignmentStep::Match: {
      const Voice from = first.voices[i - 1];
      const Voice to = second.voices[j - 1];
      out.motions.push_back({from, to, difference(to.pitch, from.pitch)});
      --i;
      --j;
      break;
    }
    case AlignmentStep::Depart:
      out.motions.push_back({first.voices[i - 1], std::nullopt, std::nullopt});
      --i;
      break;
    case AlignmentStep::Enter:
      out.motions.push_back({std::nullopt, second.voices[j - 1], std::nullopt});
      --j;
      break;
    // Origin belongs to cell (0, 0), where the loop has already stopped, so meeting it here means
    // the table is inconsistent.
    case AlignmentStep::Origin:
      base::invariant_failure(
          "internal error: entered unreachable code: alignment boundary has a predecessor");
    }
  }
  // The motions were collected from the end, so they are reversed to run in voice order.
  std::reverse(out.motions.begin(), out.motions.end());
  return out;
}

} // namespace matching
} // namespace fret
