/*
 * Turns frets and open pitches into sounding notes, and those notes into chord names. sounding_set
 * reduces a shape to its distinct pitch classes and its bass, and the naming and omission
 * functions start from that result. Chords are compared as 12-bit masks with one bit per pitch
 * class, so octaves and doublings play no part. Callers pass open pitches with the capo already
 * added, since nothing in the naming code adds it.
 */
#include "engine/domain/model/pitch.hpp"

#include <algorithm>
#include <bit>

#include "fret/pitch/class/tuning.hpp"

namespace engine::domain {

namespace tuning {

std::expected<void, DocumentError> check_open_pitches(const fret::OpenPitches& pitches) {
  for (std::uint8_t p : pitches) {
    // Both ends are allowed: MIDI 24 is C1 and 96 is C7.
    if (p < 24 || p > 96) return std::unexpected(DocumentError("Open-string pitches must be between C1 and C7"));
  }
  return {};
}

std::expected<fret::OpenPitches, DocumentError> named_tuning_pitches(std::string_view name) {
  auto parsed = fret::tuning::parse_named(name);
  if (!parsed) return std::unexpected(DocumentError("unsupported tuning: " + parsed.error()));
  // The stacked open pitches are exactly the MIDI pitches that the open
  // strings' frequencies round to (36 to 119, far from any rounding edge).
  return fret::tuning::open_pitches(*parsed);
}

namespace {

// The named tuning whose open pitches these are, if any.
std::optional<std::string_view> preset_of_pitches(const fret::OpenPitches& pitches) {
  // The first match in the list wins if two names share the same pitches.
  for (const std::string_view name : kNamedTunings) {
    const auto named = named_tuning_pitches(name);
    if (named && *named == pitches) return name;
  }
  return std::nullopt;
}

} // namespace

// Custom pitches that equal a named tuning are shown under its name; other custom pitches give no
// name. Without custom pitches the result is the caller's own view, which must stay valid while it
// is used.
std::optional<std::string_view> shown_name(std::string_view tuning, const std::optional<fret::OpenPitches>& custom) {
  if (custom) return preset_of_pitches(*custom);
  return tuning;
}

} // namespace tuning

namespace shape {

std::optional<std::uint8_t> string_pitch(const fret::Frets& frets, const fret::OpenPitches& capo_pitches,
                                         std::size_t index) noexcept {
  const fret::StringFret f = frets[index];
  if (f.is_mute()) return std::nullopt;
  // Frets count from the capo, whose offset is already in the open pitch: 42 with fret 3 gives 45.
  return static_cast<std::uint8_t>(capo_pitches[index] + f.fret());
}

} // namespace shape

namespace pitch {

namespace {

// Wraps at the octave, so callers can add an interval to a root without reducing it first: root 7
// plus interval 7 is 14, which sets bit 2.
constexpr PitchClassMask bit(unsigned pc) noexcept { return static_cast<PitchClassMask>(1u << (pc % 12u)); }

PitchClassMask mask_of(harmony::PitchClass root, std::span<const std::uint8_t> intervals) noexcept {
  PitchClassMask mask = 0;
  for (std::uint8_t i : intervals) mask |= bit(root.value() + i);
  return mask;
}

PitchClassMask mask_of(std::span<const harmony::PitchClass> classes) noexcept {
  PitchClassMask mask = 0;
  for (harmony::PitchClass pc : classes) mask |= bit(pc.value());
  return mask;
}

// The looser test: at least two pitch classes, all the essential ones except the fifth, and none
// from outside the chord.
bool fits_loosely_mask(PitchClassMask sounding, std::uint8_t bass, harmony::PitchClass root,
                       const harmony::ChordQualityRow& row, std::uint8_t chord_bass) noexcept {
  if (std::popcount(sounding) < 2) return false;
  // The note 7 semitones above the root may be missing. For root 0 with essentials 0, 4 and 7,
  // sounding 0 and 4 is enough. Adding 5 would fail the next test unless the row's intervals
  // contain it.
  const PitchClassMask essential = mask_of(root, row.essential_intervals) & ~bit(root.value() + 7u);
  if ((essential & ~sounding) != 0) return false;
  if ((sounding & ~mask_of(root, row.intervals)) != 0) return false;
  // A chord that names its own bass has to have that bass sounding; one that names none accepts
  // any.
  return chord_bass == harmony::kNoPitchClass || chord_bass == bass;
}

} // namespace

// Classes are listed once each, in the order in which the strings first sound them. The bass comes
// from the lowest pitch and not from the first string, because a higher fret can lift one string
// above its neighbour. If all strings are muted, the list is empty and the bass keeps its default.
SoundingSet sounding_set(const fret::OpenPitches& capo_pitches, const fret::Frets& frets) {
  SoundingSet out;
  std::optional<std::uint8_t> lowest;
  for (std::size_t s = 0; s < fret::kStringCount; ++s) {
    const auto p = shape::string_pitch(frets, capo_pitches, s);
    if (!p) continue;
    const auto pc = harmony::PitchClass::from_semitones(*p);
    if (std::find(out.classes.begin(), out.classes.end(), pc) == out.classes.end()) out.classes.push_back(pc);
    if (!lowest || *p < *lowest) lowest = *p;
  }
  if (lowest) out.bass = static_cast<std::uint8_t>(*lowest % 12);
  return out;
}

// Tries four passes, from strict to loose: the hint exactly, the catalogue exactly, the hint
// loosely, the catalogue loosely. Exact means that the chord's notes and the sounding notes are
// the same set. The first hit wins, so the order of the catalogue rows breaks ties.
std::optional<std::string> name_chord(const fret::OpenPitches& capo_pitches,
                                      std::optional<std::string_view> hint, const fret::Frets& frets) {
  const SoundingSet set = sounding_set(capo_pitches, frets);
  if (set.classes.empty()) return std::nullopt;
  const std::uint8_t bass = set.bass;
  const PitchClassMask sounding = mask_of(set.classes);

  std::vector<harmony::PitchClass> roots;
  roots.reserve(set.classes.size());
  // The bass is tried as root before the other notes, which favours a name without a slash.
  roots.push_back(harmony::PitchClass::from_semitones(bass));
  for (harmony::PitchClass pc : set.classes) {
    if (pc.value() != bass) roots.push_back(pc);
  }

  std::optional<harmony::Chord> hinted;
  // A hint that does not parse is treated as if none had been given.
  if (hint) {
    if (auto parsed = harmony::Chord::parse(*hint)) hinted = std::move(*parsed);
  }
  const auto catalogue = harmony::chord_catalogue();

  // An exact hint comes before the catalogue, so a shape that could carry several names keeps the
  // one it had.
  if (hinted && mask_of(hinted->root(), hinted->quality().intervals) == sounding &&
      (hinted->bass_byte() == harmony::kNoPitchClass || hinted->bass_byte() == bass)) {
    return hinted->symbol();
  }
  for (harmony::PitchClass root : roots) {
    for (const harmony::ChordQualityRow& row : catalogue) {
      if (mask_of(root, row.intervals) != sounding) continue;
      // A root other than the lowest note gets that note as slash bass. With 0, 4 and 7 sounding
      // over 4, root 4 would need a row of 0, 3, 8; if there is none, root 0 with 0, 4, 7 matches
      // and the name gets bass 4.
      return harmony::Chord(root, row, root.value() == bass ? std::nullopt : harmony::pitch_class_from_byte(bass))
          .symbol();
    }
  }
  // Reached only when no exact name exists, so a loosely fitting hint cannot hide a full match.
  if (hinted && fits_loosely_mask(sounding, bass, hinted->root(), hinted->quality(), hinted->bass_byte())) {
    return hinted->symbol();
  }
  for (harmony::PitchClass root : roots) {
    for (const harmony::ChordQualityRow& row : catalogue) {
      if (!fits_loosely_mask(sounding, bass, root, row, harmony::kNoPitchClass)) continue;
      return harmony::Chord(root, row, root.value() == bass ? std::nullopt : harmony::pitch_class_from_byte(bass))
          .symbol();
    }
  }
  return std::nullopt;
}

bool fits_loosely(std::span<const harmony::PitchClass> sounding, std::uint8_t bass, const harmony::Chord& chord) {
  return fits_loosely_mask(mask_of(sounding), bass, chord.root(), chord.quality(), chord.bass_byte());
}

// Reports only a missing fifth, as interval 7. For a chord of 0, 4, 7 on root 0, sounding 0 and 4
// gives {7}, while sounding all three gives an empty list. So does a chord that has no such fifth,
// or a symbol that is absent or does not parse.
std::vector<std::uint8_t> implied_omissions(const fret::OpenPitches& capo_pitches,
                                            std::optional<std::string_view> symbol, const fret::Frets& frets) {
  if (!symbol) return {};
  const auto chord = harmony::Chord::parse(*symbol);
  if (!chord) return {};
  const PitchClassMask fifth = bit(chord->root().value() + 7u);
  if ((mask_of(chord->root(), chord->quality().intervals) & fifth) == 0) return {};
  if ((mask_of(sounding_set(capo_pitches, frets).classes) & fifth) != 0) return {};
  return {7};
}

// Omitted intervals are counted from the chord's root and removed from both lists, so an omitted
// note is neither demanded nor allowed.
RequiredPitchClasses required_pitch_classes(const VoicingIntent& intent, const harmony::Chord& chord) {
  PitchClassMask omitted = 0;
  for (std::uint8_t interval : intent.omitted_intervals) omitted |= bit(chord.root().value() + interval);
  auto without_omitted = [&](std::vector<harmony::PitchClass> classes) {
    std::erase_if(classes, [&](harmony::PitchClass pc) { return (omitted & bit(pc.value())) != 0; });
    return classes;
  };
  RequiredPitchClasses out;
  out.allowed = without_omitted(harmony::pitch::distinct_pitch_classes(chord.root(), chord.quality().intervals));
  out.required =
      without_omitted(harmony::pitch::distinct_pitch_classes(chord.root(), chord.quality().essential_intervals));
  return out;
}

} // namespace pitch
} // namespace engine::domain
