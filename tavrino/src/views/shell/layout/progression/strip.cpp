/*
 * Shows the progression as a row of step cards, with the actions above it and a caller-supplied
 * transport area below. Each frame show asks decide for a model of what is enabled, selected and
 * playing, draws that model, and appends an intent for each action taken. The document is only
 * read, so a click or a beats edit takes effect once the caller has handled the intent. The cards'
 * texts, including ties and chokes, are put together apart from the drawing.
 */
#include "app/views/progression/strip.hpp"

#include <algorithm>

#include <imgui.h>
#include <imgui_internal.h>

#include "app/i18n/labels.hpp"
#include "app/i18n/tr.hpp"
#include "app/views/hover.hpp"
#include "app/views/controls.hpp"
#include "kit/components/button.hpp"
#include "kit/components/icon_button.hpp"
#include "kit/icons.hpp"

namespace app::progression {
namespace {

using engine::domain::StringAction;

// Serves as the hint beside the buttons and as the hover text of the heading, so it can still be
// read once there are steps or the layout is compact.
constexpr std::string_view kHint =
    "Keep a shape you like. Add another chord, compare the transition, then play your progression.";
constexpr std::string_view kCardHover = "Tie continues this physical string from the previous step; Choke damps it "
                                        "at this step start. Editing an endpoint must preserve the connection or "
                                        "explicitly release it.";

// String numbers (6 − index) of the strings with this action, lowest string first.
std::string strings_with(const engine::domain::Performance& performance, StringAction action) {
  // Ties at indices 0 and 2 give "6,4"; no match gives an empty string, which card_text takes as a
  // reason to leave the part out.
  std::string out;
  for (std::size_t s = 0; s < performance.size(); ++s) {
    if (performance[s] != action) continue;
    if (!out.empty()) out += ',';
    out += std::to_string(6 - s);
  }
  return out;
}

// Dear ImGui takes unmultiplied colours; the kit's are premultiplied.
ImU32 u32(kit::Colour c) { return c.imu32(); }

// Returns true in the frame of the click and leaves the intent to the caller. The hover text is
// attached afterwards because it needs the response of the drawn button.
bool kit_button(std::string_view label, kit::ButtonStyle style, kit::IconKind icon, bool enabled,
                std::string_view hover = {}) {
  kit::Button b;
  b.label = label;
  b.style = style;
  b.leading_icon = icon;
  const kit::Response r = views::gated_button(b, enabled);
  views::hover_text(r, hover);
  return r.clicked;
}

// Exactly `points` of space below the last item, in place of the item gap.
void space(float points) { ImGui::SetCursorPosY(ImGui::GetCursorPosY() - ImGui::GetStyle().ItemSpacing.y + points); }

void spinner() {
  // Taken before Dummy, which reserves the 16 by 16 space in the layout and moves the cursor. The
  // painting itself adds no item, so without Dummy the next button would not be placed beside the
  // icon.
  const ImVec2 at = ImGui::GetCursorScreenPos();
  ImGui::Dummy(ImVec2(16.0f, 16.0f));
  kit::icons::paint(kit::IconKind::Spinner, ImGui::GetWindowDrawList(), ImRect(at, ImVec2(at.x + 16, at.y + 16)),
                    kit::Colour{200, 200, 200, 255});
}

} // namespace

// Two lines, or three when strings are tied or choked. The second step, with 4 beats, a kept
// shape, a tie on strings 6 and 4 and a choke on string 1, gives "2   " and the shape label, then
// "4 beats · kept", then "Tie S6,4 · Choke S1".
std::string card_text(ImGuiContext* ctx, const engine::domain::Document& document, std::size_t index) {
  // at() throws for an index past the last step; decide passes only indices below steps.size().
  const auto& step = document.steps.at(index);
  const std::string number = std::to_string(index + 1);
  const std::string shape = i18n::shape_label(ctx, document, step.shape);
  const std::string beats = std::to_string(step.beats);
  // This marker and the next carry their own leading separator, so an empty one leaves no stray
  // dot on the line.
  const std::string unresolved = step.shape.frets ? std::string() : std::string(i18n::tr_ui(ctx, " · choose shape"));
  const std::string kept = step.intent.keep_shape ? std::string(i18n::tr_ui(ctx, " · kept")) : std::string();
  std::string text = i18n::tr_format(ctx, "{index}   {shape}\n{beats} beats{unresolved}{kept}",
                                     {{"index", number},
                                      {"shape", shape},
                                      {"beats", beats},
                                      {"unresolved", unresolved},
                                      {"kept", kept}});
  const std::string tied = strings_with(step.performance, StringAction::Tie);
  const std::string choked = strings_with(step.performance, StringAction::Choke);
  if (!tied.empty() || !choked.empty()) {
    std::string summary;
    if (!tied.empty()) summary = i18n::tr_format(ctx, "Tie S{strings}", {{"strings", tied}});
    if (!choked.empty()) {
      // The separator is wanted only between the two parts; a choke alone starts the line.
      if (!summary.empty()) summary += " · ";
      summary += i18n::tr_format(ctx, "Choke S{strings}", {{"strings", choked}});
    }
    text += '\n';
    text += summary;
  }
  return text;
}

// Settles everything the strip shows without drawing anything.
StripModel decide(ImGuiContext* ctx, const StripInput& input, const StripColours& colours) {
  // The pointer is not checked, so the caller must set a document.
  const auto& doc = *input.document;
  StripModel m;
  // Adding needs a draft shape, no running search and room for one more: at exactly kMaxSteps the
  // button is already off.
  m.add_enabled = doc.draft.frets.has_value() && !input.search_running && doc.steps.size() < kMaxSteps;
  m.arrange_enabled = !doc.steps.empty() && !input.arrangement_running;
  m.arranging = input.arrangement_running;
  m.hint = doc.steps.empty() && !input.compact;
  // The cursor is checked against the number of steps before it is used as an index: cursor 3 with
  // three steps counts as no selection and hides the step actions.
  m.step_selected = doc.cursor.has_value() && *doc.cursor < doc.steps.size();
  if (m.step_selected) m.beats = doc.steps[*doc.cursor].beats;
  // The audio step is compared with the cards only if playback runs and follows the steps;
  // otherwise no card gets the playing border.
  const bool follows = input.audio.playing && input.audio.follows_steps;
  for (std::size_t i = 0; i < doc.steps.size(); ++i) {
    Card c;
    c.text = card_text(ctx, doc, i);
    // An empty cursor equals no index, so then no card is selected.
    c.selected = doc.cursor == i;
    c.fill = c.selected ? colours.selected_fill : colours.card_fill;
    c.text_colour = c.selected ? colours.selected_text : colours.card_text;
    // Playback changes only the border and selection only the fill and text colour, so one card
    // can show both states at once.
    const bool playing = follows && input.audio.step == i;
    c.border = playing ? 2.5f : 1.0f;
    c.border_colour = playing ? colours.playing_border : colours.card_border;
    m.cards.push_back(std::move(c));
  }
  return m;
}

// The comparison comes after the clamp: stored 4 with a copy of 20 gives 16, while stored 16 with
// a copy of 20 gives nothing.
std::optional<intent::SetStepBeats> beats_change(std::uint8_t stored, int copy) {
  const auto clamped = static_cast<std::uint8_t>(std::clamp(copy, 1, 16));
  if (clamped == stored) return std::nullopt;
  return intent::SetStepBeats{clamped};
}

void show(ImGuiContext* ctx, const StripInput& input, const StripColours& colours, std::vector<Intent>& intents,
          const std::function<void()>& transport_area) {
  const StripModel m = decide(ctx, input, colours);
  const float right = ImGui::GetWindowContentRegionMax().x;
  // Wraps the next item of `width` onto a new line when it would not fit.
  const auto next = [&](float width) {
    // SameLine first moves to where the item would start, so the test sees its true left edge. The
    // widths passed in are fixed figures, not measurements; a longer label needs a larger one to
    // wrap in time.
    ImGui::SameLine();
    if (ImGui::GetCursorPosX() + width > right) ImGui::NewLine();
  };

  ImGui::PushStyleColor(ImGuiCol_Text, u32(colours.heading));
  ImGui::TextUnformatted(i18n::tr_ui(ctx, "PROGRESSION").data());
  ImGui::PopStyleColor();
  views::hover_last_item(i18n::tr_ui(ctx, kHint));

  next(150);
  if (kit_button(i18n::tr_ui(ctx, "Add to progression"), kit::ButtonStyle::Primary, kit::IconKind::Plus,
                 m.add_enabled,
                 i18n::tr_ui(ctx, "Add this shape, then continue with a new chord. One Undo restores the whole addition.")))
    intents.emplace_back(intent::AddStep{});
  next(130);
  if (kit_button(i18n::tr_ui(ctx, "Arrange voices"), kit::ButtonStyle::Secondary, kit::IconKind::Wand,
                 m.arrange_enabled))
    intents.emplace_back(intent::ArrangePhrase{});
  // The arrange button is disabled for as long as this is shown, which leaves cancelling as the
  // way to end a running arrangement from here.
  if (m.arranging) {
    next(150);
    spinner();
    ImGui::SameLine();
    if (kit_button(i18n::tr_ui(ctx, "Cancel arranging"), kit::ButtonStyle::Ghost, kit::IconKind::Close, true))
      intents.emplace_back(intent::CancelSearch{});
  }
  if (m.hint) {
    next(300);
    ImGui::SeparatorEx(ImGuiSeparatorFlags_Vertical);
    ImGui::SameLine();
    ImGui::PushStyleColor(ImGuiCol_Text, u32(colours.hint));
    ImGui::TextUnformatted(i18n::tr_ui(ctx, kHint).data());
    ImGui::PopStyleColor();
  }
  // These intents carry no step index; they refer to the selected step and are offered only while
  // the cursor names an existing one.
  if (m.step_selected) {
    next(100);
    if (kit_button(i18n::tr_ui(ctx, "Duplicate"), kit::ButtonStyle::Ghost, kit::IconKind::Duplicate, true))
      intents.emplace_back(intent::DuplicateSelectedStep{});
    next(40);
    kit::IconButton left;
    left.icon = kit::IconKind::ArrowLeft;
    left.hover_text = i18n::tr_ui(ctx, "Move selected step left");
    // Also sent from the first card, as +1 is from the last one; whoever handles the intent has to
    // deal with the ends of the row.
    if (kit::IconButton::show(left).clicked) intents.emplace_back(intent::MoveSelectedStep{-1});
    next(40);
    kit::IconButton right_button;
    right_button.icon = kit::IconKind::ArrowRight;
    right_button.hover_text = i18n::tr_ui(ctx, "Move selected step right");
    if (kit::IconButton::show(right_button).clicked) intents.emplace_back(intent::MoveSelectedStep{+1});
    next(80);
    if (kit_button(i18n::tr_ui(ctx, "Delete"), kit::ButtonStyle::Ghost, kit::kNoIcon, true))
      intents.emplace_back(intent::DeleteSelectedStep{});
    next(90);
    // A wider copy for the drag field to edit; beats_change brings it back into range and compares
    // it with the stored value.
    int copy = m.beats;
    // The translated unit becomes part of the number format, giving "%d beats", so a translation
    // must not contain a bare percent sign.
    const std::string format = std::string("%d") + std::string(i18n::tr_ui(ctx, " beats"));
    ImGui::SetNextItemWidth(90);
    views::drag_int("##step-beats", copy, 1, 16, format);
    if (auto change = beats_change(m.beats, copy)) intents.emplace_back(*change);
  }

  if (!m.cards.empty()) {
    space(6);
    // Room for the scroll bar only when the cards overflow the width.
    const float gap = ImGui::GetStyle().ItemSpacing.x;
    // There is one gap fewer than there are cards: three cards with a gap of 8 need 3 * 132 - 8 =
    // 388.
    const float row = static_cast<float>(m.cards.size()) * (124.0f + gap) - gap;
    const bool overflow = row > ImGui::GetContentRegionAvail().x;
    // The scroll bar takes its room from inside the child, so the height grows with it: with a bar
    // of 14 it is 62 + 14 + 2 = 78, and the cards keep their full 62.
    const float height = 62.0f + (overflow ? ImGui::GetStyle().ScrollbarSize + 2.0f : 0.0f);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
    ImGui::BeginChild("step-scroll", ImVec2(0, height), false, ImGuiWindowFlags_HorizontalScrollbar);
    ImGui::PopStyleVar();
    // Card texts are 15 points.
    ImGui::SetWindowFontScale(15.0f / ImGui::GetFont()->FontSize);
    for (std::size_t i = 0; i < m.cards.size(); ++i) {
      const Card& c = m.cards[i];
      if (i > 0) ImGui::SameLine();
      ImGui::PushID(static_cast<int>(i));
      ImGui::PushStyleVar(ImGuiStyleVar_FrameRounding, 7.0f);
      ImGui::PushStyleVar(ImGuiStyleVar_FrameBorderSize, c.border);
      // All three button states share one fill, so hovering or pressing does not hide which card
      // is selected.
      ImGui::PushStyleColor(ImGuiCol_Button, u32(c.fill));
      ImGui::PushStyleColor(ImGuiCol_ButtonHovered, u32(c.fill));
      ImGui::PushStyleColor(ImGuiCol_ButtonActive, u32(c.fill));
      ImGui::PushStyleColor(ImGuiCol_Text, u32(c.text_colour));
      ImGui::PushStyleColor(ImGuiCol_Border, u32(c.border_colour));
      const bool clicked = ImGui::Button(c.text.c_str(), ImVec2(124, 62));
      // Both counts must match the pushes above, five colours and two style variables; otherwise
      // the styles leak into the next card.
      ImGui::PopStyleColor(5);
      ImGui::PopStyleVar(2);
      views::hover_last_item(i18n::tr_ui(ctx, kCardHover));
      // Sent even for the card that is already selected.
      if (clicked) intents.emplace_back(intent::SelectStep{i});
      ImGui::PopID();
    }
    ImGui::SetWindowFontScale(1.0f);
    ImGui::EndChild();
  }
  space(4);
  ImGui::Separator();
  space(3);
  // Calling an empty std::function would throw, so a caller without a transport may leave it
  // unset.
  if (transport_area) transport_area();
}

} // namespace app::progression
