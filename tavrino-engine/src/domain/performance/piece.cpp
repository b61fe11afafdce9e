/*
 * Enforces the rules for ties between neighbouring steps and produces edited copies of a document
 * that still obey them. The central check walks each string through the steps and compares every
 * tied step with the one before it, the first step continuing from the last. Both edit methods
 * change a copy, run that check and hand the copy back if it passes, so the document they are
 * called on stays as it was. A separate query tells whether new frets for one step would move a
 * tied string.
 */
#include "engine/domain/performance/piece.hpp"

#include <algorithm>

#include "engine/domain/model/document.hpp"
#include "engine/domain/model/pitch.hpp"

namespace engine::domain {

std::string_view display_text(PieceReason reason) noexcept {
  switch (reason) {
    case PieceReason::InvalidTarget: return "Choose an existing step and physical string.";
    case PieceReason::InvalidPhysical: return "The physical tuning, capo or fret is invalid.";
    case PieceReason::SketchTie: return "An isolated sketch has no previous source. Use Repluck for a fresh start.";
    case PieceReason::MissingReturnTie:
      return "The first step needs an explicit return tie before it can continue a previous pass.";
    case PieceReason::ReturnTieWithoutTie:
      return "This return is tied. Release the return tie to set the first step to Repluck.";
    case PieceReason::TieWithoutFrets: return "Both ends of a Tie need concrete string positions.";
    case PieceReason::MutedTie: return "A muted string or rest cannot seed or receive a Tie.";
    case PieceReason::ChokedSource: return "A Choke breaks this string's earlier source.";
    case PieceReason::MovedTie: return "The tied ends must use the same physical string, fret and absolute pitch.";
    case PieceReason::SelectionMismatch: return "The selected step and sketch performance disagree.";
  }
  return "";
}

// Turns stored indices into the numbers a player reads: step 0 becomes 1, string 0 becomes 6 and
// string 5 becomes 1. An index above 6 prints 0 and does not go negative.
std::string display_text(const PieceError& error) {
  std::string out = error.step ? "Step " + std::to_string(*error.step + 1) : std::string("Sketch");
  out += " / string ";
  out += std::to_string(error.string > 6 ? 0 : 6 - error.string);
  out += ": ";
  out += display_text(error.reason);
  out += " Release the tie explicitly before changing its source.";
  return out;
}

namespace {

// Clamping stops a large index from wrapping round to a real string; 256 cast directly would
// become 0.
std::uint8_t string_byte(std::size_t s) noexcept { return static_cast<std::uint8_t>(std::min<std::size_t>(s, 255)); }

std::unexpected<PieceError> piece_error(std::optional<std::size_t> step, std::size_t s, PieceReason reason) {
  return std::unexpected(PieceError{step, string_byte(s), reason});
}

// An end of a Tie that the instrument can hold: a known pitch below 128 and,
// for a stopped string, a fret on the neck above the capo.
bool playable_end(fret::StringFret f, int open, int capo) {
  if (open + capo > 255) return false;
  if (f.is_open()) return open + capo < 128;
  // The capo uses up neck: with capo 3 the highest fret accepted is 21.
  if (f.is_fret()) return f.fret() >= 1 && f.fret() <= 24 - capo && open + capo + f.fret() < 128;
  return false;
}

} // namespace

// The outer loop runs over strings, so when several ties are broken the error names the lowest
// string index, not the earliest step. Tuning, capo and the selection are settled before any tie
// is examined.
std::expected<void, PieceError> Document::check_piece() const {
  const auto named = tuning::named_tuning_pitches(tuning);
  if (!named || capo > kMaxCapo) return piece_error(std::nullopt, 0, PieceReason::InvalidPhysical);
  const fret::OpenPitches open = custom_tuning ? *custom_tuning : *named;
  if (!tuning::check_open_pitches(open)) return piece_error(std::nullopt, 0, PieceReason::InvalidPhysical);

  if (cursor) {
    const std::size_t i = *cursor;
    // The range test must come first, as it guards the read of steps[i].
    if (i >= steps.size() || steps[i].performance != draft_performance) {
      return piece_error(i, 0, PieceReason::SelectionMismatch);
    }
  } else {
    for (std::size_t s = 0; s < fret::kStringCount; ++s) {
      if (draft_performance[s] == StringAction::Tie) return piece_error(std::nullopt, s, PieceReason::SketchTie);
    }
  }

  for (std::size_t s = 0; s < fret::kStringCount; ++s) {
    // Together with the MissingReturnTie test below, this makes a return flag true exactly when
    // the first step has a Tie on that string.
    if (wrap_ties[s] && (steps.empty() || steps[0].performance[s] != StringAction::Tie)) {
      return piece_error(0, s, PieceReason::ReturnTieWithoutTie);
    }
    for (std::size_t j = 0; j < steps.size(); ++j) {
      const Step& step = steps[j];
      if (step.performance[s] != StringAction::Tie) continue;
      if (j == 0 && !wrap_ties[s]) return piece_error(j, s, PieceReason::MissingReturnTie);
      // The piece loops, so step 0 takes its source from the last step. In a piece of one step
      // that source is the step itself.
      const Step& source = j == 0 ? steps.back() : steps[j - 1];
      if (source.performance[s] == StringAction::Choke) return piece_error(j, s, PieceReason::ChokedSource);
      if (!source.shape.frets || !step.shape.frets) return piece_error(j, s, PieceReason::TieWithoutFrets);
      const fret::StringFret from = (*source.shape.frets)[s];
      const fret::StringFret to = (*step.shape.frets)[s];
      if (from.is_mute() || to.is_mute()) return piece_error(j, s, PieceReason::MutedTie);
      if (!playable_end(from, open[s], capo) || !playable_end(to, open[s], capo)) {
        return piece_error(j, s, PieceReason::InvalidPhysical);
      }
      // Both ends share the string's open pitch and the capo, so equal fret positions also mean
      // equal absolute pitch.
      if (from != to) return piece_error(j, s, PieceReason::MovedTie);
    }
  }
  return {};
}

// Edits the draft first and syncs the selected step before checking, because check_piece refuses a
// draft performance that differs from the selected step. A Tie on or off the first step is refused
// here when the return flag disagrees; with_return_action changes both at once.
std::expected<Document, PieceError> Document::with_string_action(std::size_t string, StringAction action) const {
  if (string >= fret::kStringCount) return piece_error(cursor, string, PieceReason::InvalidTarget);
  Document out = *this;
  out.draft_performance[string] = action;
  out.sync_selected_step();
  if (auto piece = out.check_piece(); !piece) return std::unexpected(piece.error());
  return out;
}

std::expected<Document, PieceError> Document::with_return_action(std::size_t string, bool tied) const {
  // The test for empty steps protects the write to steps[0] below.
  if (string >= fret::kStringCount || steps.empty()) return piece_error(0, string, PieceReason::InvalidTarget);
  Document out = *this;
  out.wrap_ties[string] = tied;
  // Flag and action change together, since check_piece refuses either one alone. Releasing sets
  // Repluck whatever the action was before.
  out.steps[0].performance[string] = tied ? StringAction::Tie : StringAction::Repluck;
  // When the first step is selected the draft has to follow it, or the check reports a selection
  // mismatch.
  if (out.cursor == 0) out.draft_performance = out.steps[0].performance;
  if (auto piece = out.check_piece(); !piece) return std::unexpected(piece.error());
  return out;
}

bool Document::candidate_keeps_ties(std::size_t k, const fret::Frets& frets) const {
  if (k >= steps.size()) return false;
  const Step& step = steps[k];
  // A step without frets has no positions to preserve, so any candidate passes.
  if (!step.shape.frets) return true;
  const bool last = k + 1 == steps.size();
  for (std::size_t s = 0; s < fret::kStringCount; ++s) {
    // A string is locked if this step ties into it, if the next step ties from it, or, for the
    // last step, if the return tie does. With three steps, index 1 looks at step 2 and index 2
    // looks at wrap_ties; the last flag also keeps steps[k + 1] in range.
    const bool tied = step.performance[s] == StringAction::Tie ||
                      (!last && steps[k + 1].performance[s] == StringAction::Tie) || (last && wrap_ties[s]);
    if (tied && frets[s] != (*step.shape.frets)[s]) return false;
  }
  return true;
}

} // namespace engine::domain
