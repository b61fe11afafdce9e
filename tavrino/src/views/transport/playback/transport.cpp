#include "app/views/transport/playback.hpp"

#include <algorithm>

#include <imgui.h>
#include <imgui_internal.h>

#include "app/i18n/labels.hpp"
#include "app/i18n/tr.hpp"
#include "app/views/controls.hpp"
#include "app/views/hover.hpp"
#include "kit/components/button.hpp"
#include "kit/layer.hpp"
#include "kit/theme.hpp"

namespace app::playback {
namespace {

std::size_t step_count(const TransportInput& input) { return input.document->steps.size(); }

constexpr std::string_view kLoopWholeOnly = "Loop repeats the whole progression. Choose Whole progression to loop.";

// A scope as the view state stores it; the current chord for an unknown kind.
TransportScope scope_from(std::uint64_t kind, std::uint64_t step) {
  // The stored number is checked before the cast. This relies on ProposedArrangement having the
  // highest value, so a kind added after it has to be named here instead.
  if (kind > static_cast<std::uint64_t>(PlaybackScope::ProposedArrangement)) return {};
  return {static_cast<PlaybackScope>(kind), static_cast<std::size_t>(step)};
}

} // namespace

TransportScope scope_of(const ViewState& view) { return scope_from(view.transport_scope, view.transport_step); }

void set_scope(ViewState& view, const TransportScope& scope) {
  view.transport_scope = static_cast<std::uint64_t>(scope.kind);
  view.transport_step = scope.step;
}

// Asks whether the scope can sound right now, which is stricter than asking whether its target
// exists. A current chord without frets is not playable, yet it stays selectable.
bool playable(const TransportScope& scope, const TransportInput& input) {
  const auto& doc = *input.document;
  switch (scope.kind) {
  case PlaybackScope::WholeProgression: return !doc.steps.empty();
  case PlaybackScope::CurrentChord: return doc.draft.frets.has_value();
  // The bounds test comes first, since the stored step can lie past the end once the progression
  // has become shorter.
  case PlaybackScope::SingleStep: return scope.step < doc.steps.size() && doc.steps[scope.step].shape.frets.has_value();
  case PlaybackScope::SelectedHarmony: return input.candidate != nullptr;
  case PlaybackScope::CurrentArrangement: return input.arrangement_result && input.arrangement_current;
  case PlaybackScope::ProposedArrangement: return input.arrangement_result;
  }
  return false;
}

namespace {

// Tells whether the target of a scope has vanished. With three steps, step index 3 is gone, while
// index 2 stays even if its shape has no frets. An arrangement result without a current
// arrangement also keeps CurrentArrangement selected, though playable() refuses it.
bool transport_scope_gone(const TransportScope& s, const TransportInput& input) {
  switch (s.kind) {
  case PlaybackScope::SelectedHarmony: return input.candidate == nullptr;
  case PlaybackScope::CurrentArrangement:
  case PlaybackScope::ProposedArrangement: return !input.arrangement_result;
  case PlaybackScope::SingleStep: return s.step >= step_count(input);
  case PlaybackScope::WholeProgression:
  case PlaybackScope::CurrentChord: break;
  }
  return false;
}

} // namespace

// Records a pick by the user: the active and the chosen pair become equal. Automatic changes go
// through set_scope() instead.
void choose_scope(ViewState& view, const TransportScope& scope) {
  set_scope(view, scope);
  view.transport_chosen_scope = view.transport_scope;
  view.transport_chosen_step = view.transport_step;
}

// Keeps the active scope on something that exists. If the user chose step index 2 and the
// progression shrinks to two steps, the current chord takes over; once a third step is back, index
// 2 becomes active again, because the chosen pair was not touched.
void reset_unplayable_scope(ViewState& view, const TransportInput& input) {
  const TransportScope s = scope_of(view);
  const TransportScope chosen = scope_from(view.transport_chosen_scope, view.transport_chosen_step);
  const bool chosen_available = !transport_scope_gone(chosen, input);
  if (transport_scope_gone(s, input)) {
    set_scope(view, chosen_available ? chosen : TransportScope{PlaybackScope::CurrentChord, 0});
  } else if (s.kind == PlaybackScope::CurrentChord && chosen.kind != PlaybackScope::CurrentChord && chosen_available) {
    // The current chord stood in for the user's choice, which can play again.
    set_scope(view, chosen);
  }
}

std::string scope_label(ImGuiContext* ctx, const TransportScope& scope, const TransportInput& input) {
  switch (scope.kind) {
  case PlaybackScope::WholeProgression: return std::string(i18n::tr_ui(ctx, "Whole progression"));
  case PlaybackScope::CurrentChord: return std::string(i18n::tr_ui(ctx, "Current chord"));
  case PlaybackScope::SingleStep: {
    // A stale index gets the label of the current chord, which avoids reading past the end of the
    // steps.
    if (scope.step >= step_count(input)) return std::string(i18n::tr_ui(ctx, "Current chord"));
    const auto& doc = *input.document;
    return i18n::tr_format(ctx, "Step {step} · {chord}",
                           {{"step", std::to_string(scope.step + 1)},
                            {"chord", i18n::shape_label(ctx, doc, doc.steps[scope.step].shape)}});
  }
  case PlaybackScope::SelectedHarmony:
    if (!input.candidate) return std::string(i18n::tr_ui(ctx, "Selected harmony"));
    return i18n::tr_format(ctx, "Candidate {chord}",
                           {{"chord", i18n::shape_label(ctx, *input.candidate, input.candidate->draft)}});
  case PlaybackScope::CurrentArrangement: return std::string(i18n::tr_ui(ctx, "Current arrangement"));
  case PlaybackScope::ProposedArrangement: return std::string(i18n::tr_ui(ctx, "Proposed arrangement"));
  }
  return {};
}

intent::Play play_intent(const ViewState& view) {
  const TransportScope scope = scope_of(view);
  // The stored style is capped before the cast, so a value of 7 becomes 2.
  return intent::Play{scope.kind, scope.step,
                      static_cast<PlayStyle>(std::min<std::uint8_t>(view.transport_style, 2))};
}

PlayButton play_button(ImGuiContext* ctx, const ViewState& view, const TransportInput& input) {
  PlayButton b;
  b.stop = input.playing;
  // Stop takes precedence over all else: while something plays, the button stays enabled even if
  // the scope is unplayable or a reason for being unavailable is set.
  if (input.playing) {
    b.enabled = true;
    b.push = intent::StopPlayback{};
    return b;
  }
  // The intent is filled in even if the button ends up disabled. show() looks only at the click,
  // so it relies on views::gated_button to respect the enabled flag.
  b.push = play_intent(view);
  if (!input.unavailable.empty()) {
    // The reason is shown as hover text, and enabled keeps its default from PlayButton.
    b.hover = std::string(i18n::tr_ui(ctx, input.unavailable));
    return b;
  }
  b.enabled = playable(scope_of(view), input);
  return b;
}

bool loop_enabled(const ViewState& view) { return scope_of(view).kind == PlaybackScope::WholeProgression; }

std::optional<intent::SetTempo> tempo_change(std::uint16_t stored, int copy) {
  // Clamping happens on the int, before the narrowing cast, so a negative entry becomes 30 and
  // does not wrap round. With 120 stored, an entry of 300 yields a change to 240 and an entry of
  // 120 yields none.
  const auto clamped = static_cast<std::uint16_t>(std::clamp(copy, 30, 240));
  if (clamped == stored) return std::nullopt;
  return intent::SetTempo{clamped};
}

void show(ImGuiContext* ctx, const TransportInput& input, ViewState& view, std::vector<Intent>& intents) {
  const auto& doc = *input.document;
  transport::style_selector(view);
  ImGui::SameLine();
  ImGui::SeparatorEx(ImGuiSeparatorFlags_Vertical);
  ImGui::SameLine();

  ImGui::SetNextItemWidth(150);
  // This is the scope at the start of the drawing and marks the selected entry. play_button()
  // reads the view again further down, so a new pick reaches the button in the same frame.
  const TransportScope now = scope_of(view);
  const std::string current = scope_label(ctx, now, input);
  if (ImGui::BeginCombo("##transport-target", current.c_str())) {
    const auto entry = [&](const std::string& label, TransportScope scope, bool enabled, std::string_view hover) {
      // The step matters only for a single step; for the other kinds it is ignored in the
      // comparison.
      const bool selected =
          scope.kind == now.kind && (scope.kind != PlaybackScope::SingleStep || scope.step == now.step);
      ImGui::PushID(static_cast<int>(static_cast<std::size_t>(scope.kind) * 1000 + scope.step));
      if (ImGui::Selectable(label.c_str(), selected, enabled ? 0 : ImGuiSelectableFlags_Disabled))
        choose_scope(view, scope);
      ImGui::PopID();
      // The hover text attaches to the item drawn last, so it has to follow the Selectable with no
      // other item between them.
      views::hover_last_item(hover);
    };
    entry(std::string(i18n::tr_ui(ctx, "Whole progression")), {PlaybackScope::WholeProgression, 0},
          !doc.steps.empty(), {});
    entry(std::string(i18n::tr_ui(ctx, "Current chord")), {PlaybackScope::CurrentChord, 0}, true,
          i18n::tr_ui(ctx, "Ring the current chord for four seconds."));
    // Steps without frets can be chosen as well; playable() then keeps the Play button disabled.
    for (std::size_t i = 0; i < doc.steps.size(); ++i) {
      const TransportScope s{PlaybackScope::SingleStep, i};
      entry(scope_label(ctx, s, input), s, true,
            i18n::tr_ui(ctx, "Play this step for its authored beats; incoming ties start fresh."));
    }
    entry(std::string(i18n::tr_ui(ctx, "Selected harmony")), {PlaybackScope::SelectedHarmony, 0},
          input.candidate != nullptr, {});
    // Both arrangement entries appear only with a result, and the current one is disabled if the
    // result has no current arrangement.
    if (input.arrangement_result) {
      entry(std::string(i18n::tr_ui(ctx, "Current arrangement")), {PlaybackScope::CurrentArrangement, 0},
            input.arrangement_current, {});
      entry(std::string(i18n::tr_ui(ctx, "Proposed arrangement")), {PlaybackScope::ProposedArrangement, 0}, true, {});
    }
    ImGui::EndCombo();
  }

  ImGui::SameLine();
  const PlayButton play = play_button(ctx, view, input);
  kit::Button button;
  button.label = i18n::tr_ui(ctx, play.stop ? "Stop" : "Play");
  button.leading_icon = play.stop ? kit::IconKind::Stop : kit::IconKind::Play;
  button.style = kit::ButtonStyle::Primary;
  const kit::Response r = views::gated_button(button, play.enabled);
  views::hover_text(r, play.hover);
  if (r.clicked) intents.push_back(play.push);

  ImGui::SameLine();
  // Looping only applies to the whole progression: elsewhere the box is
  // drawn muted and unticked (the preference itself is kept) and says why.
  const bool loop_on = loop_enabled(view);
  bool looping_shown = loop_on && view.looping;
  if (!loop_on) {
    const kit::Theme theme = kit::Theme::current(ctx);
    ImGui::PushStyleColor(ImGuiCol_Text, theme.text_muted.imu32());
    ImGui::PushStyleColor(ImGuiCol_FrameBg, theme.surface.imu32());
  }
  ImGui::BeginDisabled(!loop_on);
  // The checkbox edits a local copy. Writing it back only on a change with looping allowed keeps
  // the unticked display from overwriting the stored preference.
  if (ImGui::Checkbox(i18n::tr_ui(ctx, "Loop").data(), &looping_shown) && loop_on) view.looping = looping_shown;
  ImGui::EndDisabled();
  // loop_on is constant, so this pops exactly the two colours pushed above.
  if (!loop_on) ImGui::PopStyleColor(2);
  kit::report_last_item(kit::Role::Checkbox, i18n::tr_ui(ctx, "Loop"), loop_on, looping_shown);
  if (!loop_on) views::hover_last_item(i18n::tr_ui(ctx, kLoopWholeOnly));

  ImGui::SameLine();
  // The widget needs an int to edit, so it gets a copy; the document's tempo changes only through
  // the SetTempo intent.
  int tempo = doc.bpm;
  // The number's placeholder stays out of the translated text. The suffix still becomes part of a
  // printf format, so a percent sign in a translation would have to be doubled.
  const std::string format = std::string("%d") + std::string(i18n::tr_ui(ctx, " BPM"));
  ImGui::SetNextItemWidth(90);
  views::drag_int("##tempo", tempo, 30, 240, format);
  if (auto change = tempo_change(doc.bpm, tempo)) intents.emplace_back(*change);
}

} // namespace app::playback
