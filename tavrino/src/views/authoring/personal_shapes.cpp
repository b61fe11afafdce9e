/*
 * Draws the window that saves the current draft into the document's library and lets saved shapes
 * be recalled or removed. The document is only read: button presses become intents appended to the
 * caller's list. Each frame, slot hands its parts to show, which draws body while the window is
 * open; body draws the name field with its save button, then a scrolling list of cards rebuilt
 * from the library. The text being typed lives in the view state between frames.
 */
#include "app/views/authoring/personal_shapes.hpp"

#include <imgui.h>

#include "app/i18n/labels.hpp"
#include "app/i18n/tr.hpp"
#include "app/views/chord_diagram.hpp"
#include "app/views/controls.hpp"
#include "kit/components/button.hpp"
#include "kit/components/card.hpp"

namespace app::personal_shapes {
namespace {

using engine::domain::Document;

// Bytes of multi-byte UTF-8 characters match none of these six ASCII blanks, so trimming cannot
// cut one in half.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Returns a view into the caller's text, which must outlive it. Text made only of blanks ends up
// empty.
std::string_view trimmed(std::string_view text) {
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  return text;
}

int keep_within_limit(ImGuiInputTextCallbackData* data) {
  // BufTextLen counts bytes while the limit counts characters, so prefix_of_chars finds the cut
  // position. DeleteChars keeps the widget's length and cursor in step with the shorter text.
  const std::size_t keep = prefix_of_chars(std::string_view(data->Buf, static_cast<std::size_t>(data->BufTextLen)),
                                           kNameLimit);
  if (keep < static_cast<std::size_t>(data->BufTextLen))
    data->DeleteChars(static_cast<int>(keep), data->BufTextLen - static_cast<int>(keep));
  return 0;
}

int resize_string(ImGuiInputTextCallbackData* data) {
  if (data->EventFlag == ImGuiInputTextFlags_CallbackResize) {
    auto* text = static_cast<std::string*>(data->UserData);
    // Resizing may move the string's storage, so Buf must be pointed at the new data before ImGui
    // writes on.
    text->resize(static_cast<std::size_t>(data->BufTextLen));
    data->Buf = text->data();
    return 0;
  }
  return keep_within_limit(data);
}

} // namespace

// Returns the byte length of the longest prefix holding at most limit characters, counting UTF-8
// code points. For "aéb" with limit 2, a and the first byte of é raise the count to 2, the second
// byte of é is skipped, and b returns its index, 3.
std::size_t prefix_of_chars(std::string_view text, std::size_t limit) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A character starts at every byte that is not a continuation byte.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      if (chars == limit) return i;
      ++chars;
    }
  }
  return text.size();
}

bool can_save(const Document& document) { return document.draft.frets.has_value(); }

// A field that is empty after trimming falls back to the draft's label and a number taken from the
// present library size: with two saved shapes the label is followed by 3.
std::string chosen_name(const Document& document, std::string_view field) {
  const std::string_view name = trimmed(field);
  if (!name.empty()) return std::string(name);
  std::string fallback(document.draft.label());
  fallback += ' ';
  fallback += std::to_string(document.library.size() + 1);
  return fallback;
}

// Repeats the can_save test that gates the button, so no intent arises without frets even if
// pressed is true.
std::optional<Intent> decide_save(const Document& document, std::string_view field, bool pressed) {
  if (!pressed || !can_save(document)) return std::nullopt;
  return Intent{intent::SavePersonalShape{chosen_name(document, field)}};
}

std::vector<Card> cards(ImGuiContext* ctx, const Document& document) {
  std::vector<Card> out;
  out.reserve(document.library.size());
  for (const engine::domain::SavedShape& saved : document.library) {
    Card card;
    card.id = saved.id;
    card.name = saved.name;
    if (saved.shape.authored_fingering) {
      card.hand_line = diagram::hand_summary(ctx, saved.shape.authored_fingering);
      for (std::size_t i = 0; i < saved.shape.authored_fingering->barres.size(); ++i) {
        const fret::AuthoredBarre& barre = saved.shape.authored_fingering->barres[i];
        if (i > 0) card.barre_lines += '\n';
        card.barre_lines += i18n::tr_format(ctx, "Barre {number}: finger {finger}, fret {fret}, strings {from}–{to}",
                                            {{"number", std::to_string(i + 1)},
                                             {"finger", std::string(diagram::finger_label(barre.finger))},
                                             {"fret", std::to_string(barre.fret)},
                                             {"from", std::to_string(barre.from_string)},
                                             {"to", std::to_string(barre.to_string)}});
      }
    }
    // The label is worked out in a scratch document carrying the saved tuning and capo, so a card
    // describes the shape as it was saved, not in the project's present tuning.
    Document context;
    context.tuning = saved.tuning;
    context.custom_tuning = saved.custom_tuning;
    context.capo = saved.capo;
    const std::string shape = i18n::shape_label(ctx, context, saved.shape);
    const std::string tuning = i18n::tuning_label(ctx, saved.tuning, saved.custom_tuning);
    card.context_line = i18n::tr_format(ctx, "{shape} · {tuning} · capo {capo}",
                                        {{"shape", shape}, {"tuning", tuning}, {"capo", std::to_string(saved.capo)}});
    out.push_back(std::move(card));
  }
  return out;
}

