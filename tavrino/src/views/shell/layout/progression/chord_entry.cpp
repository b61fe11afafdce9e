/*
 * Lets the user set a chord by typing it or by picking root, colour or bass, and reports each
 * choice as an intent without touching the document. On each frame the typed text is first brought
 * in line with the document, then the draft is parsed to label the pickers, then the widgets are
 * drawn. The pickers build on the parsed draft, not on the text being typed. A selected step
 * receives the chord; otherwise it goes to the draft.
 */
#include "app/views/progression/chord_entry.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#include <imgui.h>

#include "app/i18n/labels.hpp"
#include "app/i18n/tr.hpp"
#include "kit/components/button.hpp"
#include "kit/layer.hpp"
#include "kit/theme.hpp"

namespace app::chord_entry {

// Returns a view into the argument, so it is valid only while that text lives. " Am7 " gives
// "Am7", from first 1 and last 3; blank text gives an empty view.
std::string_view trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n");
  return text.substr(first, last - first + 1);
}

namespace {

// The cursor may lie past the last step: at 4 in a progression of 4 steps, nothing is selected.
bool step_selected(const engine::domain::Document& document) {
  return document.cursor.has_value() && *document.cursor < document.steps.size();
}

std::string name_of(harmony::PitchClass pc) { return std::string(pc.name()); }

// A 4 × 3 grid of the twelve pitch classes; the clicked one, if any.
std::optional<harmony::PitchClass> pitch_grid(const char* id, std::optional<harmony::PitchClass> selected) {
  // An empty selection equals no pitch class, so no cell is highlighted when the chord has no
  // known root or bass.
  std::optional<harmony::PitchClass> clicked;
  if (ImGui::BeginTable(id, 4)) {
    for (int pc = 0; pc < 12; ++pc) {
      ImGui::TableNextColumn();
      const auto value = harmony::PitchClass::from_semitones(pc);
      if (ImGui::Selectable(name_of(value).c_str(), selected == value)) clicked = value;
    }
    ImGui::EndTable();
  }
  return clicked;
}

} // namespace

// A draft that is absent or does not parse leaves chord, root and quality empty, though a bass can
// still come from the draft intent.
Current current(const engine::domain::Document& document) {
  Current c;
  if (document.draft.chord) {
    if (auto parsed = harmony::Chord::parse(*document.draft.chord)) {
      c.chord = *parsed;
      c.root = parsed->root();
      // Held as a pointer because show compares it by address with the catalogue rows. It must
      // therefore refer to a catalogue entry, as the parsed chord dies at the end of this block.
      c.quality = &parsed->quality();
      c.bass = parsed->bass();
    }
  }
  // An explicitly chosen bass takes precedence over the one written in the chord symbol.
  if (document.draft_intent.bass) c.bass = document.draft_intent.bass;
  return c;
}

// Reloads the text when the token, selected step or draft symbol differs from the last call. While
// all three stay the same, half-typed text is left alone.
void synchronise(ViewState& view, const engine::domain::Document& document, const TokenRef& token) {
  ChordEntrySource now;
  now.loaded = true;
  if (step_selected(document)) now.step = document.cursor;
  now.token = token;
  now.symbol = document.draft.chord;
  const ChordEntrySource& was = view.chord_entry_source;
  bool reload = false;
  // On the first call, text already in the view is kept; only an empty field is filled from the
  // draft.
  if (!was.loaded) reload = view.chord_entry_text.empty();
  else reload = was.token != now.token || was.step != now.step || was.symbol != now.symbol;
  if (reload) view.chord_entry_text = document.draft.chord.value_or(std::string());
  // Stored even without a reload, so the next call compares with this frame's state.
  view.chord_entry_source = std::move(now);
}

