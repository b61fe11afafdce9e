/*
 * Decides whether a project document may be used, returning the first refusal it meets. The
 * document-wide pass covers schema, tuning, capo, tempo and step count, then the ties, the draft,
 * the steps, the shape library and last the match between draft and selected step. The shape pass
 * turns frets into pitches with the document's own tuning and capo and compares them with the
 * chord, the intent and the pinned strings. A saved library shape has its own tuning, so it is
 * judged through a temporary document built around it.
 */
#include <algorithm>
#include <string>

#include "base/utf8.hpp"
#include "domain/model/refusals.hpp"
#include "engine/domain/model/document.hpp"
#include "engine/domain/model/pitch.hpp"
#include "fret/authored/validation/checks.hpp"
#include "harmony/chord/chord.hpp"

namespace engine::domain {

namespace {

bool contains(const std::vector<harmony::PitchClass>& classes, harmony::PitchClass pc) {
  return std::find(classes.begin(), classes.end(), pc) != classes.end();
}

} // namespace

std::expected<void, DocumentError> Document::validate() const {
  if (schema != kProjectSchema) {
    return std::unexpected(DocumentError("Unsupported project schema " + std::to_string(schema)));
  }
  // The named tuning has to resolve even when a custom tuning is set, because the lookup error is
  // returned before the custom pitches are considered.
  auto named = tuning::named_tuning_pitches(tuning);
  if (!named) return std::unexpected(std::move(named.error()));
  if (auto pitches = tuning::check_open_pitches(custom_tuning ? *custom_tuning : *named); !pitches) return pitches;
  if (capo > kMaxCapo || bpm < kMinBpm || bpm > kMaxBpm) return refuse("Invalid capo or tempo");
  if (steps.size() > kMaxSteps) return refuse("A project supports at most 64 steps");
  // Keeps the later read of steps[*cursor] in range. With no steps, even a cursor of 0 is refused.
  if (cursor && *cursor >= steps.size()) return refuse("Invalid selected step");
  if (auto piece = check_piece(); !piece) return std::unexpected(DocumentError(display_text(piece.error())));
  if (auto draft_ok = check_shape(draft, draft_intent); !draft_ok) return draft_ok;
  for (const Step& step : steps) {
    if (auto shape_ok = check_shape(step.shape, step.intent); !shape_ok) return shape_ok;
  }
  if (library.size() > kMaxLibraryEntries) return refuse("Personal shape library exceeds 256 entries");
  for (std::size_t i = 0; i < library.size(); ++i) {
    const SavedShape& entry = library[i];
    if (base::utf8::trim(entry.name).empty() || base::utf8::scalar_count(entry.name) > kMaxShapeNameChars) {
      return refuse("Invalid personal shape identity or name");
    }
    // Looks back at earlier entries, so each pair of ids is compared once; a full library of 256
    // entries costs at most 32640 comparisons.
    for (std::size_t j = 0; j < i; ++j) {
      if (library[j].id == entry.id) return refuse("Invalid personal shape identity or name");
    }
    // Five fields come from the entry, so its shape is measured against the tuning and capo it was
    // saved with, not those of the surrounding project.
    Document own;
    own.tuning = entry.tuning;
    own.custom_tuning = entry.custom_tuning;
    own.capo = entry.capo;
    own.draft = entry.shape;
    own.draft_intent = entry.intent;
    if (auto entry_ok = own.validate(); !entry_ok) return entry_ok;
    // Still needed after the nested validation, since check_shape accepts a shape without frets
    // when it has a chord or its intent has material.
    if (!entry.shape.frets) return refuse("A saved personal shape needs concrete frets");
  }
  for (const Step& step : steps) {
    if (step.beats < kMinBeats || step.beats > kMaxBeats) return refuse("Step length must be 1\u201316 beats");
  }
  // The draft mirrors the selected step. Shape and intent are compared here; check_piece has
  // already compared the performance.
  if (cursor) {
    const Step& selected = steps[*cursor];
    if (draft != selected.shape || draft_intent != selected.intent) {
      return refuse("Selected step and editing shape disagree");
    }
  }
  return {};
}

// Works from the cheapest facts to the derived ones: intent limits, authored hand, chord text,
// frets, pins, then sounding pitches. The result depends on this document's tuning and capo, so
// the same shape can pass in one document and fail in another.
std::expected<void, DocumentError> Document::check_shape(const Shape& shape, const VoicingIntent& intent) const {
  const std::uint8_t limit = fret_limit();
  if (auto intent_ok = intent.validate(limit); !intent_ok) return intent_ok;
  if (shape.authored_fingering) {
    if (!shape.frets) return refuse("An authored hand needs concrete string positions");
    if (auto hand = fret::checks::check_fingering(*shape.authored_fingering, *shape.frets, limit); !hand) {
      return std::unexpected(DocumentError("The authored hand disagrees with its string positions: " +
                                           fret::debug_text(hand.error())));
    }
  }
  std::optional<harmony::Chord> chord;
  if (shape.chord) {
    auto parsed = harmony::Chord::parse(*shape.chord);
    if (!parsed) return std::unexpected(DocumentError(harmony::display_text(parsed.error())));
    chord = std::move(*parsed);
  }
  // Without frets there is nothing to sound, so a chord or some material is enough and the pin,
  // note, bass and melody checks are skipped.
  if (!shape.frets) {
    if (!chord && intent.material.empty()) return refuse("A shape needs notes or a harmonic target");
    return {};
  }
  const fret::Frets& frets = *shape.frets;
  for (fret::StringFret f : frets) {
    if (f.is_fret() && (f.fret() < 1 || f.fret() > limit)) return refuse("A shape contains an unplayable fret");
  }
  // A pin compares the whole string state, so a string pinned to one fret may not become open,
  // muted or differently fretted.
  for (std::size_t s = 0; s < fret::kStringCount; ++s) {
    if (intent.fixed[s] && *intent.fixed[s] != frets[s]) return refuse("The shape does not preserve its pinned strings");
  }

  // Pitches in int: a shape checked on its own may come with any numbers.
  const fret::OpenPitches open = open_pitches();
  std::array<std::optional<int>, fret::kStringCount> pitches{};
  std::optional<int> lowest;
  std::optional<int> highest;
  std::vector<harmony::PitchClass> sounding;
  for (std::size_t s = 0; s < fret::kStringCount; ++s) {
    if (frets[s].is_mute()) continue;
    // Frets count from the capo: open pitch 40 with capo 2 and fret 3 gives 45. Muted strings were
    // skipped above and keep an empty pitch.
    const int p = int{open[s]} + int{capo} + int{frets[s].fret()};
    pitches[s] = p;
    if (!lowest || p < *lowest) lowest = p;
    if (!highest || p > *highest) highest = p;
    const auto pc = harmony::PitchClass::from_semitones(p);
    if (!contains(sounding, pc)) sounding.push_back(pc);
  }
  // A bass set in the intent wins over the one parsed from the chord name.
  std::optional<harmony::PitchClass> bass_target = intent.bass;
  if (!bass_target && chord) bass_target = chord->bass();

  pitch::RequiredPitchClasses target;
  if (chord) {
    target = pitch::required_pitch_classes(intent, *chord);
  } else {
    target.allowed = intent.material;
    target.required = intent.material;
  }
  // With neither chord nor material no note counts as extra or missing, and just the bass and
  // melody targets below still apply.
  if (chord || !intent.material.empty()) {
    for (std::size_t s = 0; s < fret::kStringCount; ++s) {
      if (!pitches[s]) continue;
      const int p = *pitches[s];
      const auto pc = harmony::PitchClass::from_semitones(p);
      if (contains(target.allowed, pc)) continue;
      const bool pinned = intent.fixed[s].has_value();
      // A note outside the allowed set is excused if its string is pinned, if it is the lowest
      // pitch and matches the bass target, or if it is the highest and matches the melody. Reading
      // lowest and highest is valid because this string sounds, so both were set.
      const bool bass_note = p == *lowest && bass_target == pc;
      const bool melody_note = p == *highest && (intent.top == pc || (intent.top_midi && int{*intent.top_midi} == p));
      if (!pinned && !bass_note && !melody_note) return refuse("The saved shape adds an unrequested note");
    }
    for (harmony::PitchClass pc : target.required) {
      if (!contains(sounding, pc)) return refuse("The saved shape omits a required note");
    }
  }
  // A fully muted shape has no lowest pitch and therefore fails any bass target.
  if (bass_target && (!lowest || harmony::PitchClass::from_semitones(*lowest) != *bass_target)) {
    return refuse("The realized bass does not match the authored bass");
  }
  if (intent.top && (!highest || harmony::PitchClass::from_semitones(*highest) != *intent.top)) {
    return refuse("The realized highest note does not match the melody target");
  }
  // The exact pitch is compared here, unlike the octave-free class above: a target of 64 refuses a
  // highest note of 52, though both are 4 modulo 12.
  if (intent.top_midi && (!highest || *highest != int{*intent.top_midi})) {
    return refuse("The realized highest note does not match the melody target");
  }
  return {};
}

} // namespace engine::domain
