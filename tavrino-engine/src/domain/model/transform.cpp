/*
 * Moves shapes along the neck and shows the outcome before it is applied. A slide moves the
 * draft's pressed notes and names the result afresh, while a transposition shifts the key, the
 * draft and each step, open strings included. Both work on a copy of the document, validate it,
 * and return a preview holding the documents before and after with a list of changes. Applying a
 * preview first recomputes it against the current document and refuses if anything differs.
 */
#include "engine/domain/model/transform.hpp"

#include <algorithm>
#include <string>

#include "domain/model/refusals.hpp"
#include "engine/domain/model/history.hpp"
#include "engine/domain/model/pitch.hpp"
#include "engine/domain/model/shape_edit.hpp"
#include "harmony/chord/chord.hpp"

namespace engine::domain {

namespace {

std::string signed_text(int value) { return (value >= 0 ? "+" : "") + std::to_string(value); }

// A capo at or past the last fret leaves no playable frets; without this case the subtraction
// would go negative and wrap in the byte.
std::uint8_t fret_limit_of(std::uint8_t capo) noexcept {
  return capo >= fret::kMaxFret ? std::uint8_t{0} : static_cast<std::uint8_t>(fret::kMaxFret - capo);
}

// Pins are changed in place, and a refusal leaves the earlier ones already moved. Callers
// therefore pass an intent from a working copy.
std::expected<void, DocumentError> move_pins(VoicingIntent& intent, std::int8_t offset, std::uint8_t capo,
                                             bool move_open) {
  for (auto& pin : intent.fixed) {
    if (!pin) continue;
    auto moved = transform::move_string_state(*pin, offset, capo, move_open);
    if (!moved) return std::unexpected(std::move(moved.error()));
    *pin = *moved;
  }
  return {};
}

// The same fingering on moved frets also counts as a change of hand. Two shapes without a
// fingering do not differ here, even if their frets do.
bool hands_differ(const Shape& before, const Shape& after) {
  if (before.authored_fingering.has_value() != after.authored_fingering.has_value()) return true;
  if (!before.authored_fingering) return false;
  return *before.authored_fingering != *after.authored_fingering || before.frets != after.frets;
}

std::expected<TransformPreview, DocumentError> fresh_preview(const Document& document, TransformKind kind,
                                                             std::int8_t amount) {
  return kind == TransformKind::Transpose ? document.preview_transpose(amount) : document.preview_slide(amount);
}

} // namespace

namespace transform {

// Refuses a move that leaves the neck instead of clamping it or switching strings. Fret 3 moved by
// -3 gives 0 and becomes an open string, while fret 2 moved by -3 gives -1 and is refused. The sum
// is done in int so that a negative result is seen and does not wrap.
std::expected<fret::StringFret, DocumentError> move_string_state(fret::StringFret state, std::int8_t offset,
                                                                 std::uint8_t capo, bool move_open) {
  if (state.is_mute()) return state;
  // A slide leaves open strings ringing, while a transposition treats them as fret 0: open moved
  // by 2 becomes fret 2, and open moved by -1 is refused.
  if (state.is_open() && !move_open) return state;
  const int from = state.is_open() ? 0 : int{state.fret()};
  const int to = from + int{offset};
  const int limit = int{fret::kMaxFret} - int{capo};
  if (to < 0 || to > limit) {
    return fail("Moving fret " + std::to_string(from) + " by " + signed_text(offset) +
                " would leave this string's playable range 0\u2013" + std::to_string(limit) +
                "; no strings were rearranged");
  }
  return to == 0 ? fret::StringFret::open() : fret::StringFret::at(static_cast<std::uint8_t>(to));
}

// All or nothing: one string that cannot move fails the whole shape, and the message names that
// string.
std::expected<fret::Frets, DocumentError> slide_frets(const fret::Frets& frets, std::int8_t offset,
                                                      std::uint8_t capo, bool move_open) {
  fret::Frets out = frets;
  for (std::size_t s = 0; s < fret::kStringCount; ++s) {
    auto moved = move_string_state(frets[s], offset, capo, move_open);
    if (!moved) return fail("String " + std::to_string(fret::string_number(s)) + ": " + moved.error().text);
    out[s] = *moved;
  }
  return out;
}

// Changes the shape and intent in place and can fail midway with some parts already moved, so it
// must be given a copy that the caller can discard.
std::expected<void, DocumentError> transpose_shape(Shape& shape, VoicingIntent& intent, std::int8_t semitones,
                                                   std::uint8_t capo) {
  if (shape.frets) {
    // A copy, because shape.frets is overwritten below while follow_string_movement still needs
    // the old positions.
    const fret::Frets before = *shape.frets;
    auto slid = slide_frets(before, semitones, capo, true);
    if (!slid) return std::unexpected(std::move(slid.error()));
    // Assigned directly and not through set_frets, which would discard the authored fingering
    // before it could follow the move.
    shape.frets = *slid;
    if (auto followed = shape::follow_string_movement(shape, before, semitones, fret_limit_of(capo)); !followed) {
      return followed;
    }
  }
  if (shape.chord) {
    auto parsed = harmony::Chord::parse(*shape.chord);
    if (!parsed) return fail(std::string(harmony::display_text(parsed.error())));
    // A slash bass moves by the same amount as the root, so the chord keeps its form; a symbol
    // without one stays without one.
    std::optional<harmony::PitchClass> bass;
    if (const auto old_bass = parsed->bass()) bass = old_bass->transposed(semitones);
    shape.chord = harmony::Chord(parsed->root().transposed(semitones), parsed->quality(), bass).symbol();
  }
  if (auto pins = move_pins(intent, semitones, capo, true); !pins) return pins;
  if (intent.top) intent.top = intent.top->transposed(semitones);
  if (intent.bass) intent.bass = intent.bass->transposed(semitones);
  // Pitch classes wrap around the octave, but this target is an absolute pitch and can run out of
  // range: 126 moved by 3 gives 129 and is refused.
  if (intent.top_midi) {
    const int moved = int{*intent.top_midi} + int{semitones};
    if (moved < 0 || moved > 127) return fail("The transposed melody target would leave MIDI's range 0\u2013127");
    intent.top_midi = static_cast<std::uint8_t>(moved);
  }
  // Omitted intervals are not touched, because they are measured from the root and so move along
  // with it.
  for (auto& pc : intent.material) pc = pc.transposed(semitones);
  return {};
}

// Returns the preview that was applied, so the caller can still inspect the changes after the
// model has moved on.
std::expected<TransformPreview, DocumentError> preview_and_apply_fixture(Model& model, std::int8_t semitones) {
  auto preview = model.document().preview_transpose(semitones);
  if (!preview) return preview;
  if (auto applied = model.apply_transform_preview(*preview); !applied) return std::unexpected(applied.error());
  return preview;
}

} // namespace transform

// The list covers the key, the draft and, when with_steps is set, each step. Slides pass false and
// so list changes to the draft only.
TransformPreview TransformPreview::build(const Document& before, const Document& after, TransformKind kind,
                                         std::int8_t amount, bool with_steps) {
  std::vector<TransformChange> changes;
  if (before.key != after.key) changes.emplace_back(change::KeyChanged{before.key, after.key});
  summarize(changes, TransformTarget::current(), before.draft, before.draft_intent, after.draft,
            after.draft_intent);
  if (with_steps) {
    // Pairs steps by index up to the shorter list, so neither side is read past its end.
    const std::size_t count = std::min(before.steps.size(), after.steps.size());
    for (std::size_t i = 0; i < count; ++i) {
      summarize(changes, TransformTarget::at_step(i), before.steps[i].shape, before.steps[i].intent,
                after.steps[i].shape, after.steps[i].intent);
    }
  }
  return TransformPreview{before, after, std::move(changes), kind, amount};
}

// Appends one entry for each aspect that differs and none for those that match. A fret change in a
// shape without an authored fingering has no entry of its own; it shows only through the name,
// pins or material it alters.
void TransformPreview::summarize(std::vector<TransformChange>& changes, TransformTarget target,
                                 const Shape& shape_before, const VoicingIntent& intent_before,
                                 const Shape& shape_after, const VoicingIntent& intent_after) {
  if (hands_differ(shape_before, shape_after)) {
    changes.emplace_back(
        change::HandChanged{target, shape_before.authored_fingering, shape_after.authored_fingering});
  }
  if (shape_before.chord != shape_after.chord) {
    changes.emplace_back(change::ChordChanged{target, shape_before.chord, shape_after.chord});
  }
  for (std::size_t s = 0; s < fret::kStringCount; ++s) {
    if (intent_before.fixed[s] != intent_after.fixed[s]) {
      changes.emplace_back(change::PinChanged{target, static_cast<std::uint8_t>(s), intent_before.fixed[s],
                                              intent_after.fixed[s]});
    }
  }
  if (intent_before.bass != intent_after.bass) {
    changes.emplace_back(change::BassTargetChanged{target, intent_before.bass, intent_after.bass});
  }
  if (intent_before.top != intent_after.top) {
    changes.emplace_back(change::TopTargetChanged{target, intent_before.top, intent_after.top});
  }
  if (intent_before.top_midi != intent_after.top_midi) {
    changes.emplace_back(change::TopPitchChanged{target, intent_before.top_midi, intent_after.top_midi});
  }
  if (intent_before.omitted_intervals != intent_after.omitted_intervals) {
    changes.emplace_back(
        change::OmittedChanged{target, intent_before.omitted_intervals, intent_after.omitted_intervals});
  }
  if (intent_before.material != intent_after.material) {
    changes.emplace_back(change::MaterialChanged{target, intent_before.material, intent_after.material});
  }
  if (intent_before.author_fingering != intent_after.author_fingering) {
    changes.emplace_back(
        change::AuthorFingeringChanged{target, intent_before.author_fingering, intent_after.author_fingering});
  }
}

std::expected<TransformPreview, DocumentError> Document::preview_slide(std::int8_t offset) const {
  if (auto valid = validate(); !valid) return std::unexpected(std::move(valid.error()));
  if (!draft.frets) return fail("Choose a concrete shape before sliding its pressed notes");
  Document changed = *this;
  const fret::Frets& before = *draft.frets;
  const bool any_pressed = std::any_of(before.begin(), before.end(), [](fret::StringFret f) { return f.is_fret(); });
  // An offset of 0, or a shape with only open and muted strings, skips the move and yields a
  // preview whose documents are equal and whose change list is empty.
  if (offset != 0 && any_pressed) {
    auto slid = transform::slide_frets(before, offset, capo, false);
    if (!slid) return std::unexpected(std::move(slid.error()));

    VoicingIntent intent = draft_intent;
    if (auto pins = move_pins(intent, offset, capo, false); !pins) return std::unexpected(std::move(pins.error()));
    const fret::OpenPitches pitches = capo_pitches();
    // Pressed and open strings move differently, so a slide can turn one chord into another.
    // Targets set for the old harmony are cleared, and the material is read from the new frets.
    intent.top.reset();
    intent.top_midi.reset();
    intent.bass.reset();
    intent.omitted_intervals.clear();
    intent.material = pitch::sounding_set(pitches, *slid).classes;
    // Marks the slid frets as authored, so a later retune keeps them instead of clearing them in
    // favour of the chord name.
    intent.author_fingering = true;

    Shape moved;
    moved.chord = pitch::name_chord(pitches, std::nullopt, *slid);
    // A name that fits only with its fifth missing is dropped, since the omissions were cleared
    // above and the intent would otherwise call for a note that is not there. Such a shape is then
    // labelled by its notes.
    if (moved.chord && !pitch::implied_omissions(pitches, *moved.chord, *slid).empty()) moved.chord.reset();
    // The fingering is copied over first, so that follow_string_movement has one to carry from the
    // old frets to the new.
    moved.authored_fingering = draft.authored_fingering;
    moved.frets = *slid;
    if (auto followed = shape::follow_string_movement(moved, before, offset, fret_limit()); !followed) {
      return std::unexpected(std::move(followed.error()));
    }
    changed.draft = std::move(moved);
    changed.draft_intent = std::move(intent);
    changed.sync_selected_step();
  }
  if (auto valid = changed.validate(); !valid) return std::unexpected(std::move(valid.error()));
  return TransformPreview::build(*this, changed, TransformKind::Slide, offset, false);
}

std::expected<TransformPreview, DocumentError> Document::preview_transpose(std::int8_t semitones) const {
  if (auto valid = validate(); !valid) return std::unexpected(std::move(valid.error()));
  Document changed = *this;
  if (semitones != 0) {
    // Only the tonic moves; the rest of the key stays.
    changed.key.tonic = key.tonic.transposed(semitones);
    if (auto moved = transform::transpose_shape(changed.draft, changed.draft_intent, semitones, capo); !moved) {
      return fail("Current shape: " + moved.error().text);
    }
    // The draft and the steps get the same shift, so a selected step that matched the draft still
    // matches it without a sync. One step that cannot move fails the whole transposition, and the
    // message counts steps from 1.
    for (std::size_t i = 0; i < changed.steps.size(); ++i) {
      Step& step = changed.steps[i];
      if (auto moved = transform::transpose_shape(step.shape, step.intent, semitones, capo); !moved) {
        return fail("Step " + std::to_string(i + 1) + ": " + moved.error().text);
      }
    }
  }
  if (auto valid = changed.validate(); !valid) return std::unexpected(std::move(valid.error()));
  return TransformPreview::build(*this, changed, TransformKind::Transpose, semitones, true);
}

std::expected<void, DocumentError> Model::apply_transform(const TransformPreview& preview) {
  return commit_app_edit([&](Document& document) { document = preview.after; });
}

// A preview is applied only if it still holds. The document must equal the one the preview started
// from, and a fresh run with the same kind and amount must give the same preview, change list
// included. What the user looked at is then exactly what gets committed.
std::expected<void, DocumentError> Model::apply_transform_preview(const TransformPreview& preview) {
  if (document() != preview.before) return fail("The project changed; review a fresh transformation preview");
  auto fresh = fresh_preview(document(), preview.kind, preview.amount);
  if (!fresh) return std::unexpected(std::move(fresh.error()));
  if (*fresh != preview) return fail("The transformation preview changed; review a fresh preview");
  return apply_transform(preview);
}

} // namespace engine::domain