// Blank text is not an error, so an empty field is never framed as refused.
std::optional<harmony::HarmonyError> refusal(std::string_view text) {
  const std::string_view t = trimmed(text);
  if (t.empty()) return std::nullopt;
  auto parsed = harmony::Chord::parse(t);
  if (parsed) return std::nullopt;
  return std::move(parsed.error());
}

bool offers_confirm(std::string_view text, const engine::domain::Document& document) {
  const std::string_view t = trimmed(text);
  if (t.empty()) return false;
  const auto typed = harmony::Chord::parse(t);
  // A text the parser refuses is shown as refused at the field, not offered.
  if (!typed) return false;
  const Current c = current(document);
  // Compares parsed symbols rather than raw text, so another spelling that yields the same symbol
  // is not offered as a change.
  if (c.chord) return typed->symbol() != c.chord->symbol();
  // Reached when the draft is missing or does not parse. Any valid chord is then offered unless
  // its text equals the draft exactly.
  return !document.draft.chord || t != *document.draft.chord;
}

Intent chord_intent(const engine::domain::Document& document, const TokenRef& token, std::string symbol) {
  if (step_selected(document))
    return intent::SetStepChord{std::move(symbol), AuthoringTarget::for_progression(document, token)};
  return intent::EnterChord{std::move(symbol)};
}

Intent pick_root(const engine::domain::Document& document, const TokenRef& token, harmony::PitchClass root) {
  const Current c = current(document);
  // Keeps the quality but not the bass: with suffix "m7", picking D gives "Dm7", and a slash bass
  // in the old symbol is not carried over.
  std::string symbol = name_of(root);
  if (c.quality) symbol += c.quality->suffix;
  return chord_intent(document, token, std::move(symbol));
}

Intent pick_colour(const engine::domain::Document& document, const TokenRef& token,
                   const harmony::ChordQualityRow& row) {
  const Current c = current(document);
  // Without a known root the key's tonic is used, so a colour can be picked before any chord
  // exists. The current bass is carried into the new symbol.
  const harmony::Chord chord(c.root.value_or(document.key.tonic), row, c.bass);
  return chord_intent(document, token, chord.symbol());
}

intent::ChooseBass pick_bass(const engine::domain::Document& document, const TokenRef& token,
                             std::optional<harmony::PitchClass> bass) {
  // An empty bass is sent as kNoPitchClass, which is the "Auto bass" choice. The last value says
  // whether a step is selected.
  return intent::ChooseBass{AuthoringTarget::for_progression(document, token),
                            bass ? bass->value() : harmony::kNoPitchClass, step_selected(document)};
}

