/*
 * Keeps open editors honest about the document they were loaded from. Loading an editor takes a
 * snapshot target, copies the values to edit and clears the stale flag. Each later document change
 * is then compared before against after, and an open editor whose subject changed is marked stale;
 * that pass raises the flag but does not lower it, so a change that is undone leaves the editor
 * stale until it is loaded again.
 */
#include "app/state/authoring_editors.hpp"

#include "harmony/chord/chord.hpp"

namespace app::authoring {
namespace {

// An index missing on either side counts as changed. Otherwise only shape and intent are compared,
// so a step whose other fields differ is reported as unchanged.
bool step_changed(const Document& before, const Document& after, std::size_t index) {
  if (index >= before.steps.size() || index >= after.steps.size()) return true;
  const auto& a = before.steps[index];
  const auto& b = after.steps[index];
  return !(a.shape == b.shape) || !(a.intent == b.intent);
}

// The target's position: the step selected in its snapshot, or the draft.
std::optional<std::size_t> target_position(const std::optional<AuthoringTarget>& target) {
  // nullopt stands both for a missing target and for the draft, so callers test that the target
  // exists first.
  if (!target || !target->snapshot) return std::nullopt;
  return target->snapshot->cursor;
}

} // namespace

// With a step given, only that step is compared. Without one the draft is, and only while no step
// is selected on either side: moving the cursor from none to step 2 reports no change, even if the
// draft now differs.
bool content_changed(const Document& before, const Document& after, std::optional<std::size_t> step) {
  if (step) return step_changed(before, after, *step);
  if (before.cursor || after.cursor) return false;
  return !(before.draft == after.draft) || !(before.draft_intent == after.draft_intent);
}

void IntentEditor::load(const Document& document, const TokenRef& session) {
  target = AuthoringTarget::for_shape(document, session);
  force_stale = false;
  intent = document.draft_intent;
  // An intent without a bass of its own starts from the chord's bass. A chord name that does not
  // parse leaves the bass unset.
  if (!intent.bass && document.draft.chord) {
    if (const auto chord = harmony::Chord::parse(*document.draft.chord)) intent.bass = chord->bass();
  }
  open = true;
}

void TuningEditor::load(const Document& document, const TokenRef& session) {
  target = AuthoringTarget::for_progression(document, session);
  force_stale = false;
  pitches = document.open_pitches();
  open = true;
}

void HandEditor::load(const Document& document, const TokenRef& session) {
  target = AuthoringTarget::for_shape(document, session);
  hand = document.draft.authored_fingering;
  open = true;
  force_stale = false;
}

void AuthoringEditors::note_document_change(const Document& before, const Document& after, bool replaced) {
  const bool steps_differ = before.steps.size() != after.steps.size();
  if (hand.open && hand.target) {
    // The hand editor also goes stale when key, tuning or capo changes; the intent editor ignores
    // these.
    const bool same_frame = before.key.tonic == after.key.tonic && before.key.mode == after.key.mode &&
                            before.open_pitches() == after.open_pitches() && before.capo == after.capo;
    if (replaced || steps_differ || !same_frame || content_changed(before, after, target_position(hand.target)))
      hand.force_stale = true;
  }
  if (intent.open && intent.target) {
    if (replaced || steps_differ || content_changed(before, after, target_position(intent.target)))
      intent.force_stale = true;
  }
  // No target is needed here, since this editor depends on all steps and the draft, not on one
  // position.
  if (tuning.open) {
    bool changed = replaced || steps_differ;
    // The loop runs only when the step counts are equal, because a difference has already set
    // changed. It ends at the first changed step.
    for (std::size_t i = 0; !changed && i < before.steps.size(); ++i) changed = step_changed(before, after, i);
    if (!changed) changed = content_changed(before, after, std::nullopt);
    if (changed) tuning.force_stale = true;
  }
}

} // namespace app::authoring
