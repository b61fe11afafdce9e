/*
 * Reads chord symbols into one of the basic qualities, stacks thirds on scale degrees and writes
 * roman numerals. `DiatonicChord::parse` first tries a direct, case-folding reading; whatever that
 * declines goes to `Chord::parse`, whose row is then reduced to the nearest basic quality.
 * `TonalKey::diatonic_chords` asks `degree_chord` for each degree, which matches the stacked
 * intervals to a quality and sends the resulting symbol back through the parser. `roman_numeral`
 * works from the root and the basic quality alone.
 */
#include "harmony/diatonic/diatonic_chord.hpp"

#include <algorithm>
#include <utility>

#include "base/utf8.hpp"
#include "harmony/chord/chord.hpp"

namespace harmony {

namespace {

// `count` separates real tones from the zero padding of `intervals`.
struct QualityData {
  std::string_view suffix;
  std::array<std::uint8_t, 7> intervals;
  std::size_t count;
};

// Indexed by `ChordQuality::Value`, so the entries must keep the order of the enumerators. The
// intervals must also equal those of the catalogue row with the same suffix, or `quality_of_row`
// misses its exact match and falls back to the approximate rules.
constexpr std::array<QualityData, ChordQuality::kCount> kQualities = {{
    {"", {0, 4, 7}, 3},
    {"m", {0, 3, 7}, 3},
    {"7", {0, 4, 7, 10}, 4},
    {"maj7", {0, 4, 7, 11}, 4},
    {"m7", {0, 3, 7, 10}, 4},
    {"mMaj7", {0, 3, 7, 11}, 4},
    {"m7b5", {0, 3, 6, 10}, 4},
    {"dim7", {0, 3, 6, 9}, 4},
    {"dim", {0, 3, 6}, 3},
    {"aug", {0, 4, 8}, 3},
    {"sus2", {0, 2, 7}, 3},
    {"sus4", {0, 5, 7}, 3},
    {"7sus4", {0, 5, 7, 10}, 4},
    {"add9", {0, 4, 7, 14}, 4},
    {"6", {0, 4, 7, 9}, 4},
    {"m6", {0, 3, 7, 9}, 4},
    {"9", {0, 4, 7, 10, 14}, 5},
    {"maj9", {0, 4, 7, 11, 14}, 5},
    {"m9", {0, 3, 7, 10, 14}, 5},
    {"11", {0, 4, 7, 10, 14, 17}, 6},
    {"13", {0, 4, 7, 10, 14, 17, 21}, 7},
}};

using Q = ChordQuality;

// Spellings matched after ASCII upper case is folded to lower case.
constexpr std::pair<std::string_view, Q::Value> kFoldedSpellings[] = {
    {"m", Q::MinorTriad},
    {"7", Q::Dominant7},
    {"6", Q::Major6},
    {"9", Q::Dominant9},
    {"+", Q::AugmentedTriad},
    {"m7", Q::Minor7},
    {"m6", Q::Minor6},
    {"m9", Q::Minor9},
    {"11", Q::Dominant11},
    {"13", Q::Dominant13},
    {"\u00F8", Q::HalfDiminished7},
    {"\u00B0", Q::DiminishedTriad},
    {"maj", Q::MajorTriad},
    {"min", Q::MinorTriad},
    {"ma7", Q::Major7},
    {"\u0394" "7", Q::Major7},
    {"ma9", Q::Major9},
    {"dim", Q::DiminishedTriad},
    {"aug", Q::AugmentedTriad},
    {"sus", Q::Sus4},
    {"\u00F8" "7", Q::HalfDiminished7},
    {"\u00B0" "7", Q::Diminished7},
    {"dom7", Q::Dominant7},
    {"maj7", Q::Major7},
    {"\u25B3" "7", Q::Major7},
    {"min7", Q::Minor7},
    {"m\u0394" "7", Q::MinorMajor7},
    {"m7b5", Q::HalfDiminished7},
    {"dim7", Q::Diminished7},
    {"sus2", Q::Sus2},
    {"sus4", Q::Sus4},
    {"7sus", Q::Dominant7Sus4},
    {"sus7", Q::Dominant7Sus4},
    {"add9", Q::Add9},
    {"min6", Q::Minor6},
    {"maj9", Q::Major9},
    {"min9", Q::Minor9},
    {"major", Q::MajorTriad},
    {"minor", Q::MinorTriad},
    {"mmaj7", Q::MinorMajor7},
    {"m\u25B3" "7", Q::MinorMajor7},
    {"7sus4", Q::Dominant7Sus4},
    {"major7", Q::Major7},
    {"minor7", Q::Minor7},
    {"minor6", Q::Minor6},
    {"major9", Q::Major9},
    {"minor9", Q::Minor9},
    {"minmaj7", Q::MinorMajor7},
    {"halfdim", Q::HalfDiminished7},
    {"half-dim", Q::HalfDiminished7},
    {"minmajor7", Q::MinorMajor7},
};

// The upper-case "M" spellings must be tested before folding, which would turn "M7" into "m7" and
// major into minor. Longer words survive it: "MAJ7" becomes "maj7". Only ASCII letters are folded,
// so the bytes of the Greek and degree signs stay intact. An empty result isn't an error yet, as
// the catalogue may still know the spelling.
std::optional<ChordQuality> resolve_quality(std::string_view text) {
  if (text.empty() || text == "M") return Q::MajorTriad;
  if (text == "M6") return Q::Major6;
  if (text == "M7") return Q::Major7;
  if (text == "M9") return Q::Major9;
  std::string folded(text);
  for (char& c : folded) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (const auto& [spelling, quality] : kFoldedSpellings) {
    if (spelling == folded) return quality;
  }
  return std::nullopt;
}

bool contains(std::span<const std::uint8_t> intervals, std::uint8_t semitone) {
  return std::find(intervals.begin(), intervals.end(), semitone) != intervals.end();
}

// Length and order both count: 0, 4, 7 does not equal 0, 4, 7, 10.
bool same_intervals(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

// The basic quality nearest to a catalogue row's intervals.
ChordQuality quality_of_row(std::span<const std::uint8_t> iv) {
  for (std::uint8_t v = 0; v < ChordQuality::kCount; ++v) {
    const ChordQuality q(static_cast<Q::Value>(v));
    if (same_intervals(q.intervals(), iv)) return q;
  }
  // The tests run from specific to general, so their order decides the result. "m11b5" has 3, 6
  // and 10 and becomes half-diminished before the minor seventh test can claim it. "9sus4" has 5
  // and 10 but no 4 and becomes Dominant7Sus4, while "7susadd3" contains 4 and falls to Dominant7.
  // Rows without a 3, 10 or 11, such as "5" and "6/9", end as major triads.
  const bool has3 = contains(iv, 3), has4 = contains(iv, 4), has5 = contains(iv, 5);
  const bool has6 = contains(iv, 6), has10 = contains(iv, 10), has11 = contains(iv, 11);
  if (has3 && has6 && has10) return Q::HalfDiminished7;
  if (has3 && has11) return Q::MinorMajor7;
  if (has3 && has10) return Q::Minor7;
  if (has3) return Q::MinorTriad;
  if (has11) return Q::Major7;
  if (has5 && has10 && !has4) return Q::Dominant7Sus4;
  if (has10) return Q::Dominant7;
  return Q::MajorTriad;
}

std::expected<DiatonicChord, HarmonyError> parse_through_catalogue(std::string_view text) {
  const auto chord = Chord::parse(text);
  if (!chord) return std::unexpected(chord.error());
  const auto row_intervals = chord->quality().intervals;
  // Symbol and intervals stay exact while the quality is only the nearest one: "C7#9" keeps its 15
  // but is classed as Dominant7.
  return DiatonicChord{chord->symbol(), std::vector<std::uint8_t>(row_intervals.begin(), row_intervals.end()),
                       chord->root(), chord->bass_byte(), quality_of_row(row_intervals)};
}

// The direct reading of a plain symbol, or nothing when the full parser must decide.
std::optional<DiatonicChord> parse_direct(std::string_view trimmed) {
  std::string_view chord_part = trimmed;
  std::optional<PitchClass> bass;
  // This takes the first slash, whereas `Chord::parse` takes the last. "C6/9" and "C6/9/E" both
  // leave text that is no note, so they are handed on to the catalogue instead of being misread.
  if (const auto slash = trimmed.find('/'); slash != std::string_view::npos) {
    const std::string_view after = trimmed.substr(slash + 1);
    if (base::utf8::trim(after).empty()) return std::nullopt;
    const auto parsed = PitchClass::parse(after);
    if (!parsed) return std::nullopt;
    bass = *parsed;
    chord_part = base::utf8::trim(trimmed.substr(0, slash));
  }
  const auto split = pitch::split_root(chord_part);
  // Failures here return nothing and drop the error; the one the caller sees comes from
  // `Chord::parse`, which reads the text again.
  if (!split) return std::nullopt;
  const auto root = PitchClass::parse(split->first);
  if (!root) return std::nullopt;
  const auto quality = resolve_quality(base::utf8::trim(split->second));
  if (!quality) return std::nullopt;

  DiatonicChord out;
  // The symbol is rebuilt from canonical names, not copied from the input: "Bbm7" becomes "A#m7".
  out.symbol = std::string(root->name()) + std::string(quality->suffix());
  if (bass) {
    out.symbol += '/';
    out.symbol += bass->name();
  }
  const auto iv = quality->intervals();
  out.intervals.assign(iv.begin(), iv.end());
  out.root = *root;
  out.bass = pitch_class_byte(bass);
  out.quality = *quality;
  return out;
}

} // namespace

std::string_view ChordQuality::suffix() const noexcept { return kQualities[value_].suffix; }

std::span<const std::uint8_t> ChordQuality::intervals() const noexcept {
  const QualityData& q = kQualities[value_];
  // The view covers static data, so it may outlive the `ChordQuality` it came from.
  return {q.intervals.data(), q.count};
}

std::expected<DiatonicChord, HarmonyError> DiatonicChord::parse(std::string_view text) {
  // The direct reading goes first because the catalogue path is case-sensitive: "CMAJ7" is
  // understood only here, while "C69" is left to the catalogue's aliases.
  if (auto direct = parse_direct(base::utf8::trim(text))) return std::move(*direct);
  return parse_through_catalogue(text);
}

std::vector<PitchClass> DiatonicChord::pitch_classes() const { return pitch::distinct_pitch_classes(root, intervals); }

namespace diatonic {

std::optional<DiatonicChord> degree_chord(const std::array<PitchClass, 7>& scale, std::size_t notes,
                                          std::size_t degree) {
  if (degree >= scale.size()) return std::nullopt;
  const PitchClass root = scale[degree];
  std::vector<std::uint8_t> stack;
  stack.reserve(notes);
  for (std::size_t k = 0; k < notes; ++k) {
    // Every second scale note is taken, wrapping past the seventh degree. On degree 1 of C major,
    // four notes are D, F, A, C, giving 0, 3, 7, 10 and so "Dm7". On degree 6, D minus B is 2 - 11
    // = -9, which folds to 3.
    const PitchClass pc = scale[(degree + 2 * k) % 7];
    stack.push_back(PitchClass::from_semitones(int{pc.value()} - int{root.value()}).value());
  }
  // Only these stacks are accepted. A minor triad with a major seventh (0, 3, 7, 11) or a stack of
  // five notes matches none of them and gives nothing.
  constexpr Q::Value kStacked[] = {Q::MajorTriad, Q::MinorTriad, Q::DiminishedTriad, Q::AugmentedTriad,
                                   Q::Major7,     Q::Minor7,     Q::Dominant7,       Q::HalfDiminished7};
  for (const auto candidate : kStacked) {
    const ChordQuality q(candidate);
    if (!same_intervals(q.intervals(), stack)) continue;
    // Parsing the symbol fills all fields the same way as for typed input. None of these suffixes
    // begins with "b" or "#", so the root is read back unchanged.
    const std::string symbol = std::string(root.name()) + std::string(q.suffix());
    if (auto chord = DiatonicChord::parse(symbol)) return std::move(*chord);
    return std::nullopt;
  }
  return std::nullopt;
}

} // namespace diatonic

std::vector<DiatonicChord> TonalKey::diatonic_chords(std::uint8_t sevenths) const {
  const auto scale = scale_pitch_classes();
  std::vector<DiatonicChord> out;
  out.reserve(scale.size());
  for (std::size_t d = 0; d < scale.size(); ++d) {
    // 0 asks for three notes and 1 for four; a larger value matches no quality and leaves the list
    // empty. A degree without a match is skipped, so a position in the result equals the degree
    // only when all seven succeed.
    if (auto chord = diatonic::degree_chord(scale, 3 + std::size_t{sevenths}, d)) out.push_back(std::move(*chord));
  }
  return out;
}

std::optional<std::string> TonalKey::roman_numeral(const DiatonicChord& chord) const {
  static constexpr std::string_view kUpper[] = {"I", "II", "III", "IV", "V", "VI", "VII"};
  static constexpr std::string_view kLower[] = {"i", "ii", "iii", "iv", "v", "vi", "vii"};
  const auto scale = scale_pitch_classes();
  const auto it = std::find(scale.begin(), scale.end(), chord.root);
  // Unlike `palette::roman_numeral_label`, which writes an accidental, a root outside the scale
  // has no numeral here.
  if (it == scale.end()) return std::nullopt;
  const auto degree = static_cast<std::size_t>(it - scale.begin());

  std::string_view suffix = chord.quality.suffix();
  bool lower = false;
  // Only the basic quality is consulted, so C7#9 in F major is plain "V7", and a bass leaves no
  // trace. For the minor chords listed, the lower-case numeral replaces the "m": Dm7 in C major is
  // "ii7".
  switch (chord.quality.value()) {
    case Q::MajorTriad: suffix = ""; break;
    case Q::MinorTriad: lower = true; suffix = ""; break;
    case Q::Minor7: lower = true; suffix = "7"; break;
    case Q::Minor6: lower = true; suffix = "6"; break;
    case Q::Minor9: lower = true; suffix = "9"; break;
    // These keep their full suffix beside the lower-case numeral, giving "viim7b5" where the
    // palette label reads "vii7b5".
    case Q::HalfDiminished7:
    case Q::Diminished7:
    case Q::DiminishedTriad: lower = true; break;
    default: break;
  }
  std::string out(lower ? kLower[degree] : kUpper[degree]);
  out += suffix;
  return out;
}

} // namespace harmony
