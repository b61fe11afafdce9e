/*
 * Builds the list of chords offered for a slot in a progression and says how each one relates to
 * the key. `candidates` walks the twelve roots upward from the tonic and, for each root, the rows
 * of the chord catalogue. Each chord's tones are split against the scale; whether some fall
 * outside decides if `relation_of` has to look beyond the key. The label and the tones shared with
 * the neighbouring chords are worked out separately, so a missing neighbour only empties its
 * shared list and, for the next chord, rules out a secondary dominant.
 */
#include "harmony/catalog/palette.hpp"

#include <algorithm>
#include <array>
#include <span>

namespace harmony {

namespace {

constexpr std::array<std::string_view, 7> kNumerals = {"I", "II", "III", "IV", "V", "VI", "VII"};
// Degree index for each chromatic distance above the tonic.
constexpr std::array<std::uint8_t, 12> kDegreeOfDistance = {0, 1, 1, 2, 2, 3, 3, 4, 5, 5, 6, 6};
// The order matters: `relation_of` reports the first mode that fits. In C major, A#-D-F fits C
// natural minor, Dorian and Mixolydian alike, and is reported as borrowed from NaturalMinor.
constexpr std::array<KeyMode, 4> kModes = {KeyMode::Major, KeyMode::NaturalMinor, KeyMode::Dorian,
                                           KeyMode::Mixolydian};

template <typename Range>
bool contains(const Range& range, typename Range::value_type value) {
  return std::find(range.begin(), range.end(), value) != range.end();
}

bool contains_interval(std::span<const std::uint8_t> intervals, std::uint8_t semitone) {
  return std::find(intervals.begin(), intervals.end(), semitone) != intervals.end();
}

std::vector<PitchClass> shared_tones(const std::vector<PitchClass>& tones, const std::vector<PitchClass>& other) {
  std::vector<PitchClass> out;
  for (const auto pc : tones) {
    if (contains(other, pc)) out.push_back(pc);
  }
  return out;
}

HarmonyRelation relation_of(const TonalKey& key, const Chord& chord, bool has_outside_tones, const Chord* next) {
  if (!has_outside_tones) return {HarmonyRelation::Diatonic};
  const auto intervals = chord.quality().intervals;
  // A major third, a minor seventh and a root a fifth above the next chord's root make a secondary
  // dominant: D7 before G, since 7 + 7 folds to 2. This runs before the borrowing test, so C7
  // before F in C major is a secondary dominant although C Mixolydian contains it.
  if (next != nullptr && contains_interval(intervals, 4) && contains_interval(intervals, 10) &&
      chord.root() == next->root().transposed(7)) {
    return {HarmonyRelation::SecondaryDominant};
  }
  for (const KeyMode mode : kModes) {
    if (mode == key.mode) continue;
    if (chord.is_diatonic_in(TonalKey{key.tonic, mode})) return HarmonyRelation::borrowed(mode);
  }
  return {HarmonyRelation::Chromatic};
}

} // namespace

std::string HarmonyRelation::debug_text() const {
  switch (kind) {
    case Diatonic: return "Diatonic";
    case Borrowed: return "Borrowed(" + std::string(name(borrowed_from)) + ")";
    case SecondaryDominant: return "SecondaryDominant";
    case Chromatic: return "Chromatic";
  }
  return "Chromatic";
}

namespace palette {

std::string roman_numeral_label(const TonalKey& key, const Chord& chord) {
  const auto scale = key.scale_pitch_classes();
  std::string numeral;
  if (const auto it = std::find(scale.begin(), scale.end(), chord.root()); it != scale.end()) {
    numeral = kNumerals[static_cast<std::size_t>(it - scale.begin())];
  } else {
    const int distance = PitchClass::from_semitones(int{chord.root().value()} - int{key.tonic.value()}).value();
    const std::size_t degree = kDegreeOfDistance[static_cast<std::size_t>(distance)];
    // The numeral is spelled against the mode's own degree. In C major, D# lies at distance 3,
    // degree index 2 with offset 4, so the difference is -1 and the result "bIII"; F# at distance
    // 6 gives "#IV".
    const int diff = distance - int{diatonic::degree_offsets(key.mode)[degree]};
    numeral.assign(static_cast<std::size_t>(diff < 0 ? -diff : diff), diff < 0 ? 'b' : '#');
    numeral += kNumerals[degree];
  }

  std::string_view suffix = chord.quality().suffix;
  const auto intervals = chord.quality().intervals;
  // A lower-case numeral already says minor, so the leading "m" goes: Am7 in C major is "vi7" and
  // Bm7b5 is "vii7b5", while "dim7" stays whole. A flat sign in front is unaffected by the case
  // change.
  if (contains_interval(intervals, 3) && !contains_interval(intervals, 4)) {
    for (char& c : numeral) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    if (suffix.starts_with('m')) suffix.remove_prefix(1);
  }
  numeral += suffix;
  return numeral;
}

std::vector<PaletteCandidate> candidates(const TonalKey& key, const Chord* previous, const Chord* next) {
  const std::vector<PitchClass> previous_tones = previous ? previous->tones() : std::vector<PitchClass>{};
  const std::vector<PitchClass> next_tones = next ? next->tones() : std::vector<PitchClass>{};
  const auto scale = key.scale_pitch_classes();

  std::vector<PaletteCandidate> out;
  out.reserve(kCandidateCount);
  for (int n = 0; n < 12; ++n) {
    const PitchClass root = key.tonic.transposed(n);
    // Bind the row by reference: `Chord` stores its address, so a local copy would leave the
    // candidates with dangling pointers.
    for (const ChordQualityRow& row : chord_catalogue()) {
      Chord chord(root, row);
      std::vector<PitchClass> tones = chord.tones();
      std::vector<PitchClass> outside;
      for (const auto pc : tones) {
        if (!contains(scale, pc)) outside.push_back(pc);
      }
      // The relation and the label read `chord` and `outside`, so both must be computed before the
      // moves below.
      const HarmonyRelation relation = relation_of(key, chord, !outside.empty(), next);
      std::string label = roman_numeral_label(key, chord);
      out.push_back(PaletteCandidate{std::move(chord), std::move(label), relation, std::move(outside),
                                     shared_tones(tones, previous_tones), shared_tones(tones, next_tones)});
    }
  }
  return out;
}

} // namespace palette

} // namespace harmony
