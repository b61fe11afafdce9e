/*
 * Turns chord symbols into a root, a catalogue row and an optional bass, and answers questions
 * about the resulting tones. Parsing cleans the text, splits off the root, takes a bass from the
 * last slash if a note follows it, then maps the remaining quality through the aliases to a
 * catalogue row. The chord keeps a pointer to that row and a symbol rebuilt from canonical names,
 * so "Db-7/Ab" reads back as "C#m7/G#".
 */
#include <algorithm>
#include <array>
#include <utility>

#include "base/utf8.hpp"
#include "harmony/chord/chord.hpp"

namespace harmony {

namespace {

// Alternative spellings of a quality and the catalogue suffix they stand for.
// Matched exactly and case-sensitively.
constexpr std::pair<std::string_view, std::string_view> kAliases[] = {
    {"M", ""},
    {"maj", ""},
    {"major", ""},
    {"-", "m"},
    {"min", "m"},
    {"minor", "m"},
    {"^", "maj7"},
    {"M7", "maj7"},
    {"^7", "maj7"},
    {"\u0394" "7", "maj7"},
    {"\u25B3" "7", "maj7"},
    {"-7", "m7"},
    {"min7", "m7"},
    {"-^7", "mMaj7"},
    {"mmaj7", "mMaj7"},
    {"min^7", "mMaj7"},
    {"h", "m7b5"},
    {"h7", "m7b5"},
    {"\u00F8", "m7b5"},
    {"\u00F8" "7", "m7b5"},
    {"-7b5", "m7b5"},
    {"h9", "m9b5"},
    {"o", "dim"},
    {"\u00B0", "dim"},
    {"o7", "dim7"},
    {"\u00B0" "7", "dim7"},
    {"+", "aug"},
    {"2", "sus2"},
    {"sus", "sus4"},
    {"7sus", "7sus4"},
    {"9sus", "9sus4"},
    {"13sus", "13sus4"},
    {"7b9sus", "7b9sus4"},
    {"7b13sus", "7b13sus4"},
    {"M6", "6"},
    {"-6", "m6"},
    {"69", "6/9"},
    {"-69", "m6/9"},
    {"M9", "maj9"},
    {"^9", "maj9"},
    {"-9", "m9"},
    {"-^9", "mMaj9"},
    {"-11", "m11"},
    {"min^11", "mMaj11"},
    {"M13", "maj13"},
    {"^13", "maj13"},
    {"min13", "m13"},
    {"min^13", "mMaj13"},
    {"^7#5", "maj7#5"},
    {"^7#11", "maj7#11"},
    {"^9#11", "maj9#11"},
    {"-b6", "mb6"},
    {"-#5", "m#5"},
    {"min7b6", "m7b6"},
    {"min9b6", "m9b6"},
    {"majadd4", "add11"},
    {"minadd4", "madd11"},
};

// One step only: the result is not looked up again, so an alias must name a catalogue suffix
// directly. Unknown text comes back unchanged, as a view of the caller's buffer.
std::string_view canonical_suffix(std::string_view quality) {
  for (const auto& [spelling, suffix] : kAliases) {
    if (spelling == quality) return suffix;
  }
  return quality;
}

// Flat and sharp signs become "b" and "#"; "(", ")", "," and plain spaces go.
std::string clean_symbol(std::string_view trimmed) {
  std::string out;
  out.reserve(trimmed.size());
  for (std::size_t i = 0; i < trimmed.size(); ++i) {
    const std::string_view rest = trimmed.substr(i);
    if (rest.starts_with("\u266D")) {
      out += 'b';
      // Each sign takes three bytes in UTF-8; these two plus the loop's own step skip it. "C7(♭9)"
      // becomes "C7b9".
      i += 2;
    } else if (rest.starts_with("\u266F")) {
      out += '#';
      i += 2;
    } else if (const char c = trimmed[i]; c != '(' && c != ')' && c != ',' && c != ' ') {
      out += c;
    }
  }
  return out;
}

bool in_scale(const std::array<PitchClass, 7>& scale, PitchClass pc) {
  return std::find(scale.begin(), scale.end(), pc) != scale.end();
}

} // namespace

// Only the address of `quality` is kept, so the row must outlive the chord; catalogue rows do.
Chord::Chord(PitchClass root, const ChordQualityRow& quality, std::optional<PitchClass> bass)
    : quality_(&quality), root_(root), bass_(pitch_class_byte(bass)) {
  symbol_.reserve(16);
  symbol_ += root.name();
  symbol_ += quality.suffix;
  if (bass) {
    symbol_ += '/';
    symbol_ += bass->name();
  }
}

std::expected<Chord, HarmonyError> Chord::parse(std::string_view text) {
  // `split` and `quality_text` are views into this string, so it has to live until the end of the
  // function.
  const std::string cleaned = clean_symbol(base::utf8::trim(text));
  const auto split = pitch::split_root(cleaned);
  if (!split) return std::unexpected(split.error());
  const auto [root_text, rest] = *split;
  const auto root = PitchClass::parse(root_text);
  if (!root) return std::unexpected(root.error());

  std::string_view quality_text = rest;
  std::optional<PitchClass> bass;
  // A slash can belong to the quality. In "C6/9" the text after it is no note, so "6/9" stays
  // whole; in "C6/9/E" the last slash yields the bass E. "C7/H" therefore fails as the unsupported
  // quality "7/H".
  if (const auto slash = rest.rfind('/'); slash != std::string_view::npos) {
    if (const auto parsed = PitchClass::parse(rest.substr(slash + 1))) {
      bass = *parsed;
      quality_text = rest.substr(0, slash);
    }
  }

  const ChordQualityRow* row = find_chord_quality(canonical_suffix(quality_text));
  if (row == nullptr) return std::unexpected(HarmonyError::unsupported_chord_quality(quality_text));
  return Chord(*root, *row, bass);
}

std::vector<PitchClass> Chord::tones() const { return pitch::distinct_pitch_classes(root_, quality_->intervals); }

bool Chord::is_diatonic_in(const TonalKey& key) const noexcept {
  const auto scale = key.scale_pitch_classes();
  for (const auto interval : quality_->intervals) {
    if (!in_scale(scale, root_.transposed(interval))) return false;
  }
  // The bass counts here though `tones` leaves it out: C/A# is not diatonic in C major.
  if (const auto b = bass(); b && !in_scale(scale, *b)) return false;
  return true;
}

} // namespace harmony
