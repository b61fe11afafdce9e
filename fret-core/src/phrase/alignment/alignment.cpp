/*
 * Measures how the voices of one voicing move to those of the next, at the least total cost.
 * held_strings marks the strings that keep ringing unchanged, and those flags restrict a dynamic
 * program over the two voice lists. A voice may move to another pitch, depart or enter, each at a
 * weighted price. align_voices keeps the full table with steps and counts, while alignment_cost
 * computes the price alone in two rows.
 */
#include "fret/phrase/alignment/alignment.hpp"

#include "base/invariant.hpp"

namespace fret {

namespace explanation {

// Equal pitch is not enough: the string must also be played the same way. Two silent strings are
// not held, since there is no note to carry over.
bool is_held(const Voicing& first, const Voicing& second, std::size_t string) noexcept {
  const auto& a = first.pitches[string];
  const auto& b = second.pitches[string];
  if (!a || !b || *a != *b) return false;
  const StringFret fa = first.frets[string];
  const StringFret fb = second.frets[string];
  if (fa.state() != fb.state()) return false;
  return !fa.is_fret() || fa.fret() == fb.fret();
}

HeldFlags held_strings(const Voicing& first, const Voicing& second) noexcept {
  HeldFlags held{};
  for (std::size_t s = 0; s < kStringCount; ++s) held[s] = is_held(first, second, s);
  return held;
}

} // namespace explanation

namespace matching {

namespace {

using Prefix = std::array<std::uint8_t, kAlignmentSide>;

// Entry i counts the held voices among the first i, so entry 0 is 0. The list must have fewer
// voices than the array has entries.
Prefix held_prefix(const VoiceList& voices, const HeldFlags& held) {
  Prefix prefix{};
  for (std::size_t i = 0; i < voices.size(); ++i) {
    const std::uint8_t s = voices[i].string;
    // Guards the lookup in held, which would otherwise read past its end.
    if (s >= kStringCount) base::invariant_failure("a voice names a string beyond the sixth");
    prefix[i + 1] = static_cast<std::uint8_t>(prefix[i] + (held[s] ? 1 : 0));
  }
  return prefix;
}

} // namespace

VoiceAlignment align_voices(const VoiceList& first, const VoiceList& second, HeldFlags held,
                            const Weights& weights) {
  const std::size_t n = first.size();
  const std::size_t m = second.size();
  const Prefix pa = held_prefix(first, held);
  const Prefix pb = held_prefix(second, held);
  const std::uint64_t ws = weights.voice_semitone;
  const std::uint64_t we = weights.voice_entry_exit;

  VoiceAlignment table;
  table.first_count = static_cast<std::uint8_t>(n);
  table.second_count = static_cast<std::uint8_t>(m);
  auto& c = table.cells;
  c[0][0].cost = 0;

  for (std::size_t i = 0; i <= n; ++i) {
    for (std::size_t j = 0; j <= m; ++j) {
      // Both prefixes must contain equally many held voices. This forces held voices to pair with
      // each other: letting one depart, or matching it to a voice that is not held, makes the
      // counts differ and leaves that cell unreachable.
      if ((i == 0 && j == 0) || pa[i] != pb[j]) continue;
      AlignmentCell best;
      if (i > 0 && j > 0 && c[i - 1][j - 1].reachable()) {
        const AlignmentCell& from = c[i - 1][j - 1];
        const int diff = int{first[i - 1].pitch} - int{second[j - 1].pitch};
        const std::uint16_t d = static_cast<std::uint16_t>(diff < 0 ? -diff : diff);
        // Copying the whole cell carries the semitone, departure and entry totals along the path.
        best = from;
        best.cost = from.cost + d * ws;
        best.semitones = static_cast<std::uint16_t>(from.semitones + d);
        best.step = AlignmentStep::Match;
      }
      // Strict comparisons settle ties in favour of Match, then Depart, then Enter. With a
      // semitone weight of 1 and an entry or exit weight of 2, a move from 60 to 64 costs 4 either
      // way and stays a Match.
      if (i > 0 && c[i - 1][j].reachable() && c[i - 1][j].cost + we < best.cost) {
        best = c[i - 1][j];
        best.cost += we;
        ++best.departed;
        best.step = AlignmentStep::Depart;
      }
      if (j > 0 && c[i][j - 1].reachable() && c[i][j - 1].cost + we < best.cost) {
        best = c[i][j - 1];
        best.cost += we;
        ++best.entered;
        best.step = AlignmentStep::Enter;
      }
      c[i][j] = best;
    }
  }
  return table;
}

// Must follow the same recurrence and the same held rule as align_voices; otherwise the price used
// for comparing voicings would disagree with the detailed alignment.
std::uint64_t alignment_cost(const VoiceList& first, const VoiceList& second, HeldFlags held,
                             const Weights& weights) {
  const std::size_t n = first.size();
  const std::size_t m = second.size();
  const Prefix pa = held_prefix(first, held);
  const Prefix pb = held_prefix(second, held);
  const std::uint64_t ws = weights.voice_semitone;
  const std::uint64_t we = weights.voice_entry_exit;

  std::array<std::uint64_t, kAlignmentSide> prev;
  std::array<std::uint64_t, kAlignmentSide> row;
  // Stands in for the row before the first. row needs no such fill, because its entry j - 1 is
  // written before entry j reads it.
  prev.fill(kUnreachable);
  for (std::size_t i = 0; i <= n; ++i) {
    for (std::size_t j = 0; j <= m; ++j) {
      std::uint64_t best = kUnreachable;
      if (i == 0 && j == 0) {
        best = 0;
      } else if (pa[i] == pb[j]) {
        if (i > 0 && j > 0 && prev[j - 1] != kUnreachable) {
          const int diff = int{first[i - 1].pitch} - int{second[j - 1].pitch};
          best = prev[j - 1] + std::uint64_t(diff < 0 ? -diff : diff) * ws;
        }
        if (i > 0 && prev[j] != kUnreachable && prev[j] + we < best) best = prev[j] + we;
        if (j > 0 && row[j - 1] != kUnreachable && row[j - 1] + we < best) best = row[j - 1] + we;
      }
      row[j] = best;
    }
    prev = row;
  }
  // After the last copy, prev holds the row for all first voices, so entry m covers both complete
  // lists.
  return prev[m];
}

} // namespace matching
} // namespace fret
