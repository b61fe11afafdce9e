/*
 * Builds one translated sentence from a performance finding: where it is, which string, and why.
 * The place and the reason are translated first, then set into a translated template, so each
 * language can order the parts its own way.
 */
#include "app/i18n/performance.hpp"

#include <string_view>

#include "app/i18n/tr.hpp"

namespace app::i18n {
namespace {

// The English sentences double as lookup keys for tr_ui, so rewording one here without its
// catalogue row loses the translation.
std::string_view reason_text(engine::domain::PieceReason reason) {
  using R = engine::domain::PieceReason;
  switch (reason) {
  case R::InvalidTarget: return "Choose an existing step and physical string.";
  case R::InvalidPhysical: return "The physical tuning, capo or fret is invalid.";
  case R::SketchTie: return "An isolated sketch has no previous source. Use Repluck for a fresh start.";
  case R::MissingReturnTie: return "The first step needs an explicit return tie before it can continue a previous pass.";
  case R::ReturnTieWithoutTie: return "This return is tied. Release the return tie to set the first step to Repluck.";
  case R::TieWithoutFrets: return "Both ends of a Tie need concrete string positions.";
  case R::MutedTie: return "A muted string or rest cannot seed or receive a Tie.";
  case R::ChokedSource: return "A Choke breaks this string's earlier source.";
  case R::MovedTie: return "The tied ends must use the same physical string, fret and absolute pitch.";
  case R::SelectionMismatch: return "The selected step and sketch performance disagree.";
  }
  // Reached by a value outside the listed reasons, which then reads like InvalidTarget.
  return "Choose an existing step and physical string.";
}

} // namespace

std::string explain_performance_issue(ImGuiContext* ctx, const engine::domain::PieceError& finding) {
  const std::string target = finding.step ? tr_format(ctx, "Step {number}", {{"number", std::to_string(*finding.step + 1)}})
                                          : std::string(tr_ui(ctx, "Current sketch"));
  // Strings are stored from 0 but shown in reverse: 0 becomes "6" and 5 becomes "1". Anything
  // above 6 shows "0", which keeps the subtraction from passing below zero.
  const std::string string_text = finding.string > 6 ? "0" : std::to_string(6 - finding.string);
  return tr_format(ctx, "{target}, string {string}: {reason}",
                   {{"target", target}, {"string", string_text}, {"reason", tr_ui(ctx, reason_text(finding.reason))}});
}

} // namespace app::i18n
