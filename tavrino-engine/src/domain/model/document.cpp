/*
 * Moves shapes between the progression and the draft, derives pitches from tuning and capo, and
 * labels shapes. While a cursor is set, the draft is a working copy of the selected step:
 * select_step loads it, sync_selected_step writes it back and select_draft detaches it. Pitch
 * queries start from capo_pitches, which raises the open strings by the capo, so fret numbers
 * count from the capo. Whoever edits the draft must sync before the document is compared or
 * stored, or the draft and its step drift apart.
 */
#include "engine/domain/model/document.hpp"

#include <algorithm>

#include "base/invariant.hpp"
#include "engine/domain/model/pitch.hpp"
#include "harmony/chord/chord.hpp"

namespace engine::domain {

Document::Document() = default;
Document::Document(const Document&) = default;
Document::Document(Document&&) noexcept = default;
Document& Document::operator=(const Document&) = default;
Document& Document::operator=(Document&&) noexcept = default;
Document::~Document() = default;
bool operator==(const Document&, const Document&) = default;

std::uint8_t Document::fret_limit() const noexcept {
  // The comparison comes first because a capo beyond kMaxFret would make the difference negative
  // and wrap in a byte.
  return capo >= fret::kMaxFret ? std::uint8_t{0} : static_cast<std::uint8_t>(fret::kMaxFret - capo);
}

void Document::select_step(std::size_t index) {
  // An index past the end leaves both draft and cursor as they were.
  if (index >= steps.size()) return;
  const Step& step = steps[index];
  draft = step.shape;
  draft_intent = step.intent;
  draft_performance = step.performance;
  cursor = index;
}

// Returns a copy whose draft belongs to no step. Ties become Repluck and keep_shape is switched
// off, but Choke, frets and the rest of the intent stay; the steps are untouched.
Document Document::select_draft() const {
  Document out = *this;
  out.cursor.reset();
  out.draft_intent.keep_shape = false;
  for (StringAction& action : out.draft_performance) {
    if (action == StringAction::Tie) action = StringAction::Repluck;
  }
  return out;
}

// The reverse of select_step. The step's beats are not part of the draft and stay as they are;
// without a cursor there is nothing to write.
void Document::sync_selected_step() {
  if (!cursor) return;
  if (*cursor >= steps.size()) base::invariant_failure("selected step within the progression");
  Step& step = steps[*cursor];
  step.shape = draft;
  step.intent = draft_intent;
  step.performance = draft_performance;
}

fret::OpenPitches Document::open_pitches() const {
  // A custom tuning hides the named one. An unknown name at this point is a broken invariant, not
  // an error to report.
  if (custom_tuning) return *custom_tuning;
  auto named = tuning::named_tuning_pitches(tuning);
  if (!named) base::invariant_failure("validated named tuning");
  return *named;
}

fret::OpenPitches Document::capo_pitches() const {
  fret::OpenPitches pitches = open_pitches();
  // An open string at MIDI 40 under a capo at 3 becomes 43.
  for (std::uint8_t& p : pitches) p = static_cast<std::uint8_t>(p + capo);
  return pitches;
}

std::array<harmony::PitchClass, fret::kStringCount> Document::capo_pitch_classes() const {
  const fret::OpenPitches pitches = capo_pitches();
  std::array<harmony::PitchClass, fret::kStringCount> out{};
  for (std::size_t s = 0; s < fret::kStringCount; ++s) out[s] = harmony::PitchClass::from_semitones(pitches[s]);
  return out;
}

// Rates the strings as they sound open behind the capo, regardless of the draft's frets. The
// chord_tone value is 2 when the draft has no chord that parses, otherwise 1 or 0.
std::array<StringNoteRole, fret::kStringCount> Document::string_note_roles() const {
  const auto scale = key.scale_pitch_classes();
  std::optional<std::vector<harmony::PitchClass>> chord_tones;
  if (draft.chord) {
    if (auto chord = harmony::Chord::parse(*draft.chord)) chord_tones = chord->tones();
  }
  const fret::OpenPitches pitches = capo_pitches();
  std::array<StringNoteRole, fret::kStringCount> roles{};
  for (std::size_t s = 0; s < fret::kStringCount; ++s) {
    const auto pc = harmony::PitchClass::from_semitones(pitches[s]);
    StringNoteRole& role = roles[s];
    role.in_scale = std::find(scale.begin(), scale.end(), pc) != scale.end() ? 1 : 0;
    if (!chord_tones) {
      role.chord_tone = 2;
    } else {
      role.chord_tone = std::find(chord_tones->begin(), chord_tones->end(), pc) != chord_tones->end() ? 1 : 0;
    }
    role.pitch_class = pc.value();
    role.midi = pitches[s];
  }
  return roles;
}

std::optional<fret::AuthoredFingering> Document::authored_hand_for_frets(PlacementMode target, std::size_t index,
                                                                         const fret::Frets& frets) const {
  const Shape* shape = nullptr;
  switch (target) {
    case PlacementMode::Insert:
      // Insert looks at the step before the insertion point, so position 0 has no source, while an
      // index equal to steps.size() is valid and reads the last step.
      if (index == 0 || index > steps.size()) return std::nullopt;
      shape = &steps[index - 1].shape;
      break;
    case PlacementMode::Replace:
      if (index >= steps.size()) return std::nullopt;
      shape = &steps[index].shape;
      break;
    case PlacementMode::StartProgression:
    case PlacementMode::NewDraft:
      shape = &draft;
      break;
  }
  // A hand describes one exact set of frets, so a difference on a single string means no hand.
  if (shape == nullptr || !shape->frets || *shape->frets != frets) return std::nullopt;
  return shape->authored_fingering;
}

fret::Pitches Document::shape_pitches(const fret::Frets& frets) const {
  const fret::OpenPitches pitches = capo_pitches();
  fret::Pitches out{};
  for (std::size_t s = 0; s < fret::kStringCount; ++s) out[s] = shape::string_pitch(frets, pitches, s);
  return out;
}

std::uint8_t Document::bass_pitch_class(const fret::Frets& frets) const {
  return pitch::sounding_set(capo_pitches(), frets).bass;
}

std::optional<std::string> Document::chord_names_for(const fret::Frets& frets) const {
  std::optional<std::string_view> hint;
  if (draft.chord) hint = *draft.chord;
  return pitch::name_chord(capo_pitches(), hint, frets);
}

// Falls back in stages: the given symbol, a name worked out from the notes, then the plain note
// names. Either chord is respelled with the bass that really sounds, so "C" with E lowest becomes
// C over E.
std::string Document::shape_chord_label(std::string_view symbol, const fret::Frets& frets) const {
  const fret::OpenPitches pitches = capo_pitches();
  const pitch::SoundingSet sounding = pitch::sounding_set(pitches, frets);
  auto respelled = [&](const harmony::Chord& chord) {
    const auto bass = harmony::pitch_class_from_byte(sounding.bass);
    // A bass equal to the root is left out, which avoids symbols such as "C/C".
    return harmony::Chord(chord.root(), chord.quality(), bass == chord.root() ? std::nullopt : bass).symbol();
  };
  if (auto chord = harmony::Chord::parse(symbol)) {
    // With nothing sounding there is no bass to respell with, so the symbol is returned as given.
    if (sounding.bass == harmony::kNoPitchClass) return std::string(symbol);
    return respelled(*chord);
  }
  if (auto name = pitch::name_chord(pitches, std::nullopt, frets)) {
    if (auto chord = harmony::Chord::parse(*name)) return respelled(*chord);
  }
  if (sounding.classes.empty()) return "Rest";
  std::string label;
  for (std::size_t i = 0; i < sounding.classes.size(); ++i) {
    if (i > 0) label += " \u00B7 ";
    label += sounding.classes[i].name();
  }
  return label;
}

// Draft and steps are cleared alike, so a selected step still matches its draft. Chords, frets,
// beats and cursor are kept.
Document Document::without_string_actions() const {
  Document out = *this;
  out.wrap_ties.fill(false);
  out.draft_performance.fill(StringAction::Repluck);
  for (Step& step : out.steps) step.performance.fill(StringAction::Repluck);
  return out;
}

} // namespace engine::domain
