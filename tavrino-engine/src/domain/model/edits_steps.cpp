// Edits of the progression as a list, background fills of step frets, reviewed
// arrangements and per-string actions.
#include <limits>

#include "domain/model/refusals.hpp"
#include "engine/domain/model/history.hpp"

namespace engine::domain {

// Like the other edits here, this changes a copy and commits it only once it validates. Without a
// selection it succeeds and does nothing.
Model::EditResult Model::delete_selected_step() {
  if (!document_.cursor) return {};
  const std::size_t index = *document_.cursor;
  Document next = document_;
  Step removed = std::move(next.steps[index]);
  next.steps.erase(next.steps.begin() + static_cast<std::ptrdiff_t>(index));
  if (!next.steps.empty()) {
    // The step that slides into the gap is selected, or the new last one: deleting index 3 of four
    // steps leaves three and selects min(3, 2) = 2.
    next.select_step(std::min(index, next.steps.size() - 1));
  } else {
    next.cursor.reset();
    // When the last remaining step goes, its content lives on as the detached draft; only its
    // beats are lost.
    next.draft = std::move(removed.shape);
    next.draft_intent = std::move(removed.intent);
    next.draft_performance = removed.performance;
  }
  if (auto valid = next.validate(); !valid) return valid;
  commit(std::move(next));
  return {};
}

// Exchanges two steps and leaves those in between alone: A B C D with A selected and offset 2
// becomes C B A D. A target outside the progression is ignored without an error.
Model::EditResult Model::move_selected_step(std::ptrdiff_t offset) {
  if (!document_.cursor) return {};
  const std::size_t index = *document_.cursor;
  const std::size_t count = document_.steps.size();
  std::size_t target = 0;
  if (offset < 0) {
    // The magnitude of the most negative offset does not fit a ptrdiff_t.
    const std::size_t back = static_cast<std::size_t>(-(offset + 1)) + 1;
    // For offset -2 the magnitude is -(-2 + 1) + 1 = 2, so index 3 moves to 1 and index 1 stops
    // here, before the unsigned subtraction could wrap.
    if (back > index) return {};
    target = index - back;
  } else {
    const std::size_t ahead = static_cast<std::size_t>(offset);
    // Tested before adding, since index + ahead could wrap to a small, seemingly valid target.
    if (ahead > std::numeric_limits<std::size_t>::max() - index) return {};
    target = index + ahead;
  }
  if (target >= count) return {};
  Document next = document_;
  std::swap(next.steps[index], next.steps[target]);
  // The cursor follows the moved step, so the draft needs no reload.
  next.cursor = target;
  if (auto valid = next.validate(); !valid) return valid;
  commit(std::move(next));
  return {};
}

Model::EditResult Model::duplicate_selected_step() {
  if (!document_.cursor) return {};
  if (document_.steps.size() >= kMaxSteps) return refuse("The progression has reached 64 steps");
  const std::size_t index = *document_.cursor;
  Document next = document_;
  // A separate copy is taken because the insertion shifts or reallocates the elements of the
  // vector.
  Step copy = next.steps[index];
  next.steps.insert(next.steps.begin() + static_cast<std::ptrdiff_t>(index + 1), std::move(copy));
  next.cursor = index + 1;
  if (auto valid = next.validate(); !valid) return valid;
  commit(std::move(next));
  return {};
}

// Appends the draft as a step and then detaches it. The new step keeps its ties, while the draft
// left behind has them turned into Repluck. As the cursor is cleared, the next call adds at the
// end of the progression.
Model::EditResult Model::add_chord_step() {
  auto appended = document_.append_chord_step();
  if (!appended) return std::unexpected(std::move(appended.error()));
  Document next = appended->select_draft();
  if (auto valid = next.validate(); !valid) return valid;
  commit(std::move(next));
  return {};
}

Model::EditResult Model::set_selected_step_beats(std::uint8_t beats) {
  // Without a selection the edit leaves the document unchanged. The draft holds no beats, so it
  // needs no update.
  return commit_app_edit([beats](Document& d) {
    if (d.cursor) d.steps[*d.cursor].beats = beats;
  });
}

Model::EditResult Model::select_current() {
  Document next = document_.select_draft();
  if (auto valid = next.validate(); !valid) return valid;
  commit_keeping_selection(std::move(next));
  return {};
}

void Model::select_draft_fixture() {
  Document next = document_.select_draft();
  // If detaching would alter neither actions nor intent, the cursor is cleared directly and
  // nothing is committed. A draft with a tie or keep_shape takes the commit path.
  if (next.draft_performance == document_.draft_performance && next.draft_intent == document_.draft_intent) {
    document_.cursor.reset();
    return;
  }
  commit(std::move(next));
}

// Unlike add_chord_step, the appended step stays selected, so a further call inserts right after
// it.
Model::EditResult Model::add_chord_step_fixture() {
  auto appended = document_.append_chord_step();
  if (!appended) return std::unexpected(std::move(appended.error()));
  commit(std::move(*appended));
  return {};
}

void Model::bump_tempo_fixture() {
  Document next = document_;
  next.bpm = static_cast<std::uint16_t>(next.bpm + 1);
  commit(std::move(next));
}

void Model::set_tempo_fixture() {
  Document next = document_;
  next.bpm = 180;
  for (Step& step : next.steps) step.beats = 1;
  // Steps and tempo may already have these values; then no commit is made.
  if (next == document_) return;
  commit(std::move(next));
}

// Takes frets worked out in the background for the step as it was when asked. Shape and intent
// must still match and the frets must still be empty; a late result for a moved, edited or deleted
// step is dropped as success, not as an error.
Model::EditResult Model::fill_step_realization(std::size_t index, const Shape& expected_shape,
                                               const VoicingIntent& expected_intent, const fret::Frets& frets) {
  if (index >= document_.steps.size()) return {};
  const Step& step = document_.steps[index];
  if (step.shape != expected_shape || step.intent != expected_intent || step.shape.frets) return {};
  const Shape candidate{expected_shape.chord, frets, std::nullopt};
  if (auto fits = document_.check_shape(candidate, expected_intent); !fits) return fits;
  Document next = document_;
  next.steps[index].shape = candidate;
  // The draft mirrors the selected step, so it gets the same shape; otherwise a later sync would
  // write the empty frets back over the fill.
  if (next.cursor == index) {
    next.draft = candidate;
    next.draft_intent = expected_intent;
  }
  if (auto valid = next.validate(); !valid) return valid;
  update_silently(std::move(next));
  return {};
}

// Accepts a reviewed proposal only if the progression still equals the base it was made from and
// it changes nothing but frets and hands. Draft and cursor are not compared, so selecting another
// step in the meantime does not void the proposal.
Model::EditResult Model::apply_arrangement(const Document& base, const Document& proposed) {
  const Document& current = document_;
  if (current.key != base.key || current.tuning != base.tuning || current.custom_tuning != base.custom_tuning ||
      current.capo != base.capo || current.bpm != base.bpm || current.steps != base.steps ||
      current.wrap_ties != base.wrap_ties) {
    return refuse("The progression changed; compare a fresh voice-leading proposal");
  }
  if (proposed.steps.size() != base.steps.size() || proposed.wrap_ties != base.wrap_ties) {
    return refuse("Arrangement changed the number of steps");
  }
  for (std::size_t i = 0; i < base.steps.size(); ++i) {
    const Step& before = base.steps[i];
    const Step& after = proposed.steps[i];
    if (before.shape.chord != after.shape.chord || before.intent != after.intent || before.beats != after.beats ||
        before.performance != after.performance) {
      return refuse("Arrangement changed authored musical intent");
    }
    const bool frets_unchanged = before.shape.frets == after.shape.frets;
    if (before.intent.keep_shape && !frets_unchanged) return refuse("Arrangement changed authored musical intent");
    // Unchanged frets must keep exactly the hand they had; changed frets must arrive without one,
    // because the old hand described other positions.
    const bool hand_as_reviewed = frets_unchanged ? after.shape.authored_fingering == before.shape.authored_fingering
                                                  : !after.shape.authored_fingering.has_value();
    if (!hand_as_reviewed) {
      return refuse("Arrangement changed an authored hand without the reviewed realization policy");
    }
    if (auto fits = current.check_shape(after.shape, after.intent); !fits) return fits;
  }
  // Starts from the current document and copies in just the frets and hands, so the present cursor
  // and a detached draft survive.
  Document next = current;
  for (std::size_t i = 0; i < next.steps.size(); ++i) {
    next.steps[i].shape.frets = proposed.steps[i].shape.frets;
    next.steps[i].shape.authored_fingering = proposed.steps[i].shape.authored_fingering;
  }
  // Reloads the draft from the selected step, which may have new frets; a stale draft would
  // overwrite them at the next sync.
  if (next.cursor) next.select_step(*next.cursor);
  if (auto valid = next.validate(); !valid) return valid;
  commit(std::move(next));
  return {};
}

// The document builds and checks the changed copy itself; on an error nothing is committed and the
// PieceError is passed on unchanged.
std::expected<void, PieceError> Model::set_string_action(std::size_t string, StringAction action) {
  auto next = document_.with_string_action(string, action);
  if (!next) return std::unexpected(next.error());
  commit(std::move(*next));
  return {};
}

std::expected<void, PieceError> Model::set_return_action(std::size_t string, bool tied) {
  auto next = document_.with_return_action(string, tied);
  if (!next) return std::unexpected(next.error());
  commit(std::move(*next));
  return {};
}

} // namespace engine::domain
