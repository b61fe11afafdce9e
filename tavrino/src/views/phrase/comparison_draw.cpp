// Drawing of the Compare fingerings dialog over the decisions of comparison.cpp.
#include <imgui.h>

#include "app/i18n/tr.hpp"
#include "app/views/chord_diagram.hpp"
#include "app/views/phrase/comparison.hpp"
#include "app/views/controls.hpp"
#include "base/num.hpp"
#include "kit/components/button.hpp"
#include "kit/theme.hpp"

namespace app::views::phrase_comparison {

namespace {

bool button(std::string_view label, std::string_view id, bool enabled, bool selected,
            kit::ButtonStyle style, const std::optional<std::string>& disabled_reason = std::nullopt) {
  // The two-pointer form hashes exactly the view's range, since a string_view need not end in a
  // null byte. Every path reaches the matching PopID.
  ImGui::PushID(id.data(), id.data() + id.size());
  kit::Button b;
  b.label = label;
  b.selected = selected;
  b.style = style;
  const bool clicked = gated_button(b, enabled).clicked;
  // ImGui reports disabled items as not hovered by default, so without this flag the reason would
  // never appear.
  if (!enabled && disabled_reason && ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled))
    ImGui::SetTooltip("%s", disabled_reason->c_str());
  ImGui::PopID();
  return clicked;
}

void step_rows(ImGuiContext* ctx, const ShowInputs& in) {
  const engine::search::PhraseArrangement& arr = *in.arrangement;
  for (std::size_t i = 0; i < common_steps(arr); ++i) {
    // Diagram and header ids repeat in every row; the step index in the id stack keeps their open
    // states apart.
    ImGui::PushID(static_cast<int>(i));
    const StepRow row = step_row(ctx, arr, i);
    wrapped_text(row.heading);
    ImGui::BeginGroup();
    wrapped_text(i18n::tr_ui(ctx, "Current fingering"));
    if (row.current_frets)
      diagram::chord_diagram("current-diagram", std::nullopt, *row.current_frets, false);
    else
      wrapped_text(i18n::tr_ui(ctx, "Current shape unresolved"));
    ImGui::EndGroup();
    ImGui::SameLine();
    ImGui::TextUnformatted("→");
    ImGui::SameLine();
    ImGui::BeginGroup();
    wrapped_text(i18n::tr_ui(ctx, "Suggested fingering"));
    // An unresolved proposal leaves just the caption, while an unresolved current shape gets a
    // message in place of its diagram.
    if (row.proposed_frets) diagram::chord_diagram("suggested-diagram", std::nullopt, *row.proposed_frets, true);
    ImGui::EndGroup();
    ImGui::SameLine();
    wrapped_text(row.verdict);
    if (row.hand_line)
      wrapped_text(diagram::hand_summary(ctx, row.current_hand) + " → " + diagram::hand_summary(ctx, row.proposed_hand));
    // ImGui takes the id from "###" onwards, so the header keeps its open state when the
    // translated text changes.
    const std::string details = std::string(i18n::tr_ui(ctx, "Movement details")) + "###movement-details";
    if (ImGui::CollapsingHeader(details.c_str())) {
      for (const std::string& line : row.details) wrapped_text(line);
      if (row.has_report) {
        const std::string pitches = std::string(i18n::tr_ui(ctx, "Pitch connections")) + "###Pitch connections";
        if (ImGui::CollapsingHeader(pitches.c_str()))
          for (const std::string& line : row.connections) wrapped_text(line);
      }
    }
    ImGui::Separator();
    ImGui::PopID();
  }
}

} // namespace