void save_row(ViewState& state, const Document& document, std::vector<Intent>& intents) {
  ImGuiContext* ctx = ImGui::GetCurrentContext();
  // InputText edits the string's own storage, given as capacity plus one for the terminating null.
  // Later growth goes through resize_string, which also sets the string's size to the typed
  // length.
  if (state.personal_shape_name.capacity() < 16) state.personal_shape_name.reserve(16);
  ImGui::SetNextItemWidth(320.0f);
  ImGui::InputTextWithHint("##personal-shape-name", std::string(i18n::tr_ui(ctx, "Shape name (optional)")).c_str(),
                           state.personal_shape_name.data(), state.personal_shape_name.capacity() + 1,
                           ImGuiInputTextFlags_CallbackResize | ImGuiInputTextFlags_CallbackEdit, resize_string,
                           &state.personal_shape_name);
  ImGui::SameLine();
  const bool enabled = can_save(document);
  const kit::Response response = views::gated_button(
      {.label = i18n::tr_ui(ctx, "Save current shape"), .style = kit::ButtonStyle::Primary}, enabled);
  if (auto pushed = decide_save(document, state.personal_shape_name, response.clicked))
    intents.push_back(std::move(*pushed));
}

void shape_list(const Document& document, std::vector<Intent>& intents) {
  ImGuiContext* ctx = ImGui::GetCurrentContext();
  if (document.library.empty())
    ImGui::TextWrapped("%s", std::string(i18n::tr_ui(ctx, "Your saved shapes will appear here and travel with this project.")).c_str());
  ImGui::TextWrapped("%s", std::string(i18n::tr_ui(ctx, "Recalling creates a fresh isolated sketch: incoming ties become Repluck in the copy. The original progression keeps its performance.")).c_str());
  ImGui::TextWrapped("%s", std::string(i18n::tr_ui(ctx, "String performance is stored with steps, not personal shapes.")).c_str());
  for (const Card& card : cards(ctx, document)) {
    // PushID takes an int, so the upper half of the id is folded into the lower: 0x100000002 gives
    // 3. The scope is needed because each card repeats the same button labels.
    ImGui::PushID(static_cast<int>(card.id ^ (card.id >> 32)));
    ImGui::PushID("personal-shape");
    kit::Card::show({.bordered = true}, {}, false, [&] {
      ImGui::TextUnformatted(card.name.c_str());
      if (card.hand_line) {
        ImGui::TextUnformatted(card.hand_line->c_str());
        if (!card.barre_lines.empty() && ImGui::IsItemHovered()) ImGui::SetTooltip("%s", card.barre_lines.c_str());
      }
      ImGui::TextUnformatted(card.context_line.c_str());
      // The second value separates the two recalls: 0 here for the current tuning, 1 below for the
      // saved tuning and capo.
      if (kit::Button::ui({.label = i18n::tr_ui(ctx, "Use fingering")}).clicked)
        intents.push_back(intent::RecallPersonalShape{card.id, 0});
      if (ImGui::IsItemHovered())
        ImGui::SetTooltip("%s", std::string(i18n::tr_ui(ctx, "Use these fret positions in the current tuning and identify the actual sound.")).c_str());
      ImGui::SameLine();
      if (kit::Button::ui({.label = i18n::tr_ui(ctx, "Use original sound")}).clicked)
        intents.push_back(intent::RecallPersonalShape{card.id, 1});
      if (ImGui::IsItemHovered())
        ImGui::SetTooltip("%s", std::string(i18n::tr_ui(ctx, "Restore this shape's tuning and capo for the whole project, then recall it. Undo restores the previous project.")).c_str());
      ImGui::SameLine();
      if (kit::Button::ui({.label = i18n::tr_ui(ctx, "Remove"), .style = kit::ButtonStyle::DangerSoft}).clicked)
        intents.push_back(intent::DeletePersonalShape{card.id});
    });
    ImGui::PopID();
    ImGui::PopID();
  }
}

void body(ViewState& state, const Document& document, std::vector<Intent>& intents) {
  ImGuiContext* ctx = ImGui::GetCurrentContext();
  ImGui::TextWrapped("%s", std::string(i18n::tr_ui(ctx, "Save the shapes you actually play, including string skips, drones and unusual voicings.")).c_str());
  save_row(state, document, intents);
  ImGui::Separator();
  // Applies to the next window begun, so it must come before BeginChild. EndChild is called
  // whatever BeginChild returns, as ImGui requires.
  ImGui::SetNextWindowSizeConstraints({64.0f, 64.0f}, {1.0e9f, 400.0f});
  if (ImGui::BeginChild("personal-shape-list", {0.0f, 400.0f}, false)) shape_list(document, intents);
  ImGui::EndChild();
}

void slot(workspace::Frame& frame) { show(frame.view, frame.document, frame.intents); }

void show(ViewState& state, const Document& document, std::vector<Intent>& intents) {
  if (!state.personal_shapes_open) return;
  ImGuiContext* ctx = ImGui::GetCurrentContext();
  // The part from ### on alone forms the window's ID, so position and size survive a change of
  // language.
  const std::string title = std::string(i18n::tr_ui(ctx, "Personal shapes")) + "###personal-shapes";
  ImGui::SetNextWindowSize({650.0f, 0.0f}, ImGuiCond_FirstUseEver);
  bool open = true;
  if (ImGui::Begin(title.c_str(), &open)) body(state, document, intents);
  ImGui::End();
  if (!open) state.personal_shapes_open = false;
}

} // namespace app::personal_shapes