void show(ImGuiContext* ctx, const engine::domain::Document& document, const TokenRef& token, ViewState& view,
          std::vector<Intent>& intents) {
  synchronise(view, document, token);
  const Current c = current(document);

  ImGui::AlignTextToFramePadding();
  ImGui::TextUnformatted(i18n::tr_ui(ctx, "Chord").data());
  ImGui::SameLine();
  std::array<char, 256> buffer{};
  // At most 255 bytes are copied, so the last byte of the zeroed buffer still ends the string.
  const std::size_t length = std::min(view.chord_entry_text.size(), buffer.size() - 1);
  std::memcpy(buffer.data(), view.chord_entry_text.data(), length);
  // A text the parser refuses is framed in the error colour, with the reason
  // on hover and beside the row.
  const std::optional<harmony::HarmonyError> refused = refusal(view.chord_entry_text);
  const std::string refused_text = refused ? i18n::harmony_error_text(ctx, *refused) : std::string();
  const kit::Colour error_colour = kit::Theme::current(ctx).danger;
  // The refusal was computed before the field is drawn and does not change afterwards, so the
  // pushes here and the pops below match even when this frame's typing fixes the text.
  if (refused) {
    ImGui::PushStyleColor(ImGuiCol_Border, error_colour.imu32());
    ImGui::PushStyleVar(ImGuiStyleVar_FrameBorderSize, 1.5f);
  }
  ImGui::SetNextItemWidth(150);
  const bool entered = ImGui::InputTextWithHint("##chord-entry", "Cmaj7/E", buffer.data(),
                                                buffer.size(), ImGuiInputTextFlags_EnterReturnsTrue);
  kit::report_last_item(kit::Role::TextEditor, i18n::tr_ui(ctx, "Chord"));
  if (refused) {
    ImGui::PopStyleVar();
    ImGui::PopStyleColor();
    // IsItemHovered refers to the last item, so this must come before the next widget is drawn.
    if (ImGui::IsItemHovered()) ImGui::SetTooltip("%s", refused_text.c_str());
  }
  // Copied back on every frame, not just on Enter, because the field reports true for Enter only
  // and other edits would be lost.
  view.chord_entry_text = buffer.data();

  ImGui::SameLine();
  ImGui::SetNextItemWidth(72);
  const std::string root_text = c.root ? name_of(*c.root) : std::string(i18n::tr_ui(ctx, "Root"));
  if (ImGui::BeginCombo("##chord-entry-root", root_text.c_str(), ImGuiComboFlags_HeightLarge)) {
    if (auto picked = pitch_grid("all-twelve-roots", c.root)) intents.push_back(pick_root(document, token, *picked));
    ImGui::EndCombo();
  }

  ImGui::SameLine();
  ImGui::SetNextItemWidth(150);
  const std::string colour_text = c.quality ? i18n::quality_description(ctx, c.quality->suffix)
                                            : std::string(i18n::tr_ui(ctx, "Color"));
  ImGui::SetNextWindowSizeConstraints(ImVec2(0, 0), ImVec2(400, 170));
  if (ImGui::BeginCombo("##chord-entry-color", colour_text.c_str())) {
    int index = 0;
    for (const auto& row : harmony::chord_catalogue()) {
      // Rows are told apart by index, so two qualities with the same description would still have
      // separate ids.
      ImGui::PushID(index++);
      if (ImGui::Selectable(i18n::quality_description(ctx, row.suffix).c_str(), c.quality == &row))
        intents.push_back(pick_colour(document, token, row));
      ImGui::PopID();
    }
    ImGui::EndCombo();
  }

  ImGui::SameLine();
  ImGui::SetNextItemWidth(95);
  const std::string bass_text = c.bass ? i18n::tr_format(ctx, "Bass {note}", {{"note", name_of(*c.bass)}})
                                       : std::string(i18n::tr_ui(ctx, "Auto bass"));
  if (ImGui::BeginCombo("##chord-entry-bass", bass_text.c_str(), ImGuiComboFlags_HeightLarge)) {
    if (ImGui::Selectable(i18n::tr_ui(ctx, "Auto bass").data(), !c.bass))
      intents.emplace_back(pick_bass(document, token, std::nullopt));
    if (auto picked = pitch_grid("all-twelve-basses", c.bass)) intents.emplace_back(pick_bass(document, token, *picked));
    ImGui::EndCombo();
  }

  // Checked after the field is copied back, so it judges the text as typed in this frame.
  if (offers_confirm(view.chord_entry_text, document)) {
    ImGui::SameLine();
    kit::Button button;
    button.label = i18n::tr_ui(ctx, step_selected(document) ? "Apply to step" : "Use chord");
    button.leading_icon = kit::IconKind::Check;
    button.style = kit::ButtonStyle::Secondary;
    // The button comes first in the condition so that it is drawn even when Enter was pressed.
    // Enter counts only inside this block, so it does nothing for blank, refused or unchanged
    // text.
    if (kit::Button::ui(button).clicked || entered)
      intents.push_back(chord_intent(document, token, view.chord_entry_text));
  }
  if (refused) {
    ImGui::PushStyleColor(ImGuiCol_Text, error_colour.imu32());
    ImGui::TextWrapped("%s", refused_text.c_str());
    ImGui::PopStyleColor();
  }
}

} // namespace app::chord_entry
