/*
 * Decides whether work begun against an earlier document still fits the current one. A target
 * keeps a full copy of the document as it was, with a token and a kind, and the checks compare
 * that copy with the document of now. The looser check accepts frets that were filled in since;
 * the stricter one runs the looser one first and then also wants equal frets and performance data.
 */
#include "app/state/authoring.hpp"

namespace app {
namespace {

using engine::domain::Document;
using engine::domain::Shape;
using engine::domain::VoicingIntent;

// A shape with its intent against the target's (`document` is the current one).
bool shape_rule(const Shape& seen, const VoicingIntent& seen_intent, const Shape& now, const VoicingIntent& now_intent,
                const Document& document) {
  if (seen.chord != now.chord) return false;
  if (seen.authored_fingering != now.authored_fingering) return false;
  if (!(seen_intent == now_intent)) return false;
  // Frets on both sides must be equal, and frets on neither side match. Past this line exactly one
  // side has frets, and the only accepted case is that they were added since and pass the
  // document's own check; frets that went away are a mismatch.
  if (seen.frets.has_value() == now.frets.has_value()) return !seen.frets || *seen.frets == *now.frets;
  // The search fills fretless shapes in later.
  return !seen.frets && now.frets && document.check_shape(now, now_intent).has_value();
}

bool same_cells(const std::optional<fret::Frets>& a, const std::optional<fret::Frets>& b) { return a == b; }

} // namespace

// Copies the whole document, so later edits to the caller's document cannot change what the target
// is compared with.
AuthoringTarget AuthoringTarget::for_shape(const Document& document, const TokenRef& token) {
  return AuthoringTarget{std::make_shared<const Document>(document), token, TargetKind::Shape};
}

AuthoringTarget AuthoringTarget::for_progression(const Document& document, const TokenRef& token) {
  return AuthoringTarget{std::make_shared<const Document>(document), token, TargetKind::Progression};
}

bool AuthoringTarget::matches(const Document& document, const TokenRef& current) const {
  // A target without a snapshot matches nothing, and this test also guards the dereference below.
  if (!snapshot || token != current) return false;
  const Document& seen = *snapshot;
  if (seen.cursor != document.cursor) return false;
  if (seen.key.tonic != document.key.tonic || seen.key.mode != document.key.mode) return false;
  if (seen.open_pitches() != document.open_pitches() || seen.capo != document.capo) return false;
  if (!shape_rule(seen.draft, seen.draft_intent, document.draft, document.draft_intent, document)) return false;
  // The draft, key, tuning, capo and cursor count for both kinds; steps count for a progression
  // only.
  if (kind == TargetKind::Shape) return true;
  // Equal sizes are needed before the loop, which indexes both lists with the same i.
  if (seen.steps.size() != document.steps.size()) return false;
  for (std::size_t i = 0; i < seen.steps.size(); ++i) {
    const auto& a = seen.steps[i];
    const auto& b = document.steps[i];
    if (!shape_rule(a.shape, a.intent, b.shape, b.intent, document)) return false;
  }
  return true;
}

// matches() has to come first, as it proves that the snapshot exists. A draft that had no frets
// and has since gained valid ones passes there but fails here.
bool AuthoringTarget::matches_cells(const Document& document, const TokenRef& current) const {
  if (!matches(document, current)) return false;
  const Document& seen = *snapshot;
  if (!same_cells(seen.draft.frets, document.draft.frets)) return false;
  // A Shape target can get past matches() with differing step counts, so the loop stops at the
  // shorter list. With 3 steps then and 5 now, three pairs are compared, and the size test further
  // down rejects the rest.
  const std::size_t common = std::min(seen.steps.size(), document.steps.size());
  for (std::size_t i = 0; i < common; ++i)
    if (!same_cells(seen.steps[i].shape.frets, document.steps[i].shape.frets)) return false;
  if (seen.draft_performance != document.draft_performance || seen.wrap_ties != document.wrap_ties) return false;
  if (seen.steps.size() != document.steps.size()) return false;
  for (std::size_t i = 0; i < seen.steps.size(); ++i)
    if (seen.steps[i].performance != document.steps[i].performance) return false;
  return true;
}

} // namespace app