// Draws the dialog for one frame. Choices are appended to intents for the caller to carry out; the
// arrangement itself is never modified. A null arrangement draws nothing.
void show(ImGuiContext* ctx, const ShowInputs& in, std::vector<Intent>& intents) {
  if (in.arrangement == nullptr) return;
  const engine::search::PhraseArrangement& arr = *in.arrangement;
  const ImGuiIO& io = ImGui::GetIO();
  // The given area holds two corners and is turned into position and size: {10, 20, 810, 620}
  // becomes x 10, y 20, width 800, height 600.
  const ImVec4 area = in.area ? ImVec4((*in.area)[0], (*in.area)[1], (*in.area)[2] - (*in.area)[0],
                                      (*in.area)[3] - (*in.area)[1])
                               : ImVec4(0, 0, io.DisplaySize.x, io.DisplaySize.y);
  // Leaves a margin but keeps a usable minimum: an area 800 wide allows 784, while one 200 wide
  // still allows 300.
  const float max_width = base::fmax(area.z - 16.0f, 300.0f);
  const float max_height = base::fmax(area.w - 60.0f, 100.0f);
  // Position and size are applied on first use only, so the user's own placement survives later
  // frames.
  ImGui::SetNextWindowPos(ImVec2(area.x, area.y), ImGuiCond_FirstUseEver);
  ImGui::SetNextWindowSize(ImVec2(base::fmin(690.0f, max_width), 0.0f), ImGuiCond_FirstUseEver);
  ImGui::SetNextWindowSizeConstraints(ImVec2(0, 0), ImVec2(max_width, max_height));
  const std::string title = std::string(i18n::tr_ui(ctx, "Compare fingerings")) + "###phrase-comparison";
  bool open = true;
  if (ImGui::Begin(title.c_str(), &open, ImGuiWindowFlags_AlwaysAutoResize)) {
    const ImVec2 pos = ImGui::GetWindowPos(), size = ImGui::GetWindowSize();
    // Keeps the window inside the area: with x from 0, width 800 and a window 690 wide, x stays
    // within 0 to 110. The inner fmax stops the upper limit falling below the lower one when the
    // window is larger than the area, which then pins it to the top left.
    const ImVec2 clamped(base::fclamp(pos.x, area.x, base::fmax(area.x, area.x + area.z - size.x)),
                         base::fclamp(pos.y, area.y, base::fmax(area.y, area.y + area.w - size.y)));
    if (clamped.x != pos.x || clamped.y != pos.y) ImGui::SetWindowPos(clamped);
    const kit::Theme theme = kit::Theme::current(ctx);
    // An auto-resizing window takes its width from its content, so the text needs a wrap position
    // that does not depend on the window's own size.
    ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + base::fmin(690.0f, max_width) - 24.0f);
    wrapped_text(i18n::tr_ui(ctx, "Try another set of fingerings for the same chord progression. Listen to both versions, "
                          "then use the suggested fingerings if you prefer them."));
    wrapped_text(summary(ctx, arr));
    const HearButtons hear = hear_buttons(arr, in.scope, in.audio_unavailable);
    std::optional<std::string> reason;
    if (hear.reason) reason = std::string(i18n::tr_ui(ctx, *hear.reason));
    // The number in the intent picks the version to play: 0 is the current arrangement, 1 the
    // suggested one.
    if (button(i18n::tr_ui(ctx, "Hear current fingerings"), "hear-current", hear.current.enabled,
               hear.current.selected, kit::ButtonStyle::Secondary, reason))
      intents.emplace_back(intent::PlayArrangementComparison{0});
    ImGui::SameLine();
    if (button(i18n::tr_ui(ctx, "Hear suggested fingerings"), "hear-suggested", hear.proposed.enabled,
               hear.proposed.selected, kit::ButtonStyle::Secondary, reason))
      intents.emplace_back(intent::PlayArrangementComparison{1});
    wrapped_text(i18n::tr_ui(ctx, "Previewing leaves your progression unchanged. Use the playback bar below to stop or "
                          "change the playing style."));
    for (const std::string& w : warnings(ctx, arr)) wrapped_text(theme.warning, w);
    if (button(i18n::tr_ui(ctx, "Use suggested fingerings"), "use-suggested", true, false, kit::ButtonStyle::Primary))
      intents.emplace_back(intent::ApplyArrangement{});
    ImGui::SameLine();
    if (button(i18n::tr_ui(ctx, "Keep current"), "keep-current", true, false, kit::ButtonStyle::Secondary))
      intents.emplace_back(intent::CancelSearch{});
    ImGui::Separator();
    // As tall as its rows were last frame, at most 440 points.
    ImGuiStorage* storage = ImGui::GetStateStorage();
    // The storage and the key are both taken in the parent window, before BeginChild, so the same
    // entry is found again next frame.
    const ImGuiID rows_height = ImGui::GetID("phrase-details-height");
    // Starts at 440 until a height has been measured. Rows measured at 200 give a 200 point child
    // on the next frame; taller content stays at 440 and scrolls.
    const float height = base::fclamp(storage->GetFloat(rows_height, 440.0f), 24.0f, 440.0f);
    if (ImGui::BeginChild("phrase-details", ImVec2(base::fmin(690.0f, max_width) - 16.0f, height))) {
      step_rows(ctx, in);
      // Must be read before EndChild, while the cursor still belongs to the child. The bottom
      // padding is added because the cursor does not include it.
      const float content = ImGui::GetCursorPosY() + ImGui::GetStyle().WindowPadding.y;
      ImGui::EndChild();
      storage->SetFloat(rows_height, content);
    } else {
      // ImGui requires EndChild even when BeginChild returns false. No height is stored then,
      // since no rows were laid out.
      ImGui::EndChild();
    }
    const std::string how =
        std::string(i18n::tr_ui(ctx, "How this proposal is compared")) + "###How this proposal is compared";
    if (ImGui::CollapsingHeader(how.c_str()))
      for (const std::string& line : explanation(ctx, arr)) wrapped_text(line);
    ImGui::PopTextWrapPos();
  }
  ImGui::End();
  // Closing by the title bar sends the same intent as "Keep current".
  if (!open) intents.emplace_back(intent::CancelSearch{});
}

} // namespace app::views::phrase_comparison
