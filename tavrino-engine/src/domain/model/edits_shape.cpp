// Edits of the current shape: fretboard clicks, chosen voicings, the hand
// editor, background fills of the sketch and typed chord symbols.
#include "domain/model/refusals.hpp"
#include "engine/domain/model/history.hpp"
#include "engine/domain/model/pitch.hpp"
#include "engine/domain/model/shape_edit.hpp"
#include "fret/authored/cells/edited.hpp"

namespace engine::domain {

namespace {

std::unexpected<DocumentError> hand_error(const char* lead, const fret::AuthoredFingeringError& error) {
  return std::unexpected(DocumentError(std::string(lead) + fret::debug_text(error)));
}

fret::Frets all_muted() {
  fret::Frets out{};
  out.fill(fret::StringFret::mute());
  return out;
}

} // namespace

namespace shape {

// Expects shape.frets to hold the new positions already and old_frets those the hand was authored
// for. On failure the hand is not updated although the frets have moved, so the caller has to
// discard the shape.
std::expected<void, DocumentError> follow_string_movement(Shape& shape, const fret::Frets& old_frets,
                                                          std::int8_t shift, std::uint8_t fret_limit) {
  if (!shape.frets || !shape.authored_fingering) return {};
  auto moved = fret::edited::follow_string_movement(*shape.authored_fingering, old_frets, *shape.frets, shift,
                                                    fret_limit);
  if (!moved) return hand_error("The authored hand cannot follow this string movement: ", moved.error());
  shape.authored_fingering = std::move(moved->fingering);
  return {};
}

} // namespace shape

// Works on a copy of the document: string, hand, chord name and intent are updated in turn, then
// the copy is synced, validated and committed. An error on the way leaves document_ as it was. The
// notice tells the caller which fingers and barres the hand lost.
std::expected<StringStateEdit, DocumentError> Model::set_string_state(std::size_t string, fret::StringState state,
                                                                      std::uint8_t fret) {
  if (string >= fret::kStringCount) return refuse("Invalid string");
  const std::uint8_t limit = document_.fret_limit();
  // Fret 0 is refused because an open string has its own state; the fret argument is ignored for
  // open and muted.
  if (state == fret::StringState::Fret && (fret == 0 || fret > limit)) {
    return refuse("The fret lies beyond this instrument's playable range");
  }
  const fret::StringFret clicked = state == fret::StringState::Fret ? fret::StringFret::at(fret)
                                   : state == fret::StringState::Open ? fret::StringFret::open()
                                                                      : fret::StringFret::mute();
  Document next = document_;
  Shape& draft = next.draft;
  VoicingIntent& intent = next.draft_intent;
  // A draft without frets counts as fully muted, so the first click yields a shape with one
  // sounding string.
  const fret::Frets before = draft.frets ? *draft.frets : all_muted();
  fret::Frets after = before;
  // Clicking the position a string already holds mutes it: fret 3 clicked twice goes from 3 to
  // muted.
  after[string] = before[string] == clicked ? fret::StringFret::mute() : clicked;

  StringStateEdit notice;
  if (draft.authored_fingering) {
    auto edited = fret::edited::edit_cell(*draft.authored_fingering, before, after, limit);
    if (!edited) return hand_error("The authored hand disagrees with its string positions: ", edited.error());
    draft.authored_fingering = std::move(edited->fingering);
    notice.released_strings = std::move(edited->released_strings);
    notice.removed_barres = std::move(edited->removed_barres);
  }
  // A pinned string stays pinned, but to its new state; otherwise the pin would contradict the
  // frets.
  if (intent.fixed[string]) intent.fixed[string] = after[string];
  draft.frets = after;

  const fret::OpenPitches pitches = next.capo_pitches();
  std::optional<std::string_view> hint;
  // The view points into document_, whose string stays put while draft.chord is being replaced.
  if (document_.draft.chord) hint = *document_.draft.chord;
  draft.chord = pitch::name_chord(pitches, hint, after);

  // From here the intent is rebuilt from what sounds. Melody and bass targets belonged to the
  // former shape and are cleared, and the omissions are worked out against the name just found.
  intent.material = pitch::sounding_set(pitches, after).classes;
  intent.author_fingering = true;
  intent.top.reset();
  intent.top_midi.reset();
  intent.bass.reset();
  std::optional<std::string_view> symbol;
  if (draft.chord) symbol = *draft.chord;
  intent.omitted_intervals = pitch::implied_omissions(pitches, symbol, after);

  // Must come before validation and commit, so that the selected step carries the same edit as the
  // draft.
  next.sync_selected_step();
  if (auto valid = next.validate(); !valid) return std::unexpected(std::move(valid.error()));
  commit(std::move(next));
  return notice;
}

Model::EditResult Model::choose_candidate(const fret::Frets& frets) {
  // The candidate is checked without a hand, against the intent the draft has now.
  const Shape candidate{document_.draft.chord, frets, std::nullopt};
  if (auto fits = document_.check_shape(candidate, document_.draft_intent); !fits) return fits;
  Document next = document_;
  next.draft.set_frets(frets);
  // check_piece comes after the sync so that it sees the new frets in the selected step too.
  next.sync_selected_step();
  if (auto piece = next.check_piece(); !piece) return std::unexpected(DocumentError(display_text(piece.error())));
  if (auto valid = next.validate(); !valid) return valid;
  commit(std::move(next));
  return {};
}

Model::EditResult Model::apply_hand_editor(const Document& opened,
                                           const std::optional<fret::AuthoredFingering>& hand) {
  // Compares whole documents, so even a changed tempo or cursor refuses the hand. This keeps a
  // hand authored for one state from landing on another.
  if (document_ != opened) return refuse("The project changed; reopen or reload the hand editor");
  Document next = document_;
  // An absent hand is a valid input and removes the annotation.
  next.draft.authored_fingering = hand;
  if (auto fits = next.check_shape(next.draft, next.draft_intent); !fits) return fits;
  next.sync_selected_step();
  if (auto valid = next.validate(); !valid) return valid;
  commit(std::move(next));
  return {};
}

Model::EditResult Model::fill_draft_realization(const fret::Frets& frets) {
  // Frets that are already present win over a late background result, and this counts as success.
  if (document_.draft.frets) return {};
  const Shape candidate{document_.draft.chord, frets, std::nullopt};
  if (auto fits = document_.check_shape(candidate, document_.draft_intent); !fits) return fits;
  Document next = document_;
  next.draft = candidate;
  next.sync_selected_step();
  if (auto valid = next.validate(); !valid) return valid;
  // Goes through update_silently, unlike the user's own choice in choose_candidate, which commits.
  update_silently(std::move(next));
  return {};
}

// Edits the chord in place: pins and other intent survive where the new chord allows, and a
// selected step follows the draft.
Model::EditResult Model::set_step_chord(std::string_view text) {
  auto next = document_.with_entered_chord(text, false);
  if (!next) return std::unexpected(std::move(next.error()));
  commit(std::move(*next));
  return {};
}

// Starts a fresh chord: unless the same chord is retyped over an untouched intent, the intent is
// reset. The draft is detached from the progression, so no step changes.
Model::EditResult Model::enter_chord(std::string_view text) {
  auto next = document_.with_entered_chord(text, true);
  if (!next) return std::unexpected(std::move(next.error()));
  commit_keeping_selection(std::move(*next));
  return {};
}

} // namespace engine::domain
