// The unsaved-changes prompt, the recovery dialog and its two confirmations.
#include <algorithm>
#include <string>

#include "app/i18n/tr.hpp"
#include "app/views/shell.hpp"
#include "app/views/controls.hpp"
#include "kit/components/button.hpp"
#include "kit/components/notice.hpp"
#include "kit/dialogs/modal.hpp"
#include "kit/layer.hpp"

namespace app {
namespace {

// Callers act on the result alone and do not test enabled again, so the gating rests on
// gated_button.
bool button(std::string_view label, kit::ButtonStyle style, bool enabled) {
  kit::Button b;
  b.label = label;
  b.style = style;
  return views::gated_button(b, enabled).clicked;
}

// Turns off the close button, the scrim click and Escape, so such a modal is answered through its
// own buttons. Callers that want an easier way out switch single options back on afterwards.
kit::ModalOptions fixed_modal(std::string_view id, std::string_view title, float width) {
  kit::ModalOptions o;
  o.id = kit::id_of(id);
  o.title = title;
  o.width = width;
  o.closable = false;
  o.dismiss_on_scrim = false;
  o.dismiss_on_escape = false;
  return o;
}

} // namespace

namespace unsaved_prompt {

// Writes choice only on a click, so it keeps the caller's None otherwise. Cancel stays live during
// a file operation, while Discard and Save wait for it to end.
void body(ImGuiContext* ctx, const ViewModel& model, Choice& choice) {
  // An empty item that keeps the content 360 units wide when the translated text is shorter.
  ImGui::Dummy(ImVec2(360.0f, 0.0f));
  ImGui::TextWrapped("%s", std::string(i18n::tr_ui(ctx, "Your current project has unsaved changes.")).c_str());
  const bool free = !model.file_in_flight;
  if (button(i18n::tr_ui(ctx, "Cancel"), kit::ButtonStyle::Secondary, true)) choice = Choice::Cancel;
  ImGui::SameLine();
  if (button(i18n::tr_ui(ctx, "Discard"), kit::ButtonStyle::Danger, free)) choice = Choice::Discard;
  ImGui::SameLine();
  if (button(i18n::tr_ui(ctx, "Save"), kit::ButtonStyle::Primary, free)) choice = Choice::Save;
}

// Keeps no open flag: the prompt is drawn whenever this is called, so the caller decides how long
// it stays. At most one intent is pushed per call, after the modal has returned.
void show(ImGuiContext* ctx, const ViewModel& model, std::vector<Intent>& intents) {
  Choice choice = Choice::None;
  const std::string title(i18n::tr_ui(ctx, "Save your changes?"));
  kit::Modal::show(ctx, fixed_modal("unsaved-project", title, 360.0f), [&] { body(ctx, model, choice); });
  switch (choice) {
  case Choice::Cancel: intents.emplace_back(intent::CancelPendingDecision{}); break;
  case Choice::Discard: intents.emplace_back(intent::DiscardChanges{}); break;
  case Choice::Save: intents.emplace_back(intent::SaveProject{}); break;
  case Choice::None: break;
  }
}

} // namespace unsaved_prompt

namespace recovery_view {

// Both times are in milliseconds, and the age is rounded down to whole minutes, hours or days. An
// age of 5'400'000 is 5400 seconds, too long for the minutes branch, and 5400 / 3600 gives "1 h
// ago".
std::string age_text(ImGuiContext* ctx, std::optional<std::uint64_t> now, std::uint64_t saved) {
  // With no clock, or a save time later than now, no age is given; the unsigned subtraction below
  // would otherwise wrap to a huge number of days.
  if (!now || *now < saved) return std::string(i18n::tr_ui(ctx, "Unsaved snapshot"));
  const std::uint64_t age = *now - saved;
  if (age < 60'000) return std::string(i18n::tr_ui(ctx, "Unsaved snapshot · less than a minute ago"));
  const std::uint64_t seconds = age / 1000;
  std::string count;
  if (age < 3'600'000) {
    count = std::to_string(seconds / 60);
    return i18n::tr_format(ctx, "Unsaved snapshot · {count} min ago", {{"count", count}});
  }
  if (age < 86'400'000) {
    count = std::to_string(seconds / 3600);
    return i18n::tr_format(ctx, "Unsaved snapshot · {count} h ago", {{"count", count}});
  }
  count = std::to_string(age / 86'400'000);
  return i18n::tr_format(ctx, "Unsaved snapshot · {count} d ago", {{"count", count}});
}

std::string title_text(ImGuiContext* ctx, const engine::recovery::RecoveryCandidate& candidate) {
  // A path that is empty or ends in a separator has no file name and gets the untitled label too.
  if (candidate.source && candidate.source->has_filename()) {
    // Invalid characters come back replaced.
    const std::u8string name = candidate.source->filename().u8string();
    // u8string yields char8_t, which does not convert to std::string, so the bytes are copied one
    // by one.
    return std::string(name.begin(), name.end());
  }
  return std::string(i18n::tr_ui(ctx, "Untitled project"));
}

// Draws up to three independent pieces: the snapshot list, the confirmation of a dismissal and the
// shutdown error. More than one can show in the same frame, and without a block none does, even if
// recovery_open is set.
void show(ImGuiContext* ctx, const RecoveryBlock* block, ViewState& view, bool actions_allowed,
          std::vector<Intent>& intents) {
  if (block == nullptr) return;
  // Governs Restore and both Dismiss buttons. Cancel and the shutdown error's buttons ignore it,
  // so a busy recovery does not trap the user in a dialog.
  const bool allowed = actions_allowed && !block->status.busy;
  if (view.recovery_open) {
    // ImGui takes the window's identity from the part after ###, so a change of language alters
    // the visible title but keeps the window's position and size.
    const std::string title = std::string(i18n::tr_ui(ctx, "Recovery snapshots")) + "###tavrino-recovery";
    ImGui::SetNextWindowSize(ImVec2(440.0f, 0.0f), ImGuiCond_FirstUseEver);
    bool open = true;
    if (ImGui::Begin(title.c_str(), &open)) {
      ImGui::TextWrapped(
          "%s", std::string(i18n::tr_ui(ctx, "Restore unsaved work into a new project, then save it when you are ready."))
                    .c_str());
      // The list's height as last measured, at most 320 points.
      ImGuiStorage* storage = ImGui::GetStateStorage();
      const ImGuiID measured = ImGui::GetID("tavrino-recovery-list-height");
      const float height = std::min(320.0f, std::max(storage->GetFloat(measured, 120.0f), 24.0f));
      if (ImGui::BeginChild("tavrino-recovery-list", ImVec2(0.0f, height), false,
                            ImGuiWindowFlags_AlwaysUseWindowPadding)) {
        for (const auto& candidate : block->status.candidates) {
          // Gives each candidate its own ID scope, as the buttons carry the same labels in every
          // entry.
          ImGui::PushID(candidate.session_id.c_str());
          ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(6.0f, 6.0f));
          ImGui::BeginGroup();
          ImGui::TextUnformatted(title_text(ctx, candidate).c_str());
          ImGui::TextDisabled("%s", age_text(ctx, block->now_ms, candidate.saved_at_unix_ms).c_str());
          if (button(i18n::tr_ui(ctx, "Restore"), kit::ButtonStyle::Primary, allowed))
            intents.emplace_back(intent::RestoreRecoverySession{candidate.session_id});
          ImGui::SameLine();
          // Only remembers the candidate; the intent is sent once the confirmation below is
          // accepted.
          if (button(i18n::tr_ui(ctx, "Dismiss"), kit::ButtonStyle::Ghost, allowed)) view.pending_dismissal = candidate;
          ImGui::EndGroup();
          ImGui::PopStyleVar();
          ImGui::PopID();
        }
        if (block->status.candidates.empty())
          ImGui::TextUnformatted(std::string(i18n::tr_ui(ctx, "No available recovery snapshots.")).c_str());
        if (block->last_error) {
          ImGui::Separator();
          ImGui::TextWrapped("%s", i18n::tr_ui_message(ctx, *block->last_error).c_str());
        }
        if (!block->status.notices.empty()) {
          // The fixed part after ### keeps the header open or closed as it was when the language
          // changes.
          const std::string heading =
              std::string(i18n::tr_ui(ctx, "Files needing attention")) + "###Files needing attention";
          if (ImGui::CollapsingHeader(heading.c_str())) {
            for (const auto& message : block->status.notices)
              ImGui::TextWrapped("%s", i18n::tr_ui_message(ctx, message).c_str());
            ImGui::TextDisabled("%s", std::string(i18n::tr_ui(ctx, "Existing recovery files have been preserved.")).c_str());
          }
        }
        // The cursor stands below the last item and counts rows that are scrolled away, so with
        // the bottom padding this is the full content height. It is used in the next frame, so the
        // list follows its content one frame late.
        storage->SetFloat(measured, ImGui::GetCursorPosY() + ImGui::GetStyle().WindowPadding.y);
      }
      ImGui::EndChild();
    }
    // End and EndChild are due whatever their Begin returned, unlike the End calls of menus and
    // tables.
    ImGui::End();
    if (!open) view.recovery_open = false;
  }

  // Stands outside the recovery_open branch, so the question stays up even if the list is closed
  // meanwhile.
  if (view.pending_dismissal) {
    kit::ModalOptions o = fixed_modal("dismiss-recovery", i18n::tr_ui(ctx, "Dismiss this recovery snapshot?"), 360.0f);
    // Backing out is harmless here, so a click outside or Escape is allowed and counts as Cancel
    // below.
    o.dismiss_on_scrim = true;
    o.dismiss_on_escape = true;
    bool cancel = false;
    bool dismiss = false;
    const kit::ModalResult r = kit::Modal::show(ctx, o, [&] {
      ImGui::Dummy(ImVec2(360.0f, 0.0f));
      ImGui::TextWrapped("%s",
                         std::string(i18n::tr_ui(ctx, "It will leave the recovery list. Its file will stay on disk.")).c_str());
      cancel = button(i18n::tr_ui(ctx, "Cancel"), kit::ButtonStyle::Secondary, true);
      ImGui::SameLine();
      dismiss = button(i18n::tr_ui(ctx, "Dismiss"), kit::ButtonStyle::Danger, allowed);
    });
    if (cancel || r.dismissed) view.pending_dismissal.reset();
    else if (dismiss) intents.emplace_back(intent::DismissRecoverySession{view.pending_dismissal->session_id});
  }

  // Drawn for as long as the block carries the error, as nothing here clears it. With all
  // dismissal off, the user has to choose between staying open and closing despite the error; both
  // buttons stay enabled.
  if (block->shutdown_error) {
    kit::Modal::show(ctx, fixed_modal("recovery-close-error", i18n::tr_ui(ctx, "Recovery could not finish"), 380.0f),
                     [&] {
                       ImGui::Dummy(ImVec2(380.0f, 0.0f));
                       ImGui::TextWrapped("%s", block->shutdown_error->c_str());
                       if (button(i18n::tr_ui(ctx, "Keep open"), kit::ButtonStyle::Secondary, true))
                         intents.emplace_back(intent::KeepOpenAfterRecoveryError{});
                       ImGui::SameLine();
                       if (button(i18n::tr_ui(ctx, "Close"), kit::ButtonStyle::Danger, true))
                         intents.emplace_back(intent::CloseDespiteRecoveryError{});
                     });
  }
}

} // namespace recovery_view

namespace open_failure_view {

// Shows while view.open_failure is set, and clears it on OK or Escape. A click on the scrim does
// not dismiss it, so the message is not lost by a stray click.
void show(ImGuiContext* ctx, ViewState& view) {
  if (!view.open_failure) return;
  kit::ModalOptions o = fixed_modal("project-open-failed", i18n::tr_ui(ctx, "The project could not be opened"), 420.0f);
  o.dismiss_on_escape = true;
  bool dismissed = false;
  // The reason is translated by itself first, then placed in the translated sentence.
  const std::string message =
      i18n::tr_format(ctx, "Tavrino could not read {path}: {reason}",
                      {{"path", view.open_failure->path},
                       {"reason", i18n::tr_ui_message(ctx, view.open_failure->reason)}});
  const kit::ModalResult r = kit::Modal::show(
      ctx, o,
      [&] {
        ImGui::Dummy(ImVec2(420.0f, 0.0f));
        // A long reason (a damaged file can quote a whole line of it) is cut,
        // and given whole in a field it can be copied from.
        const std::string shown = kit::Notice::shown_message(message);
        ImGui::TextWrapped("%s", shown.c_str());
        // A different length means the text was cut, so a short message gets no second field.
        if (shown.size() != message.size()) {
          // The widget takes a writable buffer even when read-only, so it gets a copy. The extra 1
          // in the size counts the terminating null that std::string keeps after its data.
          std::string whole = message;
          ImGui::InputTextMultiline("##open-failure-text", whole.data(), whole.size() + 1,
                                    ImVec2(-1.0f, ImGui::GetTextLineHeight() * 5.0f), ImGuiInputTextFlags_ReadOnly);
          kit::report_last_item(kit::Role::TextEditor, message);
        }
        ImGui::TextWrapped(
            "%s", std::string(i18n::tr_ui(ctx, "A new, untitled project is open instead; the file was not changed.")).c_str());
      },
      // In the footer, OK stays in view however long the text.
      [&] { dismissed = button(i18n::tr_ui(ctx, "OK"), kit::ButtonStyle::Primary, true); });
  if (dismissed || r.dismissed) view.open_failure.reset();
}

} // namespace open_failure_view

} // namespace app
