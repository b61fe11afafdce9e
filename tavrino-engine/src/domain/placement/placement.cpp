/*
 * Places a chosen shape into the project as an inserted step, a replacement, the start of a
 * progression or a new draft. Applying a harmony recommendation first proves that it was made for
 * the current document and kept the target's constraints, then builds the changed document, adds
 * the intent, validates the whole and commits it. The building step is a pure copy, which also
 * lets a caller ask beforehand whether a placement would break a tie.
 */
#include "engine/domain/placement/placement.hpp"

#include <string>

#include "base/invariant.hpp"
#include "domain/model/refusals.hpp"
#include "engine/domain/model/history.hpp"
#include "harmony/chord/chord.hpp"

namespace engine::domain {

namespace errors {

std::string_view selected_step_missing() noexcept { return "The selected step no longer exists"; }

} // namespace errors

namespace {

// Gives nothing when the shape has no chord, when its text does not parse, or when the parsed
// chord has no bass.
std::optional<harmony::PitchClass> slash_bass(const Shape& shape) {
  if (!shape.chord) return std::nullopt;
  auto parsed = harmony::Chord::parse(*shape.chord);
  if (!parsed) return std::nullopt;
  return parsed->bass();
}

// The intent a recommendation must carry: the target's own constraints, with
// the material and authored-fingering flag that a new chord does not inherit.
VoicingIntent expected_intent(const Shape& target, const VoicingIntent& intent, PlacementMode mode) {
  VoicingIntent out = intent;
  out.material.clear();
  out.author_fingering = false;
  // A bass that existed just in the target's chord name becomes an explicit constraint, so it
  // survives the change to a new chord name.
  out.bass = intent.bass ? intent.bass : slash_bass(target);
  if (mode != PlacementMode::Replace) out.keep_shape = false;
  return out;
}

// The draft takes the placed shape and the performance of the step under the
// cursor (six Repluck without one).
void place_in_draft(Document& document, const Shape& shape) {
  document.draft = shape;
  document.draft_performance = document.cursor ? document.steps[*document.cursor].performance : Performance{};
}

Step sketch_step(const Document& document) {
  return Step{document.draft, 4, document.draft_intent, document.draft_performance};
}

} // namespace

// The commit comes last, after the complete new document has validated, so a refusal at any
// earlier point commits nothing.
std::expected<void, DocumentError> Model::apply_harmony_recommendation(const Document& base, PlacementMode mode,
                                                                       std::size_t position, const Shape& shape,
                                                                       const VoicingIntent& intent) {
  // The recommendation was computed from base; if the project has moved on, its positions and
  // constraints may no longer apply.
  if (document() != base) return fail("The project changed; compare a fresh harmony recommendation");
  if (auto valid = base.validate(); !valid) return valid;
  if (!shape.chord || !shape.frets) return fail("Choose a named harmony with a concrete fingering");
  if (mode == PlacementMode::Replace && position >= base.steps.size()) return fail(errors::selected_step_missing());
  const Shape& target_shape = mode == PlacementMode::Replace ? base.steps[position].shape : base.draft;
  const VoicingIntent& target_intent = mode == PlacementMode::Replace ? base.steps[position].intent : base.draft_intent;
  if (intent != expected_intent(target_shape, target_intent, mode)) {
    return fail("The recommendation changed a held string, voice target or authored search constraint");
  }
  // Both sides are optional, so a kept target without frets also refuses, the new shape being
  // known to have some.
  if (mode == PlacementMode::Replace && intent.keep_shape && target_shape.frets != shape.frets) {
    return fail("The selected shape is kept; release it before changing fret positions");
  }
  if (shape.authored_fingering != base.authored_hand_for_frets(mode, position, *shape.frets)) {
    return fail("The recommendation changed an authored hand without the reviewed realization policy");
  }
  if (auto fits = base.check_shape(shape, intent); !fits) return fits;

  switch (mode) {
    case PlacementMode::Insert:
      // A position equal to the step count is allowed and appends.
      if (position > base.steps.size()) return fail("The insertion position no longer exists");
      if (base.steps.size() >= kMaxSteps) return fail("The progression has reached 64 steps");
      break;
    case PlacementMode::StartProgression:
      if (!base.steps.empty()) return fail("The progression is no longer empty");
      // The current draft becomes the first step of the progression, so it needs frets of its own.
      if (!base.draft.frets) return fail("Choose a concrete starting sketch before beginning the progression");
      break;
    case PlacementMode::Replace:
    case PlacementMode::NewDraft:
      break;
  }
  // The switch and the Replace check above have already refused every case in which
  // with_placed_shape returns nothing, so an empty result means the two have drifted apart.
  auto placed = base.with_placed_shape(mode, position, shape);
  if (!placed) base::invariant_failure("a checked placement applies");
  Document next = std::move(*placed);
  // The placed step (none for a new draft) carries the recommendation's intent.
  if (next.cursor) next.steps[*next.cursor].intent = intent;
  // Validation requires the draft's intent to equal the selected step's, so both are written
  // before it runs.
  next.draft_intent = intent;
  // Catches what the shape check alone can't see, such as an inserted step that separates the two
  // ends of a tie.
  if (auto valid = next.validate(); !valid) return valid;
  commit(std::move(next));
  return {};
}

// Leaves draft_intent untouched and gives an inserted step a default intent, so the result may
// fail full validation until the caller sets the intents. A position out of range, or starting a
// progression that already has steps, returns nothing.
std::optional<Document> Document::with_placed_shape(PlacementMode mode, std::size_t position,
                                                   const Shape& shape) const {
  Document next = *this;
  const Step placed{shape, 4, VoicingIntent{}, Performance{}};
  switch (mode) {
    case PlacementMode::Insert:
      if (position > next.steps.size()) return std::nullopt;
      // Inserting at 1 among three steps puts the new step at index 1 and moves the old one to 2.
      next.steps.insert(next.steps.begin() + static_cast<std::ptrdiff_t>(position), placed);
      next.cursor = position;
      break;
    case PlacementMode::Replace:
      if (position >= next.steps.size()) return std::nullopt;
      // Replaces the shape alone; the step keeps its beats, intent and performance.
      next.steps[position].shape = shape;
      next.cursor = position;
      break;
    case PlacementMode::StartProgression:
      if (!next.steps.empty()) return std::nullopt;
      // The old draft is read here, before place_in_draft overwrites it below.
      next.steps = {sketch_step(next), placed};
      next.cursor = 1;
      break;
    case PlacementMode::NewDraft:
      next.cursor.reset();
      break;
  }
  // Has to follow the switch, because it takes the performance from the step the new cursor
  // selects.
  place_in_draft(next, shape);
  return next;
}

// Runs the tie check and not full validation, so the intents not yet set by with_placed_shape
// don't affect the answer.
bool Document::placement_keeps_piece(PlacementMode mode, std::size_t position, const Shape& shape) const {
  const auto placed = with_placed_shape(mode, position, shape);
  return placed && placed->check_piece().has_value();
}

} // namespace engine::domain
