// Drawing of the Harmony in context dialog over the decisions of harmony.cpp.
#include <imgui.h>

#include "app/i18n/labels.hpp"
#include "app/i18n/tr.hpp"
#include "app/views/chord_diagram.hpp"
#include "app/views/panels/recommendations/harmony.hpp"
#include "app/views/controls.hpp"
#include "kit/components/button.hpp"
#include "kit/layer.hpp"
#include "base/num.hpp"
#include "kit/theme.hpp"

namespace app::views::harmony_view {

namespace {

bool button(std::string_view label, std::string_view id, bool enabled, bool selected = false,
            kit::ButtonStyle style = kit::ButtonStyle::Secondary, float min_width = 0.0f) {
  // Passing begin and end lets ImGui hash a string_view that has no terminating zero. The pushed
  // id also keeps buttons apart when their translated labels happen to match.
  ImGui::PushID(id.data(), id.data() + id.size());
  kit::Button b;
  b.label = label;
  b.selected = selected;
  b.style = style;
  b.min_width = min_width;
  const bool clicked = gated_button(b, enabled).clicked;
  ImGui::PopID();
  return clicked;
}

// Draws one option of a radio-like row and writes its value straight into the field on a click.
// The untranslated label doubles as the id, so it must be unique within the row and doesn't change
// with the language.
void choice(ImGuiContext* ctx, std::string_view label, std::uint8_t value, std::uint8_t& field, bool enabled = true) {
  if (button(i18n::tr_ui(ctx, label), label, enabled, field == value)) field = value;
  // Leaves the cursor on the same line for the next option, so the caller must end the row itself.
  ImGui::SameLine();
}

void combo(const char* id, float width, std::string_view shown, std::uint8_t& field,
           std::span<const std::pair<std::uint8_t, std::string>> items) {
  ImGui::SetNextItemWidth(width);
  // ImGui needs a zero-terminated string, which a string_view doesn't promise.
  const std::string preview(shown);
  if (ImGui::BeginCombo(id, preview.c_str())) {
    for (const auto& [value, label] : items)
      if (ImGui::Selectable(label.c_str(), field == value)) field = value;
    ImGui::EndCombo();
  }
}

// Draws the warnings, the cards, the notes and the explanation, in that order. A click changes the
// selection at once, so cards and notes further down already use the new one in this frame, while
// those above catch up in the next.
void target_list(ImGuiContext* ctx, const engine::RecommendationPage& page, ViewState& view, bool current,
                 const kit::Theme& theme) {
  for (const std::string& w : list_warnings(ctx, page, view.harmony_selection)) wrapped_text(theme.warning, w);
  for (std::size_t i = 0; i < page.entries.size(); ++i) {
    const engine::RecommendationEntry& entry = page.entries[i];
    // Each card's button uses the same id, "target", so the index is what separates them.
    ImGui::PushID(static_cast<int>(i));
    const Card c = card(ctx, entry, i, view.harmony_selection);
    // Cards stay clickable on an outdated page; click_card uses the current flag to decide whether
    // a preview may be made.
    if (button(c.button_label, "target", true, c.selected, kit::ButtonStyle::Secondary, 155.0f))
      click_card(view, page, i, current);
    ImGui::SameLine();
    wrapped_text(relation_colour(entry.relation, theme.dark), c.relation);
    if (c.outside_key) wrapped_text(theme.accent, *c.outside_key);
    if (c.realized)
      wrapped_text(c.summary);
    else
      wrapped_text(theme.text_muted, c.summary);
    if (c.shared_tones) wrapped_text(*c.shared_tones);
    ImGui::Separator();
    ImGui::PopID();
  }
  for (const std::string& note : notes_after_list(ctx, page, view.harmony_selection)) wrapped_text(theme.warning, note);
  // Keyed by the English title whatever the language.
  const std::string title = std::string(i18n::tr_ui(ctx, "How to read these choices")) + "###How to read these choices";
  // The explanation is built only while the section is open.
  if (ImGui::CollapsingHeader(title.c_str())) {
    const Explanation e = explanation(ctx, page, view.harmony_selection);
    if (e.hand) wrapped_text(diagram::hand_summary(ctx, e.hand));
    for (const std::string& line : e.lines) wrapped_text(line);
  }
}

// A turning three-quarter ring one line high.
void spinner() {
  const float size = ImGui::GetTextLineHeight();
  const ImVec2 at = ImGui::GetCursorScreenPos();
  // Draw-list calls don't advance the layout, so an invisible item reserves the ring's square.
  ImGui::Dummy(ImVec2(size, size));
  const ImVec2 centre(at.x + size * 0.5f, at.y + size * 0.5f);
  // The angle comes from the clock at 6 radians a second, a little over one second per turn, so
  // the speed doesn't depend on the frame rate.
  const float start = static_cast<float>(ImGui::GetTime()) * 6.0f;
  ImDrawList* dl = ImGui::GetWindowDrawList();
  dl->PathArcTo(centre, size * 0.4f, start, start + 4.7f, 16);
  dl->PathStroke(ImGui::GetColorU32(ImGuiCol_Text), 0, 2.0f);
  // Asks for another frame after a thirtieth of a second, so the ring keeps turning even when no
  // input arrives.
  kit::request_repaint_after(1.0 / 30.0, ImGui::GetCurrentContext());
}

// "Rest", the translated "Notes" without a chord symbol, else the symbol.
std::string shape_heading(ImGuiContext* ctx, const engine::domain::Shape& shape) {
  const std::string_view label = shape.label();
  // Compared with the English word, so the check has to run on the untranslated label.
  if (label == "Rest") return std::string(i18n::tr_ui(ctx, "Rest"));
  if (!shape.chord) return i18n::shape_name(ctx, std::nullopt);
  return std::string(label);
}

} // namespace

// Runs one frame of the dialog. The controls edit the query in place, the reset check then
// compares it with its earlier copy, and only after that is the page judged current and drawn.
// Changes to the document are queued as intents for the caller, while query, selection and preview
// are written to the view directly.
void show(ImGuiContext* ctx, const ShowInputs& in, ViewState& view, std::vector<Intent>& intents) {
  if (!view.harmony_open || in.current == nullptr) return;
  // The flag describes a single frame: it is cleared here and raised again by a query change, a
  // page change or a card click.
  view.harmony_selection_changed = false;
  const ImGuiIO& io = ImGui::GetIO();
  // The dialog area is stored as two corners and converted to origin and size: (10, 20, 810, 620)
  // becomes x 10, y 20, width 800, height 600. Without one, the whole display is used.
  const ImVec4 area = view.dialog_area ? ImVec4((*view.dialog_area)[0], (*view.dialog_area)[1],
                                                (*view.dialog_area)[2] - (*view.dialog_area)[0],
                                                (*view.dialog_area)[3] - (*view.dialog_area)[1])
                                         : ImVec4(0, 0, io.DisplaySize.x, io.DisplaySize.y);
  // Leaves a margin of 16 but never goes below 300: an area 1000 wide allows 984, and one 200 wide
  // still allows 300.
  const float max_width = base::fmax(area.z - 16.0f, 300.0f);
  ImGui::SetNextWindowPos(ImVec2(area.x, area.y), ImGuiCond_FirstUseEver);
  ImGui::SetNextWindowSize(ImVec2(base::fmin(850.0f, max_width), area.w), ImGuiCond_FirstUseEver);
  ImGui::SetNextWindowSizeConstraints(ImVec2(0, 0), ImVec2(max_width, area.w));
  // ImGui takes the window's identity from the part after "###", so changing the language doesn't
  // lose its position and size.
  const std::string title = std::string(i18n::tr_ui(ctx, "Harmony in context")) + "###contextual-harmony";
  bool open = view.harmony_open;
  if (ImGui::Begin(title.c_str(), &open)) {
    // Kept inside the area.
    const ImVec2 pos = ImGui::GetWindowPos(), size = ImGui::GetWindowSize();
    // The inner maximum stops the upper bound from falling below the lower one when the window is
    // larger than the area. With an area at 0 of width 400 and a window of 500, the bound would be
    // -100 and becomes 0, which pins the window to the area's left edge.
    const ImVec2 clamped(base::fclamp(pos.x, area.x, base::fmax(area.x, area.x + area.z - size.x)),
                         base::fclamp(pos.y, area.y, base::fmax(area.y, area.y + area.w - size.y)));
    if (clamped.x != pos.x || clamped.y != pos.y) ImGui::SetWindowPos(clamped);
    const kit::Theme theme = kit::Theme::current(ctx);
    // Must be copied before the first control, because choice and combo write into the live query.
    const HarmonyQuery before = view.harmony_query;

    wrapped_text(header_label(ctx, *in.current));
    if (ImGui::IsItemHovered())
      ImGui::SetTooltip("%s", std::string(i18n::tr_ui(ctx, "Your held strings, melody, bass and omissions carry into "
                                                           "each candidate. Compare before using a new harmony."))
                                  .c_str());
    choice(ctx, "Continue progression", 0, view.harmony_query.target_mode);
    // Replacing needs a step under the cursor, so the option is disabled without one.
    choice(ctx, "Replace selected", 1, view.harmony_query.target_mode, in.current->cursor.has_value());
    choice(ctx, "Diatonic", 0, view.harmony_query.color_scope);
    choice(ctx, "Functional colors", 1, view.harmony_query.color_scope);
    choice(ctx, "All colors", 2, view.harmony_query.color_scope);
    // Ends the line that the last choice left open.
    ImGui::NewLine();

    // The value 12 stands for all roots and sits at index 0, so pitch class n is found at n + 1:
    // root 3 is shown from roots[4]. Values of 12 or more show the first entry.
    std::vector<std::pair<std::uint8_t, std::string>> roots{{12, std::string(i18n::tr_ui(ctx, "All roots"))}};
    for (std::uint8_t pc = 0; pc < 12; ++pc) roots.emplace_back(pc, std::string(harmony::PitchClass::from_semitones(pc).name()));
    const std::uint8_t root = view.harmony_query.root;
    combo("##recommendation-root", 110.0f, root < 12 ? roots[root + 1u].second : roots[0].second,
          view.harmony_query.root, roots);
    ImGui::SameLine();
    // Same layout as the roots, with 5 standing for all families.
    std::vector<std::pair<std::uint8_t, std::string>> families{{5, std::string(i18n::tr_ui(ctx, "All families"))}};
    for (std::uint8_t f = 0; f < 5; ++f) families.emplace_back(f, std::string(i18n::quality_category_label(ctx, f)));
    const std::uint8_t family = view.harmony_query.family;
    combo("##recommendation-family", 150.0f, family < 5 ? families[family + 1u].second : families[0].second,
          view.harmony_query.family, families);
    ImGui::SameLine();
    if (button(i18n::tr_ui(ctx, "Edit voicing intent"), "edit-voicing-intent", true, false, kit::ButtonStyle::Ghost))
      intents.emplace_back(intent::OpenVoicingIntentEditor{});

    // Has to follow the last control and come before page_is_current, so a changed filter makes
    // the page outdated in this same frame.
    reset_on_query_change(view, before);
    if (in.message != nullptr) wrapped_text(theme.warning, *in.message);
    if (in.pending) {
      spinner();
      ImGui::SameLine();
      wrapped_text(i18n::tr_ui(ctx, "Checking this page's fingerings and connections…"));
    }

    if (in.page != nullptr) {
      const engine::RecommendationPage& page = *in.page;
      const bool current = page_is_current(page, *in.current, view.harmony_query, in.pending);
      const Paging p = paging(ctx, page);
      // A page change is only noted here and applied after the list is drawn, so the whole frame
      // works with one page and selection.
      std::optional<std::uint64_t> requested;
      wrapped_text(p.label);
      ImGui::SameLine();
      // Previous is enabled only above page 0, where subtracting one can't wrap the unsigned
      // number.
      if (button(i18n::tr_ui(ctx, "Previous page"), "previous-page", p.previous_enabled)) requested = page.query.page - 1;
      ImGui::SameLine();
      if (button(i18n::tr_ui(ctx, "Next page"), "next-page", p.next_enabled)) requested = page.query.page + 1;
      const std::string context = context_line(ctx, page);
      // panel_entry has already checked the realization and its frets, which is what permits the
      // dereferences below.
      if (const engine::RecommendationEntry* entry = panel_entry(page, view.harmony_selection)) {
        const engine::TargetRealization& r = *entry->realization;
        diagram::chord_diagram("harmony-selected-shape", std::nullopt, *r.shape.frets, true);
        ImGui::SameLine();
        ImGui::BeginGroup();
        wrapped_text(entry->degree + " · " + shape_heading(ctx, r.shape));
        if (!r.sounding_outside_key.empty())
          wrapped_text(theme.warning, i18n::tr_format(ctx, "Actual notes outside key: {notes}",
                                                  {kit::catalog_format::Argument(
                                                      "notes", pitch_class_list(r.sounding_outside_key))}));
        wrapped_text(sounding_pitches_line(page.document, *r.shape.frets));
        wrapped_text(theme.accent, context);
        const ActionRow row = action_row(ctx, page, *entry, current);
        if (button(row.primary_label, "harmony-apply", row.primary_enabled, false, kit::ButtonStyle::Primary))
          intents.emplace_back(row.primary);
        ImGui::SameLine();
        if (button(i18n::tr_ui(ctx, "Use as new chord"), "use-as-new-chord", row.new_chord_enabled))
          intents.emplace_back(row.new_chord);
        // The flag lets the tooltip appear while the button is disabled. It refers to the last
        // item drawn, so nothing may come between the two.
        if (ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled))
          ImGui::SetTooltip("%s", std::string(i18n::tr_ui(ctx, "A new harmony sketch starts with Repluck on every "
                                                               "string. The original progression keeps all ties and "
                                                               "chokes."))
                                      .c_str());
        ImGui::EndGroup();
      } else {
        wrapped_text(theme.accent, context);
      }
      // The list takes the height that is left, but at least 24. ImGui reads a zero or negative
      // child height as relative to the remaining space, which the minimum rules out.
      const float height = base::fmax(ImGui::GetContentRegionAvail().y, 24.0f);
      if (ImGui::BeginChild("contextual-target-list", ImVec2(0, height))) target_list(ctx, page, view, current, theme);
      // ImGui requires EndChild whatever BeginChild returned. The same holds for End below when
      // the window is collapsed.
      ImGui::EndChild();
      if (requested) take_page(view, *requested);
    }
  }
  ImGui::End();
  // Begin clears the local flag when the close button is pressed, and this stores that for the
  // next frame.
  view.harmony_open = open;
}

} // namespace app::views::harmony_view
