// Edits that change what every shape means (tuning and capo) and edits of the
// draft's voicing intent.
#include "domain/model/refusals.hpp"
#include "engine/domain/model/history.hpp"
#include "engine/domain/model/pitch.hpp"
#include "fret/pitch/class/tuning.hpp"
#include "harmony/chord/chord.hpp"

namespace engine::domain {

namespace {

// The view borrows the shape's own chord string, so it is good only until that string is next
// assigned or the shape goes away.
std::optional<std::string_view> symbol_of(const Shape& shape) {
  if (shape.chord) return std::string_view(*shape.chord);
  return std::nullopt;
}

// Brings one shape with its intent to the tuning and capo of `tuned`.
std::expected<void, DocumentError> retune_shape(const Document& tuned, Shape& shape, VoicingIntent& intent) {
  const std::uint8_t limit = tuned.fret_limit();
  if (auto valid = intent.validate(limit); !valid) return valid;
  // A chord whose frets are neither authored nor kept is still described by its symbol alone. The
  // old frets would sound other notes on the new strings, so they are dropped and the shape waits
  // for a new voicing.
  if (!intent.author_fingering && !intent.keep_shape && shape.chord) {
    shape.set_frets(std::nullopt);
    return {};
  }
  if (!shape.frets) return {};
  const fret::Frets& frets = *shape.frets;
  // From here on the frets survive, so each pressed one must fit the neck left by the new capo.
  // Open and muted strings have no position to check.
  for (fret::StringFret f : frets) {
    if (f.is_fret() && f.fret() > limit) return refuse("This capo would place an authored fret beyond the neck");
  }
  // Kept frets with a chord that nobody fingered by hand stay as they are, symbol included.
  // Whether the two still agree on the new strings is left to the validation at the end of retune.
  if (!intent.author_fingering && shape.chord) return {};

  const fret::OpenPitches pitches = tuned.capo_pitches();
  // A melody, bass or omission target ties the intent to the chord as it was named, so a shape
  // with targets is not renamed. Only a shape without a chord then has its material refreshed from
  // the new sound.
  const bool has_targets = intent.top || intent.top_midi || intent.bass || !intent.omitted_intervals.empty();
  if (!has_targets) {
    // The old symbol goes in as a hint, so a name that still fits is kept over another spelling.
    // The order matters: the next statement calls symbol_of again and must read the new name, or
    // the omissions would belong to the old chord.
    shape.chord = pitch::name_chord(pitches, symbol_of(shape), frets);
    intent.omitted_intervals = pitch::implied_omissions(pitches, symbol_of(shape), frets);
    intent.material = pitch::sounding_set(pitches, frets).classes;
  } else if (!shape.chord) {
    intent.material = pitch::sounding_set(pitches, frets).classes;
  }
  return {};
}

} // namespace

// Works on a copy and returns it, so a refusal at any stage leaves this document untouched.
std::expected<Document, DocumentError> Document::retune(std::string_view tuning_name,
                                                        const std::optional<fret::OpenPitches>& custom,
                                                        std::uint8_t new_capo) const {
  // The name has to parse even when custom pitches are given, since it is stored beside them.
  auto named = tuning::named_tuning_pitches(tuning_name);
  if (!named) return std::unexpected(std::move(named.error()));
  if (custom) {
    if (auto valid = tuning::check_open_pitches(*custom); !valid) return std::unexpected(std::move(valid.error()));
  }
  if (new_capo > kMaxCapo) return refuse("Capo must be 0\u201312");
  if (tuning_name == tuning && custom == custom_tuning && new_capo == capo) return *this;

  const fret::OpenPitches old_open = open_pitches();
  Document next = *this;
  next.tuning = std::string(tuning_name);
  next.custom_tuning = custom;
  next.capo = new_capo;
  // The strings sound as before, for example when custom pitches spell out the named tuning
  // already in use. Running retune_shape here would needlessly drop frets that are still right, so
  // only the labels change.
  if (new_capo == capo && next.open_pitches() == old_open) {
    if (auto valid = next.validate(); !valid) return std::unexpected(std::move(valid.error()));
    return next;
  }

  if (auto done = retune_shape(next, next.draft, next.draft_intent); !done) {
    return std::unexpected(std::move(done.error()));
  }
  for (Step& step : next.steps) {
    if (auto done = retune_shape(next, step.shape, step.intent); !done) {
      return std::unexpected(std::move(done.error()));
    }
  }
  // Runs after the draft and the steps have been retuned and before validation, so that the check
  // sees the document in its final form.
  next.sync_selected_step();
  if (auto valid = next.validate(); !valid) {
    return std::unexpected(DocumentError("This tuning conflicts with a kept fingering or voice target: " +
                                         valid.error().text + ". Release that constraint or use a different tuning."));
  }
  return next;
}

std::expected<Document, DocumentError> Document::with_draft_intent(const VoicingIntent& intent) const {
  if (auto valid = intent.validate(fret_limit()); !valid) return std::unexpected(std::move(valid.error()));
  VoicingIntent wanted = intent;
  // Without a chord, the material is what says which notes the sketch is made of. If the caller
  // gives none, it is taken from what the frets sound now.
  if (!draft.chord && draft.frets && wanted.material.empty()) {
    wanted.material = pitch::sounding_set(capo_pitches(), *draft.frets).classes;
  }
  Document next = *this;
  // The symbol is rebuilt from the same root and quality with the bass of the new intent, so the
  // two cannot disagree. An intent without a bass therefore removes a slash bass from the symbol.
  // A symbol that does not parse is left alone.
  if (next.draft.chord) {
    if (auto chord = harmony::Chord::parse(*next.draft.chord)) {
      next.draft.chord = harmony::Chord(chord->root(), chord->quality(), wanted.bass).symbol();
    }
  }
  next.draft_intent = std::move(wanted);
  // Frets that no longer fit the intent are an error if the shape is to be kept. Otherwise they
  // are cleared, but only when a chord or some material remains to describe the draft; if neither
  // does, they stay and the final validation decides.
  if (next.draft.frets) {
    if (auto fits = next.check_shape(next.draft, next.draft_intent); !fits) {
      if (next.draft_intent.keep_shape) return std::unexpected(std::move(fits.error()));
      if (next.draft.chord || !next.draft_intent.material.empty()) next.draft.set_frets(std::nullopt);
    }
  }
  next.sync_selected_step();
  if (auto valid = next.validate(); !valid) return std::unexpected(std::move(valid.error()));
  return next;
}

Model::EditResult Model::set_tuning(std::string_view tuning_name, const std::optional<fret::OpenPitches>& custom,
                                    std::uint8_t capo) {
  auto next = document_.retune(tuning_name, custom, capo);
  if (!next) return std::unexpected(std::move(next.error()));
  commit(std::move(*next));
  return {};
}

// The fixed name is there because retune parses a name even when custom pitches are present.
Model::EditResult Model::set_custom_tuning(const fret::OpenPitches& pitches, std::uint8_t capo) {
  return set_tuning("E Standard", pitches, capo);
}

Model::EditResult Model::set_draft_intent(const VoicingIntent& intent) {
  auto next = document_.with_draft_intent(intent);
  if (!next) return std::unexpected(std::move(next.error()));
  commit(std::move(*next));
  return {};
}

Model::EditResult Model::pin_string(std::size_t string, std::optional<fret::StringFret> position) {
  if (string >= fret::kStringCount) return refuse("Invalid string");
  VoicingIntent intent = document_.draft_intent;
  // with_draft_intent rewrites the chord symbol with the intent's bass. Copying the symbol's slash
  // bass into the intent first keeps it; without this step, pinning a string would strip it.
  if (!intent.bass && document_.draft.chord) {
    if (auto chord = harmony::Chord::parse(*document_.draft.chord)) intent.bass = chord->bass();
  }
  // An empty position releases the pin on that string.
  intent.fixed[string] = position;
  return set_draft_intent(intent);
}

// Edits the document that select_draft returns, not the current one. The result goes through
// commit_keeping_selection, so asking for the bass that is already set adds no undo entry merely
// because the selection was cleared.
Model::EditResult Model::set_bass_target(std::optional<harmony::PitchClass> bass) {
  const Document sketch = document_.select_draft();
  VoicingIntent intent = sketch.draft_intent;
  intent.bass = bass;
  auto next = sketch.with_draft_intent(intent);
  if (!next) return std::unexpected(std::move(next.error()));
  commit_keeping_selection(std::move(*next));
  return {};
}

} // namespace engine::domain
