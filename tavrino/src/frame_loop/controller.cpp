// Operations shared by the intent handling and the frame loop: keeping the
// shape in view, playback, string actions and preferences.
#include <algorithm>

#include "app/frame_loop/app.hpp"
#include "app/i18n/performance.hpp"
#include "app/i18n/tr.hpp"
#include "app/state/playback.hpp"
#include "base/invariant.hpp"

namespace app {
namespace {

// Both refusals are translated where they are set, so what ends up in notice is text in the user's
// language, not these constants.
constexpr std::string_view kNoHarmonyCandidate = "Choose a current harmony candidate before playing.";
constexpr std::string_view kNoComparison = "Find a current arrangement comparison before playing.";
constexpr std::string_view kStringTargetChanged =
    "The string performance target changed; reopen its menu before applying.";

} // namespace

namespace playback {

// Gives playback a copy of the whole document with the cursor on one step and that step's shape,
// intent and performance placed in the draft. The steps stay as they are, and the caller's
// document is not touched. An index at or past the end yields kStepGone.
std::expected<engine::domain::Document, std::string> step_document(const engine::domain::Document& document,
                                                                   std::size_t step) {
  if (step >= document.steps.size()) return std::unexpected(std::string(kStepGone));
  engine::domain::Document copy = document;
  const engine::domain::Step& chosen = document.steps[step];
  copy.cursor = step;
  copy.draft = chosen.shape;
  copy.draft_intent = chosen.intent;
  copy.draft_performance = chosen.performance;
  return copy;
}

} // namespace playback

// Scrolls the fret window when the shape's lowest or highest fret lies outside it. A shape without
// fretted strings counts as fret 1, which brings the window back to the start. With 5 frets
// showing from fret 1, a shape on frets 7 to 10 moves the start to 6, so 6 to 10 are visible.
void App::keep_shape_in_view(const fret::Frets& frets) {
  int hi = 0;
  int lo = 0;
  bool any = false;
  for (const fret::StringFret& f : frets) {
    if (!f.is_fret()) continue;
    const int n = f.fret();
    hi = any ? std::max(hi, n) : n;
    lo = any ? std::min(lo, n) : n;
    any = true;
  }
  if (!any) hi = lo = 1;
  const int first = view.stage_first_fret;
  const int visible = view.stage_fret_count;
  const int end = static_cast<std::uint8_t>(first + visible);
  // A shape that already fits leaves the window alone, so the neck does not jump while nearby
  // shapes are edited.
  if (lo >= first && hi < end) return;
  if (lo < 2) {
    view.stage_first_fret = 1;
    return;
  }
  // Limits the start so the window does not run past fret 24, less the capo. Without a capo and
  // with 5 frets showing, room is 20: a shape starting at fret 22 would ask for 21 but gets 20,
  // showing 20 to 24.
  const int room = std::max(0, 25 - static_cast<int>(model.document().capo) - visible);
  view.stage_first_fret = static_cast<std::uint8_t>(std::min(lo - 1, std::max(1, room)));
}

// Picks the document each scope plays and leaves a refusal from the audio side in notice. The step
// argument matters for SingleStep alone, and view.looping for WholeProgression alone; the
// arrangement scopes bring their own looping flag.
void App::play(PlaybackScope scope, std::uint64_t step, PlayStyle style) {
  const engine::domain::Document& document = model.document();
  std::optional<std::string> refused;
  switch (scope) {
  case PlaybackScope::WholeProgression:
    refused = audio->audition(document, true, style, view.looping);
    break;
  case PlaybackScope::CurrentChord:
    refused = audio->audition(document, false, style, false);
    break;
  case PlaybackScope::SingleStep: {
    // The range check is made on the 64-bit value before it is narrowed, so a huge step cannot
    // wrap into a valid index. The beats lookup further down relies on this check too.
    auto one = step < document.steps.size() ? playback::step_document(document, static_cast<std::size_t>(step))
                                            : std::unexpected(std::string(playback::kStepGone));
    if (!one) {
      notice = translate(one.error());
      return;
    }
    ExportOptions options;
    options.sound = view.sound;
    options.tail_ms = 500;
    options.scope = ExportScope::Current;
    options.style = style;
    options.format = ExportFormat::Midi;
    options.repeats = 1;
    options.beats = document.steps[static_cast<std::size_t>(step)].beats;
    refused = audio->preview(*one, options);
    break;
  }
  case PlaybackScope::SelectedHarmony:
    play_harmony_preview(nullptr, style);
    return;
  case PlaybackScope::CurrentArrangement:
  case PlaybackScope::ProposedArrangement: {
    auto side = comparison_document(scope == PlaybackScope::ProposedArrangement);
    if (!side) {
      notice = std::move(side.error());
      return;
    }
    refused = audio->audition(side->document, true, style, side->looping);
    break;
  }
  }
  if (refused) notice = std::move(*refused);
}

// Plays the stored harmony candidate while its target still matches the document. A null candidate
// means whichever one is stored; a given one must equal it, so a view drawn before the selection
// changed gets a refusal instead of a different sound.
void App::play_harmony_preview(const engine::domain::Document* candidate, PlayStyle style) {
  const bool current = view.harmony_target && view.harmony_candidate &&
                       view.harmony_target->matches_cells(model.document(), document_token) &&
                       (candidate == nullptr || *candidate == *view.harmony_candidate);
  if (!current) {
    notice = translate(kNoHarmonyCandidate);
    return;
  }
  if (auto refused = audio->audition(*view.harmony_candidate, false, style, false)) notice = std::move(*refused);
}

void App::play_harmony_candidate(const engine::domain::Document& candidate) {
  // The style is stored as a plain number, so it is capped before the cast: 7 would become 2.
  play_harmony_preview(&candidate, static_cast<PlayStyle>(std::min<std::uint8_t>(view.transport_style, 2)));
}

// Hands out one side of the arrangement comparison while its before side still equals the model's
// document. An edit made since the search therefore refuses both sides. The unproposed side also
// needs arrangement->current.
std::expected<App::ComparisonPlay, std::string> App::comparison_document(bool proposed) const {
  if (!arrangement || !(arrangement->before == model.document()) || (!proposed && !arrangement->current)) {
    return std::unexpected(translate(kNoComparison));
  }
  return ComparisonPlay{proposed ? arrangement->after : arrangement->before, arrangement_looping};
}

// Applies one string edit to the model and then drops the results that were computed for the old
// document. When both actions are given, return_action wins; when neither is, nothing happens.
void App::apply_string_action(const AuthoringTarget& target, std::size_t string,
                              std::optional<engine::domain::StringAction> action,
                              std::optional<engine::domain::StringAction> return_action) {
  if (view.settings_open) return;
  if (ui_context == nullptr) base::invariant_failure("string actions are applied inside the window's frame");
  // Kept as a copy because the edits below change the model, and the comparison afterwards needs
  // the old state.
  const engine::domain::Document before = model.document();
  if (!target.matches_cells(before, document_token)) {
    notice = std::string(i18n::tr_ui(ui_context, kStringTargetChanged));
    return;
  }
  std::expected<void, engine::domain::PieceError> done;
  if (return_action) {
    done = model.set_return_action(string, *return_action == engine::domain::StringAction::Tie);
  } else if (action) {
    done = model.set_string_action(string, *action);
  } else {
    return;
  }
  if (!done) {
    notice = i18n::explain_performance_issue(ui_context, done.error());
    return;
  }
  // An edit that changes nothing leaves playback, recommendations and the arrangement running.
  if (model.document() == before) return;
  audio->stop_playback();
  hand_notice.reset();
  cancel_recommendations();
  // An arrangement search still under way was asked about the old document, so it is requested
  // again; a finished one is just dropped.
  const bool arranging = arrangement_running;
  arrangement.reset();
  if (arranging) request_search();
}

// The counterpart of apply_preferences: a setting added to one belongs in the other too, or it
// would be saved without being restored, or the reverse.
engine::AppPreferences App::current_preferences() const {
  engine::AppPreferences p;
  p.schema = 1;
  p.language = view.language;
  p.dark = view.dark;
  p.auto_audition = view.auto_audition;
  p.looping = view.looping;
  p.search = view.search_options;
  p.audition.output = view.output;
  p.audition.sound = view.sound;
  return p;
}

void App::apply_preferences(const engine::AppPreferences& p) {
  // Compared before the view is overwritten; afterwards the two would be equal and no new search
  // would start.
  const bool search_changed = !(p.search == view.search_options);
  view.language = p.language;
  view.dark = p.dark;
  view.auto_audition = p.auto_audition;
  view.looping = p.looping;
  view.search_options = p.search;
  view.output = p.audition.output;
  // A sample rate of 0 means none fixed.
  if (view.output.sample_rate == 0u) view.output.sample_rate.reset();
  view.sound = p.audition.sound;
  if (auto refused = audio->apply_settings(view.output, view.sound)) preferences.message = std::move(*refused);
  if (search_changed) request_search();
}

// Puts the defaults into effect first and then asks the service to store them. Success also lifts
// writes_held, so persist_preferences can write again.
void App::reset_preferences() {
  const engine::AppPreferences defaults{};
  apply_preferences(defaults);
  if (!preferences.service) return;
  if (auto done = preferences.service->replace(defaults, true); done) {
    preferences.writes_held = false;
    preferences.message.reset();
  } else {
    preferences.message = std::move(done.error());
  }
}

// Called every applied frame, so it returns early while nothing differs from preferences.applied.
// Before loading has finished it must not run, or the start-up defaults would replace the stored
// preferences.
void App::persist_preferences() {
  if (!preferences.loaded || closing) return;
  const engine::AppPreferences now = current_preferences();
  if (now == preferences.applied) return;
  if (auto refused = audio->apply_settings(now.audition.output, now.audition.sound)) {
    preferences.message = std::move(*refused);
    // applied stays unchanged here, so the same settings are tried again on the next call.
    return;
  }
  if (preferences.service && !preferences.writes_held) {
    if (auto done = preferences.service->replace(now, false); !done) preferences.message = std::move(done.error());
  }
  preferences.applied = now;
}

// Stops playback and searches and marks the app as closing; the workers themselves are wound up
// later by run_close_sequence. Setting closing also turns persist_preferences off, which is why
// begin_close calls that first.
void App::close_now() {
  cancel_recommendations();
  note_recovery();
  audio->stop_playback();
  if (search) search->cancel();
  search_running = false;
  arrangement_running = false;
  arrangement.reset();
  closing = true;
}

} // namespace app
