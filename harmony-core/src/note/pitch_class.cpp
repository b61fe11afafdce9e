/*
 * Converts between text, MIDI numbers and pitch classes, which count semitones from C as 0 to 11
 * and print with sharps only. parse folds its input to at most two ASCII characters, which lookup
 * turns into a number. split_root only cuts a chord symbol in two and does not work out the pitch
 * of the root. distinct_pitch_classes lays intervals over a root and drops repeats.
 */
#include "harmony/note/pitch_class.hpp"

#include <algorithm>
#include <array>

#include "base/utf8.hpp"

namespace harmony {

namespace {

constexpr std::array<std::string_view, 12> kNames = {"C", "C#", "D", "D#", "E", "F",
                                                     "F#", "G", "G#", "A", "A#", "B"};

constexpr char32_t kFlatSign = U'\u266D';
constexpr char32_t kSharpSign = U'\u266F';

constexpr bool is_ascii_lower(char32_t c) { return c >= U'a' && c <= U'z'; }

// Semitones of a natural letter, or -1.
constexpr int letter_semitones(char c) {
  switch (c) {
    case 'C': return 0;
    case 'D': return 2;
    case 'E': return 4;
    case 'F': return 5;
    case 'G': return 7;
    case 'A': return 9;
    case 'B': return 11;
    default: return -1;
  }
}

// Looks up a normalised name of one or two ASCII characters ("C", "C#", "DB").
// Every letter with "#" or "B" is in the table, including B#, E#, Cb and Fb.
std::optional<PitchClass> lookup(std::string_view normalised) {
  if (normalised.empty() || normalised.size() > 2) return std::nullopt;
  const int base = letter_semitones(normalised[0]);
  if (base < 0) return std::nullopt;
  if (normalised.size() == 1) return PitchClass::from_semitones(base);
  switch (normalised[1]) {
    case '#': return PitchClass::from_semitones(base + 1);
    // Cb gives 0 - 1 = -1 and B# gives 11 + 1 = 12, so both cases rely on from_semitones to wrap
    // into 0 to 11.
    case 'B': return PitchClass::from_semitones(base - 1);
    default: return std::nullopt;
  }
}

} // namespace

std::string_view PitchClass::name() const noexcept { return kNames[value_ % 12]; }

std::string note_name(std::uint8_t midi) {
  std::string out(kNames[midi % 12]);
  // MIDI 60 gives 60 / 12 - 1 = 4, so it prints as C4; the lowest octave is -1, and 0 prints as
  // C-1.
  out += std::to_string(int{midi} / 12 - 1);
  return out;
}

std::expected<PitchClass, HarmonyError> PitchClass::parse(std::string_view text) {
  const std::string_view trimmed = base::utf8::trim(text);
  // Longer names than two characters never match, so a small buffer is enough.
  char normalised[3] = {};
  std::size_t length = 0;
  std::size_t pos = 0;
  bool ok = !trimmed.empty();
  while (ok && pos < trimmed.size()) {
    const auto scalar = base::utf8::decode_next(trimmed, pos);
    // A third character fails here before it is stored, so normalised is never written past index
    // 1.
    if (!scalar || length == 2) {
      ok = false;
      break;
    }
    char32_t c = *scalar;
    // Accidental signs are folded only after the letter; a leading one stays non-ASCII and fails
    // below. A small b becomes B in either place, so "bb" turns into "BB", the letter B lowered by
    // one, which is 10.
    if (length > 0 && c == kFlatSign) c = U'B';
    else if (length > 0 && c == kSharpSign) c = U'#';
    else if (is_ascii_lower(c)) c = c - U'a' + U'A';
    if (c > 0x7F) {
      ok = false;
      break;
    }
    normalised[length++] = static_cast<char>(c);
  }
  if (ok) {
    if (const auto pc = lookup(std::string_view(normalised, length))) return *pc;
  }
  // The error carries the text as given, before trimming.
  return std::unexpected(HarmonyError::invalid_root(text));
}

namespace pitch {

namespace {

// Length in bytes of an accidental at the start of `text`, or 0.
std::size_t accidental_length(std::string_view text) {
  if (text.empty()) return 0;
  if (text[0] == '#' || text[0] == 'b' || text[0] == 'B') return 1;
  // Both signs take three bytes in UTF-8, so the cut cannot fall inside a character.
  if (text.starts_with("\u266D") || text.starts_with("\u266F")) return 3;
  return 0;
}

// The first occurrence wins, so the result follows the order of the intervals: {0, 4, 12} on C
// gives C E.
template <typename Interval>
std::vector<PitchClass> distinct(PitchClass root, std::span<const Interval> intervals) {
  std::vector<PitchClass> out;
  out.reserve(intervals.size());
  for (const Interval interval : intervals) {
    const PitchClass pc = root.transposed(static_cast<std::int8_t>(interval));
    if (std::find(out.begin(), out.end(), pc) == out.end()) out.push_back(pc);
  }
  return out;
}

} // namespace

// Only the letter is checked, and the rest comes back unread: "Bbb" gives "Bb" and "b". Blank
// input is a bad chord name, while a letter outside A to G is a bad root.
std::expected<std::pair<std::string_view, std::string_view>, HarmonyError> split_root(std::string_view symbol) {
  const std::string_view trimmed = base::utf8::trim(symbol);
  if (trimmed.empty()) return std::unexpected(HarmonyError::invalid_chord_name(symbol));
  char first = trimmed[0];
  // The fold serves the range check alone; the returned root keeps the case it was written in.
  if (first >= 'a' && first <= 'z') first = static_cast<char>(first - 'a' + 'A');
  if (first < 'A' || first > 'G') return std::unexpected(HarmonyError::invalid_root(trimmed));
  const std::size_t root_length = 1 + accidental_length(trimmed.substr(1));
  return std::pair{trimmed.substr(0, root_length), trimmed.substr(root_length)};
}

std::vector<PitchClass> distinct_pitch_classes(PitchClass root, std::span<const std::int8_t> intervals) {
  return distinct(root, intervals);
}

std::vector<PitchClass> distinct_pitch_classes(PitchClass root, std::span<const std::uint8_t> intervals) {
  return distinct(root, intervals);
}

} // namespace pitch

} // namespace harmony
