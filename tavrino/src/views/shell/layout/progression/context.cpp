/*
 * Draws the row for key, tuning and capo, and the row of quick chords, and reports what the user
 * does with them. Helpers first turn the document into texts, colours and optional intents; the
 * two show functions then draw with Dear ImGui and append to the caller's intent list. The
 * document is const throughout, so the widgets edit local copies that are compared with the stored
 * values, and an unchanged value yields no intent. Only view state, such as the sevenths switch
 * and the custom tuning editor, is written directly.
 */
#include "app/views/progression/context.hpp"

#include <algorithm>

#include <imgui.h>
#include <imgui_internal.h>

#include "app/i18n/labels.hpp"
#include "app/i18n/tr.hpp"
#include "app/views/chord_diagram.hpp"
#include "app/views/controls.hpp"
#include "app/views/hover.hpp"
#include "app/views/authoring/transform_text.hpp"
#include "harmony/diatonic/diatonic_chord.hpp"

namespace app::context {
namespace {

// Dear ImGui takes unmultiplied colours; the kit's are premultiplied.
ImU32 u32(kit::Colour c) { return c.imu32(); }


} // namespace

// Index 0 is shown as String 6 and index 5 as String 1, one hover line each. The numbering and the
// "/6" in the label both assume six roles; s is unsigned, so an index above 6 would wrap 6 - s to
// a huge number.
OpenStrings open_strings(ImGuiContext* ctx, const engine::domain::Document& document) {
  OpenStrings out;
  const auto roles = document.string_note_roles();
  for (std::size_t s = 0; s < roles.size(); ++s) {
    const auto& role = roles[s];
    if (role.in_scale) ++out.count;
    // Values of chord_tone other than 2 and 1 read as outside the harmony. The phrase picked here
    // is also the text handed to tr_ui below, so a change of wording needs the same change in the
    // translations.
    const std::string_view harmony_fit =
        role.chord_tone == 2 ? "custom harmony" : role.chord_tone == 1 ? "chord tone" : "outside current harmony";
    if (s > 0) out.hover += '\n';
    out.hover += i18n::tr_format(ctx, "String {number}: {pitch} · {key_fit} · {harmony_fit}",
                                 {{"number", std::to_string(6 - s)},
                                  {"pitch", i18n::note_name(role.midi)},
                                  {"key_fit", i18n::tr_ui(ctx, role.in_scale ? "in key" : "outside key")},
                                  {"harmony_fit", i18n::tr_ui(ctx, harmony_fit)}});
  }
  out.label = i18n::tr_format(ctx, "{count}/6 open strings in key", {{"count", std::to_string(out.count)}});
  // One string in key is enough to avoid the warning: 1/6 stays muted, 0/6 takes the warning
  // colour in show.
  out.warning = out.count == 0;
  return out;
}

// Tonic and mode travel together: changing only one of them sends the other along unchanged, and
// nullopt means that both equal the document's.
std::optional<intent::SetKey> key_change(const engine::domain::Document& document, harmony::PitchClass tonic,
                                         harmony::KeyMode mode) {
  if (tonic == document.key.tonic && mode == document.key.mode) return std::nullopt;
  return intent::SetKey{harmony::TonalKey{tonic, mode}};
}

// The order of the checks decides what is sent. A chosen preset wins and takes the capo with it,
// even when that preset is already in use. Without a choice, an unchanged capo sends nothing, and
// a moved capo sends the present tuning again with the new capo.
std::optional<Intent> tuning_intent(const engine::domain::Document& document, std::optional<std::string_view> chosen,
                                    int capo_copy) {
  // Clamping comes before the narrowing cast: -1 becomes 0 rather than 255, and 15 becomes 12.
  const auto capo = static_cast<std::uint8_t>(std::clamp(capo_copy, 0, 12));
  if (chosen) return intent::SetTuning{std::string(*chosen), capo};
  if (capo == document.capo) return std::nullopt;
  if (document.custom_tuning) {
    // A custom tuning has to be sent by its pitches, since the last return passes only a name and
    // would lose them.
    intent::SetCustomTuning change;
    // std::copy does not check its destination, so change.pitches must hold at least as many
    // entries as custom_tuning.
    std::copy(document.custom_tuning->begin(), document.custom_tuning->end(), change.pitches.begin());
    change.capo = capo;
    return change;
  }
  return intent::SetTuning{document.tuning, capo};
}

// Only fills the editor from the document and token; no intent is sent at this point.
void open_custom_tuning(ViewState& view, const engine::domain::Document& document, const TokenRef& token) {
  view.editors.tuning.load(document, token);
}

// Builds the data for the chips in the order in which the key lists its chords; show_quick_chords
// draws them without further decisions about colour or selection.
std::vector<QuickChord> quick_chords(const engine::domain::Document& document, bool sevenths,
                                     const AppPalette& palette, const ContextColours& colours, bool dark) {
  std::vector<QuickChord> out;
  for (const auto& chord : document.key.diatonic_chords(sevenths ? 1 : 0)) {
    QuickChord q;
    // A chord without a numeral gets an empty one, which show_quick_chords leaves out of the chip.
    q.numeral = document.key.roman_numeral(chord).value_or(std::string());
    q.symbol = chord.symbol;
    // The hover text is the symbol followed by the note names: a chord C with the pitch classes C,
    // E and G reads "C · C · E · G".
    q.hover = chord.symbol;
    for (const auto pc : chord.pitch_classes()) {
      q.hover += " · ";
      q.hover += pc.name();
    }
    q.degree = AppPalette::degree_colour(palette, q.numeral);
    // The match is by symbol text, so the same notes entered under another spelling are not
    // marked. A draft without a chord marks nothing.
    q.current = document.draft.chord && *document.draft.chord == chord.symbol;
    q.fill = q.current ? diagram::mix(colours.raised, q.degree, dark ? 0.24f : 0.16f) : colours.raised;
    q.border_colour = q.current ? q.degree : colours.border;
    q.border = q.current ? 1.5f : 1.0f;
    out.push_back(std::move(q));
  }
  return out;
}

void show(ImGuiContext* ctx, const engine::domain::Document& document, const TokenRef& token, ViewState& view,
          const ContextColours& colours, bool compact, std::vector<Intent>& intents) {
  ImGui::PushStyleColor(ImGuiCol_Text, u32(colours.muted));
  // No end pointer is passed, so Dear ImGui reads up to a terminating zero; the text from tr_ui
  // has to be null-terminated here and wherever data() is passed alone.
  ImGui::TextUnformatted(i18n::tr_ui(ctx, "KEY").data());
  ImGui::PopStyleColor();

  // Both combos write to these copies, which start again from the document every frame. A pick
  // therefore differs from the document in the frame in which it is made, and key_change turns it
  // into one intent.
  harmony::PitchClass tonic = document.key.tonic;
  harmony::KeyMode mode = document.key.mode;
  ImGui::SameLine();
  ImGui::SetNextItemWidth(58);
  if (ImGui::BeginCombo("##tonic", std::string(tonic.name()).c_str())) {
    for (int pc = 0; pc < 12; ++pc) {
      const auto value = harmony::PitchClass::from_semitones(pc);
      if (ImGui::Selectable(std::string(value.name()).c_str(), value == tonic)) tonic = value;
    }
    ImGui::EndCombo();
  }
  ImGui::SameLine();
  ImGui::SetNextItemWidth(120);
  if (ImGui::BeginCombo("##mode", std::string(i18n::mode_label(ctx, static_cast<std::size_t>(mode))).c_str())) {
    // The index serves as label index and as KeyMode value at once, so the four labels must stay
    // in the order of the enum's values.
    for (std::size_t m = 0; m < 4; ++m)
      if (ImGui::Selectable(std::string(i18n::mode_label(ctx, m)).c_str(), m == static_cast<std::size_t>(mode)))
        mode = static_cast<harmony::KeyMode>(m);
    ImGui::EndCombo();
  }
  if (auto change = key_change(document, tonic, mode)) intents.emplace_back(*change);

  ImGui::SameLine();
  ImGui::SeparatorEx(ImGuiSeparatorFlags_Vertical);
  ImGui::SameLine();
  // Computed once for the frame: the hover text serves both the tuning combo and the label after
  // the capo, and the label is dropped in the compact layout.
  const OpenStrings roles = open_strings(ctx, document);
  std::optional<std::string_view> chosen;
  // A custom tuning that equals a preset is that preset.
  const std::optional<std::string_view> preset =
      engine::domain::tuning::shown_name(document.tuning, document.custom_tuning);
  const std::string tuning_text = i18n::tuning_label(ctx, preset);
  ImGui::SetNextItemWidth(125);
  if (ImGui::BeginCombo("##tuning", tuning_text.c_str())) {
    for (const auto name : engine::domain::tuning::kNamedTunings) {
      // A string_view need not end in a zero, so the ID gets an explicit end and Selectable gets a
      // std::string copy.
      ImGui::PushID(name.data(), name.data() + name.size());
      if (ImGui::Selectable(std::string(name).c_str(), preset == name)) chosen = name;
      ImGui::PopID();
    }
    ImGui::Separator();
    // Marked only when the custom pitches match no preset. A click opens the editor even if the
    // entry is already marked.
    if (ImGui::Selectable(i18n::tr_ui(ctx, "Custom tuning…").data(), document.custom_tuning.has_value() && !preset))
      open_custom_tuning(view, document, token);
    ImGui::EndCombo();
  }
  views::hover_last_item(roles.hover);

  ImGui::SameLine();
  ImGui::TextUnformatted(i18n::tr_ui(ctx, "Capo").data());
  ImGui::SameLine();
  int capo = document.capo;
  ImGui::SetNextItemWidth(50);
  views::drag_int("##capo", capo, 0, 12);
  // Evaluated after both the combo and the capo field, so a preset and a capo edited in the same
  // frame leave as a single intent.
  if (auto change = tuning_intent(document, chosen, capo)) intents.push_back(std::move(*change));

  if (!compact) {
    ImGui::SameLine();
    ImGui::PushStyleColor(ImGuiCol_Text, u32(roles.warning ? colours.warning : colours.muted));
    ImGui::TextUnformatted(roles.label.c_str());
    ImGui::PopStyleColor();
    views::hover_last_item(roles.hover);
  }
  ImGui::SameLine();
  ImGui::SeparatorEx(ImGuiSeparatorFlags_Vertical);
  ImGui::SameLine();
  ImGui::Checkbox(i18n::tr_ui(ctx, "Sevenths").data(), &view.sevenths);
  if (!compact) {
    ImGui::SameLine();
    ImGui::PushStyleColor(ImGuiCol_Text, u32(colours.muted));
    ImGui::TextUnformatted(i18n::tr_ui(ctx, "Quick chords in key · choose any root and color below.").data());
    ImGui::PopStyleColor();
  }
}

// Each chip is an invisible button that takes the click, with its box and texts painted over it
// through the draw list. A click sends the chord's symbol as if it had been entered.
void show_quick_chords(ImGuiContext* ctx, const engine::domain::Document& document, bool sevenths,
                       const AppPalette& palette, const ContextColours& colours, bool dark, bool compact,
                       std::vector<Intent>& intents) {
  (void)ctx;
  const ImVec2 size = compact ? ImVec2(92, 28) : ImVec2(104, 32);
  // Relative to the window, like GetCursorPosX below; the screen positions used for painting must
  // not be compared with it.
  const float right = ImGui::GetWindowContentRegionMax().x;
  const auto chords = quick_chords(document, sevenths, palette, colours, dark);
  for (std::size_t i = 0; i < chords.size(); ++i) {
    const QuickChord& q = chords[i];
    if (i > 0) {
      ImGui::SameLine();
      // SameLine has already put the cursor where the chip would start, and NewLine takes that
      // back. With right at 500, a chip 104 wide at 400 would end at 504 and so wraps.
      if (ImGui::GetCursorPosX() + size.x > right) ImGui::NewLine();
    }
    ImGui::PushID(static_cast<int>(i));
    // Read before the button, which moves the cursor on.
    const ImVec2 at = ImGui::GetCursorScreenPos();
    const bool clicked = ImGui::InvisibleButton("quick-chord", size);
    ImDrawList* dl = ImGui::GetWindowDrawList();
    const ImVec2 end(at.x + size.x, at.y + size.y);
    dl->AddRectFilled(at, end, u32(q.fill), 7.0f);
    dl->AddRect(at, end, u32(q.border_colour), 7.0f, 0, q.border);
    ImFont* font = ImGui::GetFont();
    // Centres text 13 points high: the offset is 9.5 in a chip 32 high and 7.5 in one 28 high.
    const float y = at.y + (size.y - 13.0f) * 0.5f;
    float x = at.x + 10.0f;
    if (!q.numeral.empty()) {
      dl->AddText(font, 12.5f, ImVec2(x, y), u32(q.degree), q.numeral.c_str());
      // The symbol starts where the numeral ends. The huge maximum width and the wrap width of 0
      // keep the measurement to one unbroken line.
      x += font->CalcTextSizeA(12.5f, 1e9f, 0, q.numeral.c_str()).x;
    }
    const std::string symbol = "  " + q.symbol;
    dl->AddText(font, 13.0f, ImVec2(x, y), u32(colours.text), symbol.c_str());
    // Draw list calls add no item, so the last item is still the invisible button.
    views::hover_last_item(q.hover);
    if (clicked) intents.emplace_back(intent::EnterChord{q.symbol});
    ImGui::PopID();
  }
}

} // namespace app::context
