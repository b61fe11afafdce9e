// Typed chord symbols on the draft, and the draft appended as a step.
#include <optional>

#include "engine/domain/model/document.hpp"
#include "harmony/chord/chord.hpp"

namespace engine::domain {

namespace {

// The draft loses its frets and with them its authored hand.
void drop_frets(Shape& shape) { shape.set_frets(std::nullopt); }

// Frets, chord symbol and authored hand survive this reset; what goes back to defaults is the
// intent, with its pins and keep_shape, and the string actions. Frets that clash with the new
// chord are dropped later, in with_entered_chord.
Document reset_for_new_chord(const Document& d) {
  Document out = d.select_draft();
  out.draft_intent = VoicingIntent{};
  out.draft_performance.fill(StringAction::Repluck);
  return out;
}

} // namespace

std::expected<Document, DocumentError> Document::with_entered_chord(std::string_view text, bool fresh) const {
  auto typed = harmony::Chord::parse(text);
  if (!typed) return std::unexpected(DocumentError(harmony::display_text(typed.error())));
  const harmony::PitchClass root = typed->root();
  const harmony::ChordQualityRow& row = typed->quality();

  std::optional<harmony::Chord> previous;
  if (draft.chord) {
    if (auto parsed = harmony::Chord::parse(*draft.chord)) previous = std::move(*parsed);
  }
  // A bass held in the intent outranks the slash bass of the previous symbol.
  const std::optional<harmony::PitchClass> hint =
      draft_intent.bass ? draft_intent.bass : (previous ? previous->bass() : std::nullopt);

  std::optional<harmony::PitchClass> new_bass;
  if (typed->bass()) {
    // A typed slash bass wins. When editing in place, a held bass equal to the new root stays
    // explicit: with G held, typing "G7" keeps G as the bass, while typing "C" lets it go.
    new_bass = typed->bass();
  } else if (!fresh && hint == root) {
    new_bass = hint;
  }
  const harmony::Chord entered(root, row, new_bass);

  std::optional<harmony::Chord> respelled_previous;
  // The old chord is respelled with the hint, so that a bass known only to the intent still counts
  // when the two symbols are compared.
  if (previous) respelled_previous.emplace(previous->root(), previous->quality(), hint);

  bool mismatch = false;
  // With no bass asked for, the lowest note is expected to be the root. An edit in place tests
  // this only while the intent is untouched; a fresh entry tests it regardless.
  if (!new_bass && draft.frets && (fresh || draft_intent.is_default())) {
    mismatch = bass_pitch_class(*draft.frets) != root.value();
  }
  const bool same_chord = respelled_previous && respelled_previous->symbol() == entered.symbol();

  Document next;
  bool apply = true;
  // Retyping the same chord in place changes nothing unless the bass mismatches. Retyping it as a
  // fresh entry over an untouched intent merely detaches the draft.
  if (same_chord && !fresh) {
    next = *this;
    apply = mismatch;
  } else if (same_chord && draft_intent.is_default() && !mismatch) {
    next = cursor ? select_draft() : *this;
    apply = false;
  } else if (fresh) {
    next = reset_for_new_chord(*this);
  } else {
    next = *this;
  }

  if (apply) {
    next.draft.chord = entered.symbol();
    next.draft_intent.bass = new_bass;
    next.draft_intent.material.clear();
    next.draft_intent.author_fingering = false;
    // Runs after material and author_fingering are cleared, so those two alone do not protect the
    // frets, whereas a pin or keep_shape does.
    if (!new_bass && next.draft_intent.is_default() && next.draft.frets &&
        next.bass_pitch_class(*next.draft.frets) != root.value()) {
      drop_frets(next.draft);
    }
    if (next.draft.frets) {
      if (auto fits = next.check_shape(next.draft, next.draft_intent); !fits) {
        // A kept shape turns the misfit into an error; otherwise the frets give way to the chord.
        if (next.draft_intent.keep_shape) return std::unexpected(std::move(fits.error()));
        drop_frets(next.draft);
      }
    }
    next.sync_selected_step();
  }
  if (auto valid = next.validate(); !valid) return std::unexpected(std::move(valid.error()));
  return next;
}

std::expected<Document, DocumentError> Document::append_chord_step() const {
  if (steps.size() >= kMaxSteps) return std::unexpected(DocumentError("The progression has reached 64 steps"));
  if (!draft.frets) return std::unexpected(DocumentError("Choose a playable shape first"));
  Document next = *this;
  // The new step goes right after the selected one, or at the end without a selection: cursor 1 of
  // four steps inserts at 2. The cursor then moves to it, and the draft already equals its
  // content.
  const std::size_t at = cursor ? *cursor + 1 : steps.size();
  Step added;
  added.shape = draft;
  added.beats = 4;
  added.intent = draft_intent;
  added.performance = draft_performance;
  next.steps.insert(next.steps.begin() + static_cast<std::ptrdiff_t>(at), std::move(added));
  next.cursor = at;
  if (auto valid = next.validate(); !valid) return std::unexpected(std::move(valid.error()));
  return next;
}

} // namespace engine::domain
