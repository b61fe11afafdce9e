/*
 * Turns a fingering search result into the text and flags that the comparison dialog shows:
 * summary, button states, warnings, cost explanation and one row per step. The functions read the
 * arrangement and return fresh values, so nothing is drawn or changed here. The before and after
 * progressions are paired by index over their common length. One fingering test decides both the
 * summary's count and each row's verdict, which keeps the two in agreement. Step indexes are
 * zero-based in the data and become one-based when put into text.
 */
#include "app/views/phrase/comparison.hpp"

#include <algorithm>

#include "app/i18n/labels.hpp"
#include "app/i18n/tr.hpp"
#include "app/views/panels/recommendations/harmony.hpp"
#include "app/views/authoring/transform_text.hpp"

namespace app::views::phrase_comparison {

namespace domain = engine::domain;
using kit::catalog_format::Argument;

namespace {

std::string num(std::uint64_t value) { return std::to_string(value); }

// The separator goes before each entry but the first, so {1, 3, 4} reads "1, 3, 4". An empty list
// gives an empty string, which is why warnings tests its lists before calling.
std::string joined_numbers(const std::vector<std::uint64_t>& numbers) {
  std::string out;
  for (std::size_t i = 0; i < numbers.size(); ++i) {
    if (i > 0) out += ", ";
    out += num(numbers[i]);
  }
  return out;
}

std::string movement(ImGuiContext* ctx, std::optional<std::int16_t> value, std::string_view unit) {
  // An absent measurement becomes a bare dash with no unit, which keeps it apart from a measured
  // value.
  if (!value) return "—";
  return harmony_view::signed_text(value) + " " + std::string(i18n::tr_ui(ctx, unit));
}

// The caller chooses the word for an absent voice, because its meaning depends on the side:
// step_row passes "entering" for a missing start and "leaving" for a missing end.
std::string voice_end(ImGuiContext* ctx, const std::optional<fret::Voice>& voice, std::string_view missing) {
  if (!voice) return std::string(i18n::tr_ui(ctx, missing));
  return i18n::tr_format(ctx, "{pitch} (string {number})",
                         {Argument("pitch", i18n::note_name(voice->pitch)),
                          Argument("number", num(fret::string_number(voice->string)))});
}

} // namespace

// Compares fret positions only. The authored hand is ignored, so equal frets played with other
// fingers still count as the same fingering.
bool same_fingering(const domain::Shape& a, const domain::Shape& b) {
  // Two unresolved shapes count as equal, while an unresolved and a resolved one differ. Past this
  // line both fret sets may be dereferenced.
  if (!a.frets || !b.frets) return !a.frets && !b.frets;
  for (std::size_t s = 0; s < fret::kStringCount; ++s) {
    const fret::StringFret x = (*a.frets)[s], y = (*b.frets)[s];
    // States are compared first, so fret numbers are weighed only between two strings in the same
    // state. Strings that are not fretted have no number to compare.
    if (x.state() != y.state() || (x.is_fret() && x.fret() != y.fret())) return false;
  }
  return true;
}

// Upper bound for an index used on both step lists. With 5 steps before and 4 after it is 4, so
// neither list is read past its end.
std::size_t common_steps(const engine::search::PhraseArrangement& arrangement) {
  return std::min(arrangement.before.steps.size(), arrangement.after.steps.size());
}

std::string summary(ImGuiContext* ctx, const engine::search::PhraseArrangement& arrangement) {
  std::size_t changed = 0;
  for (std::size_t i = 0; i < common_steps(arrangement); ++i)
    if (!same_fingering(arrangement.before.steps[i].shape, arrangement.after.steps[i].shape)) ++changed;
  // Translated on its own first, because it is inserted into the summary sentence as finished
  // text.
  const std::string route(
      i18n::tr_ui(ctx, arrangement.proposed.looping ? "includes the return to step 1" : "one pass"));
  // The total is the length of the after list, and changed counts paired steps only, so changed
  // cannot exceed the total.
  return i18n::tr_format(ctx, "{changed} of {total} shapes change · {route}",
                         {Argument("changed", num(changed)), Argument("total", num(arrangement.after.steps.size())),
                          Argument("route", route)});
}

HearButtons hear_buttons(const engine::search::PhraseArrangement& arrangement, PlaybackScope scope,
                         std::optional<std::string_view> audio_unavailable) {
  HearButtons b;
  const bool audio = !audio_unavailable.has_value();
  // The current arrangement can lack a plan, so this button needs both audio and a plan, whereas
  // the proposed plan is always present. Selection follows the playback scope alone, whether or
  // not the button is enabled.
  b.current = {audio && arrangement.current.has_value(), scope == PlaybackScope::CurrentArrangement};
  b.proposed = {audio, scope == PlaybackScope::ProposedArrangement};
  // Passed on untranslated; the dialog translates it before using it as a tooltip.
  if (audio_unavailable) b.reason = std::string(*audio_unavailable);
  return b;
}

std::vector<std::string> warnings(ImGuiContext* ctx, const engine::search::PhraseArrangement& arrangement) {
  std::vector<std::string> out;
  std::vector<std::uint64_t> cleared;
  // Reports a hand that existed before and is gone after. Hands present on both sides, or only in
  // the proposal, are not listed. Losses at indexes 0 and 2 are shown as steps "1, 3".
  for (std::size_t i = 0; i < common_steps(arrangement); ++i)
    if (arrangement.before.steps[i].shape.authored_fingering && !arrangement.after.steps[i].shape.authored_fingering)
      cleared.push_back(i + 1);
  if (!cleared.empty())
    out.push_back(i18n::tr_format(ctx, "Authored hands are cleared on {steps} because their fret positions change.",
                                  {Argument("steps", joined_numbers(cleared))}));
  if (!arrangement.retained_only_steps.empty()) {
    std::vector<std::uint64_t> kept;
    // The stored steps are zero-based, so stored step 0 is shown as step 1.
    for (std::uint64_t s : arrangement.retained_only_steps) kept.push_back(s + 1);
    out.push_back(i18n::tr_format(ctx, "Kept the authored shape at steps {steps}: this search found no alternatives.",
                                  {Argument("steps", joined_numbers(kept))}));
  }
  if (arrangement.limit_reached)
    out.emplace_back(i18n::tr_ui(ctx, "Some fingering searches reached their limit. More alternatives may exist."));
  return out;
}

std::string metrics_line(ImGuiContext* ctx, std::string_view label, const fret::PhrasePlan& plan) {
  // Totals over the whole plan. Held positions are counted per transition, so a string held
  // through two transitions adds 2. A plan without transitions gives four zeros.
  std::uint64_t motion = 0, entered = 0, departed = 0, held = 0;
  for (const fret::PlanTransition& t : plan.transitions) {
    motion += t.transition.semitones;
    entered += t.transition.entered;
    departed += t.transition.departed;
    held += t.transition.held_strings.size();
  }
  return i18n::tr_format(
      ctx, "{label}: {motion} semitones · {entered} entering / {departed} leaving voices · {held} held positions",
      {Argument("label", std::string(i18n::tr_ui(ctx, label))), Argument("motion", num(motion)),
       Argument("entered", num(entered)), Argument("departed", num(departed)), Argument("held", num(held))});
}

std::vector<std::string> explanation(ImGuiContext* ctx, const engine::search::PhraseArrangement& arrangement) {
  std::vector<std::string> out;
  // Without a current plan its line is left out, and the cost line below says "unresolved" in
  // place of a number.
  if (arrangement.current) out.push_back(metrics_line(ctx, "Current", *arrangement.current));
  out.push_back(metrics_line(ctx, "Proposed", arrangement.proposed));
  // The limit of 48 candidates here and the weights in the cost line below are literal text.
  // Nothing in this function reads them from the plan, so a change to the search or its costs
  // needs these sentences changed too.
  out.emplace_back(i18n::tr_ui(
      ctx, "Each step compares up to 48 candidate shapes sampled across neck positions, including its current "
           "authored shape. The best path is relative to that candidate pool. The comparison balances pitch "
           "movement, bass and highest-note movement, hand position, changed string positions and static fingering "
           "effort. When the fingering solver cannot assign a personal shape, its pressed-string count stands in for "
           "assigned fingers. These tradeoffs do not measure musical quality or your personal technique."));
  out.emplace_back(i18n::tr_ui(ctx, "Pitch connections infer voices from their register, while unchanged string "
                                    "positions anchor held notes. A held position does not assert that your picking "
                                    "pattern sustains it."));
  const std::string before =
      arrangement.current ? num(arrangement.current->total) : std::string(i18n::tr_ui(ctx, "unresolved"));
  out.push_back(i18n::tr_format(
      ctx,
      "Movement cost: {before} → {after}. Voice ×4, entry/exit ×48, bass ×2, highest ×3, hand ×6, pressed-fret "
      "movement ×2, changed press positions ×2, changed strings ×2; span, assigned fingers and barre ×1.",
      {Argument("before", before), Argument("after", num(arrangement.proposed.total))}));
  return out;
}

// Builds a row in two stages: the shapes and hands first, then the movement report if the proposed
// plan has a transition into this step. The index must be below common_steps, otherwise at()
// throws std::out_of_range.
StepRow step_row(ImGuiContext* ctx, const engine::search::PhraseArrangement& arrangement, std::size_t index) {
  StepRow row;
  const domain::Step& current = arrangement.before.steps.at(index);
  const domain::Step& proposed = arrangement.after.steps.at(index);
  // The label comes from the after progression, so the heading names the proposed shape.
  row.heading = num(index + 1) + " · " + i18n::shape_label(ctx, arrangement.after, proposed.shape);
  if (proposed.intent.keep_shape) row.heading += i18n::tr_ui(ctx, " · kept");
  row.current_frets = current.shape.frets;
  row.proposed_frets = proposed.shape.frets;
  row.verdict = i18n::tr_ui(ctx, same_fingering(current.shape, proposed.shape) ? "Unchanged fingering"
                                                                                 : "Changed fingering");
  row.current_hand = current.shape.authored_fingering;
  row.proposed_hand = proposed.shape.authored_fingering;
  // True if either side has an authored hand, so a hand that the proposal clears still gets its
  // line.
  row.hand_line = row.current_hand || row.proposed_hand;

  // The counts may be shorter than the step list; a step without an entry reads as 0 candidates.
  const std::uint64_t count = index < arrangement.candidate_counts.size() ? arrangement.candidate_counts[index] : 0;
  row.details.push_back(i18n::tr_format(ctx, "{count} candidate shapes compared", {Argument("count", num(count))}));
  if (proposed.shape.frets) {
    const fret::Pitches pitches = arrangement.after.shape_pitches(*proposed.shape.frets);
    // Both stay empty when no string sounds, and the line then shows "rest" twice. Pitches 48, 55
    // and 52 give a low of 48 and a high of 55.
    std::optional<std::uint8_t> low, high;
    for (const auto& p : pitches) {
      if (!p) continue;
      if (!low || *p < *low) low = *p;
      if (!high || *p > *high) high = *p;
    }
    const std::string rest(i18n::tr_ui(ctx, "rest"));
    row.details.push_back(i18n::tr_format(
        ctx, "Bass {bass} · highest {top}",
        {Argument("bass", low ? i18n::note_name(*low) : rest),
         Argument("top", high ? i18n::note_name(*high) : rest)}));
  }
  const auto& transitions = arrangement.proposed.transitions;
  // Looks up by arrival step, because transitions are not indexed like steps. A step that no
  // transition enters returns early, with no movement lines or connections.
  const auto report = std::find_if(transitions.begin(), transitions.end(),
                                   [&](const fret::PlanTransition& t) { return t.to_step == index; });
  if (report == transitions.end()) return row;
  row.has_report = true;
  const fret::Transition& m = report->transition;
  // Describes the move into this step, so a from_step of 3 reads "From step 4".
  row.details.push_back(i18n::tr_format(ctx, "From step {step}: bass {bass} · highest {top} · hand {hand}",
                                        {Argument("step", num(report->from_step + 1)),
                                         Argument("bass", movement(ctx, m.features.bass, "semitones")),
                                         Argument("top", movement(ctx, m.features.top, "semitones")),
                                         Argument("hand", movement(ctx, m.features.hand, "frets"))}));
  std::string held;
  for (std::size_t i = 0; i < m.held_strings.size(); ++i) {
    if (i > 0) held += ", ";
    held += num(fret::string_number(m.held_strings[i]));
  }
  if (held.empty()) held = i18n::tr_ui(ctx, "none");
  row.details.push_back(i18n::tr_format(
      ctx,
      "{changed} strings change · held positions {held} · {retained} press positions retained, {removed} removed, "
      "{added} added",
      {Argument("changed", num(m.features.changed_strings)), Argument("held", held),
       Argument("retained", num(m.features.kept_presses)), Argument("removed", num(m.features.lifted_presses)),
       Argument("added", num(m.features.placed_presses))}));
  // A voice without a start reads "entering" on the left of the arrow, and one without an end
  // reads "leaving" on the right.
  for (const fret::VoiceMotion& v : m.motions)
    row.connections.push_back(voice_end(ctx, v.from, "entering") + " → " + voice_end(ctx, v.to, "leaving"));
  return row;
}

} // namespace app::views::phrase_comparison
