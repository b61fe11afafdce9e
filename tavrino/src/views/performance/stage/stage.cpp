/*
 * Draws the stage view for one chord sketch with Dear ImGui: a header, an interactive fretboard, a
 * row for moving the visible fret window, and a scrolling strip of alternative shapes. show() runs
 * these in order once per frame and measures the header first, because the fretboard's height
 * depends on what remains. The sketch is read from f.document, and edits to it leave as intents
 * appended to f.intents. Clicks in the fretboard and its menus go through one PendingAction, which
 * show() empties after the canvas is drawn. Window position, search options and open-menu state
 * live in f.view and are changed directly.
 */
#include <algorithm>
#include <cmath>

#include <imgui.h>
#include <imgui_internal.h>

#include "app/i18n/labels.hpp"
#include "app/i18n/tr.hpp"
#include "app/views/chord_diagram.hpp"
#include "app/views/stage.hpp"
#include "app/views/controls.hpp"
#include "fret/material/search/hand.hpp"
#include "harmony/chord/chord.hpp"
#include "kit/components/button.hpp"
#include "kit/layer.hpp"

namespace app::stage {

namespace {

using diagram::at_percent;
using diagram::mix;
using engine::domain::StringAction;

ImU32 u32(kit::Colour c) { return c.imu32(); }

// Pairs a draw list with a font so that the canvas can place text by anchor instead of by its
// top-left corner.
struct Draw {
  ImDrawList* dl;
  ImFont* font;
  // ax and ay say which fraction of the measured text lies left of and above the given point: 0
  // starts the text there, 0.5 centres it, 1 ends it there. Text 40 wide at x = 100 starts at 100,
  // 80 or 60 respectively.
  void text(float size, ImVec2 at, kit::Colour c, std::string_view t, float ax = 0.5f, float ay = 0.5f) const {
    const ImVec2 sz = font->CalcTextSizeA(size, FLT_MAX, 0.0f, t.data(), t.data() + t.size());
    dl->AddText(font, size, ImVec2(at.x - sz.x * ax, at.y - sz.y * ay), u32(c), t.data(), t.data() + t.size());
  }
};

// The end pointer is passed because a string_view need not be null-terminated. The colour push and
// pop stay paired here, so callers can't leak a style.
void text_in(kit::Colour c, std::string_view t) {
  ImGui::PushStyleColor(ImGuiCol_Text, c.imu32());
  ImGui::TextUnformatted(t.data(), t.data() + t.size());
  ImGui::PopStyleColor();
}

bool button(std::string_view label, kit::ButtonStyle style, bool selected = false, bool enabled = true) {
  return views::gated_button({.label = label, .style = style, .selected = selected}, enabled).clicked;
}

// An unknown finger becomes empty text, which canvas() tests to decide whether a note name needs
// room for a finger label beneath it.
std::string_view finger_text(fret::Finger f) { return f == fret::Finger::Unknown ? "" : diagram::finger_label(f); }

// Draws one menu line, as a selectable row or a full-width button, and queues its intent when
// clicked. It must run inside an open popup, since a successful click closes the current one and
// drops the saved string-menu state.
void menu_entry(const MenuEntry& e, PendingAction& pending, ViewState& view, bool selectable) {
  ImGui::BeginDisabled(!e.enabled);
  const bool clicked = selectable ? ImGui::Selectable(e.label.c_str(), e.selected)
                                  : kit::Button::ui({.label = e.label, .fill_width = true}).clicked;
  // The disabled block ends before the hover test, so the tooltip itself isn't dimmed.
  // AllowWhenDisabled is needed because ImGui otherwise reports a disabled item as not hovered,
  // and the explanation would be hidden on a greyed-out entry.
  ImGui::EndDisabled();
  if (e.explanation && ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled))
    ImGui::SetTooltip("%s", e.explanation->c_str());
  if (clicked && e.enabled) {
    pending.set(e.intent);
    view.string_menu.reset();
    ImGui::CloseCurrentPopup();
  }
}

// Fills the popup that canvas() opens from a string header. The model is rebuilt on each call from
// the view, document and token, so the entries follow the current state rather than the state at
// the right-click.
void string_performance_menu(ImGuiContext* ctx, workspace::Frame& f, std::size_t s, PendingAction& pending) {
  const StringMenuModel m = string_menu(ctx, f.view, s, f.document, f.input.token);
  // This return comes before PushItemWidth, which keeps the push and pop balanced.
  if (m.close) {
    ImGui::CloseCurrentPopup();
    return;
  }
  ImGui::PushItemWidth(340);
  // An invisible item of zero height holds the popup at least 340 wide, whatever the length of its
  // labels.
  ImGui::Dummy(ImVec2(340, 0));
  menu_entry(m.hold, pending, f.view, false);
  menu_entry(m.mute, pending, f.view, false);
  ImGui::Separator();
  ImGui::TextUnformatted(m.heading.c_str());
  const std::string_view note = i18n::tr_ui(ctx, "Pins hold positions. Performance controls attacks and damping.");
  ImGui::TextWrapped("%.*s", int(note.size()), note.data());
  for (const auto& e : m.actions) menu_entry(e, pending, f.view, true);
  if (m.return_tie) {
    ImGui::Separator();
    menu_entry(*m.return_tie, pending, f.view, false);
    // This test refers to the last item drawn, so it has to follow menu_entry directly. The
    // general help appears when the entry has no explanation of its own; otherwise menu_entry has
    // already set a tooltip.
    if (ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled) && !m.return_tie->explanation) {
      const std::string_view hover = i18n::tr_ui(
          ctx, "Enabling also sets the first step to Tie. The first pass picks once at this string's first style "
               "stroke; later returns continue its natural decay. Disabling sets the first step to Repluck. Each "
               "change is one Undo.");
      ImGui::SetTooltip("%.*s", int(hover.size()), hover.data());
    }
  }
  const std::string_view closing = i18n::tr_ui(
      ctx, "A Tie needs an actual previous pick in the chosen playing style. A long tie decays naturally; it is never "
           "replenished.");
  ImGui::TextWrapped("%.*s", int(closing.size()), closing.data());
  if (m.stale) {
    const std::string_view stale =
        i18n::tr_ui(ctx, "The string performance target changed; reopen its menu before applying.");
    text_in(f.palette.theme.warning, stale);
    f.view.string_menu.reset();
    ImGui::CloseCurrentPopup();
  }
  ImGui::PopItemWidth();
}

// Lays out the chord chip, status text and editing buttons from a HeaderModel built for this
// frame. Most buttons append an intent, while the voicing and personal-shape buttons change the
// view state directly.
void header_row(ImGuiContext* ctx, workspace::Frame& f) {
  const HeaderModel m = header(ctx, f.document, f.narrow);
  const kit::Theme& theme = f.palette.theme;
  // Chord chip.
  ImGui::BeginGroup();
  const ImVec2 at = ImGui::GetCursorScreenPos();
  ImFont* font = ImGui::GetFont();
  const ImVec2 sz = font->CalcTextSizeA(m.chip_height, FLT_MAX, 0.0f, m.chip.c_str());
  // The chip is sized from its measured text, with 10 units of padding on the left and right and 3
  // above and below. Text of 50 by 20 gives a chip of 70 by 26, and the text offset of (10, 3)
  // below has to match that padding.
  const ImRect chip(at, ImVec2(at.x + sz.x + 20, at.y + sz.y + 6));
  ImDrawList* dl = ImGui::GetWindowDrawList();
  dl->AddRectFilled(chip.Min, chip.Max, u32(theme.accent_soft), 8.0f);
  dl->AddRect(chip.Min, chip.Max, u32(at_percent(theme.accent, 45)), 8.0f, 0, 1.0f);
  dl->AddText(font, m.chip_height, ImVec2(at.x + 10, at.y + 3), u32(theme.accent_text), m.chip.c_str());
  // Draw-list calls take no layout space, so this item reserves the chip's area; without it the
  // next widgets would be placed on top of the chip.
  ImGui::Dummy(chip.GetSize());
  ImGui::EndGroup();
  ImGui::SameLine();
  ImGui::AlignTextToFramePadding();
  if (m.tones) {
    text_in(at_percent(theme.text, 75), *m.tones);
    ImGui::SameLine();
  }
  if (m.badge) {
    text_in(theme.warning, *m.badge);
    if (ImGui::IsItemHovered()) {
      const std::string_view hover = i18n::tr_ui(ctx, "Contains notes outside the selected key");
      ImGui::SetTooltip("%.*s", int(hover.size()), hover.data());
    }
    ImGui::SameLine();
  }
  ImGui::SeparatorEx(ImGuiSeparatorFlags_Vertical);
  ImGui::SameLine();
  ImGui::TextUnformatted(m.status.c_str());
  ImGui::SameLine();
  auto new_chord = kit::Button::ui({.label = i18n::tr_ui(ctx, "New chord"), .leading_icon = kit::IconKind::Plus, .style = kit::ButtonStyle::Secondary, .selected = m.new_chord_selected});
  kit::tooltip::attach(new_chord, i18n::tr_ui(ctx, "Pins, melody and bass carry into the new sketch. Keep shape is "
                                                   "released and incoming ties start fresh; existing steps stay unchanged."));
  // Stores this frame's button rectangle in temporary UI memory under an id made from a string. A
  // reader has to use the same string to find it.
  kit::memory(ctx).insert_temp(kit::id_of("chord-entry-new"), new_chord.rect);
  if (new_chord.clicked) f.intents.emplace_back(intent::SelectDraft{});
  ImGui::SameLine();
  if (kit::Button::ui({.label = i18n::tr_ui(ctx, "Harmony explorer"), .leading_icon = kit::IconKind::Compass,
                       .style = kit::ButtonStyle::Secondary})
          .clicked)
    f.intents.emplace_back(intent::OpenContextualHarmony{});
  ImGui::SameLine();
  if (button(i18n::tr_ui(ctx, "Voicing intent"), kit::ButtonStyle::Secondary, m.voicing_intent_selected)) {
    f.view.editors.intent.load(f.document, f.input.token);
  }
  // The same three controls serve both layouts. In the narrow popup they stack and the two buttons
  // close it; in the wide header they are joined by SameLine.
  auto tools = [&](bool in_menu) {
    if (button(i18n::tr_ui(ctx, "Hand / fingers…"), kit::ButtonStyle::Secondary, false, m.hand_enabled)) {
      f.intents.emplace_back(intent::OpenHandEditor{});
      if (in_menu) ImGui::CloseCurrentPopup();
    }
    if (!in_menu) ImGui::SameLine();
    if (button(i18n::tr_ui(ctx, "Personal shapes"), kit::ButtonStyle::Secondary)) {
      f.view.personal_shapes_open = true;
      if (in_menu) ImGui::CloseCurrentPopup();
    }
    if (!in_menu) ImGui::SameLine();
    // The checkbox edits a local copy. The document's value changes through the intent, so the box
    // is set from the model again on the next frame and shows what was really accepted.
    bool keep = m.keep_shape;
    const std::string label(i18n::tr_ui(ctx, "Keep shape"));
    if (ImGui::Checkbox(label.c_str(), &keep) && keep != m.keep_shape)
      f.intents.emplace_back(keep_shape_intent(f.document, keep));
    if (ImGui::IsItemHovered()) {
      const std::string_view hover = i18n::tr_ui(ctx, "Keep these exact fret positions when changing harmony or "
                                                      "arranging voices. Conflicting targets are refused; direct fret "
                                                      "edits remain available.");
      ImGui::SetTooltip("%.*s", int(hover.size()), hover.data());
    }
  };
  ImGui::SameLine();
  if (f.narrow) {
    const std::string more(i18n::tr_ui(ctx, "More"));
    // OpenPopup and BeginPopup must use the same name at the same id-stack level, or the popup
    // never appears.
    if (ImGui::Button(more.c_str())) ImGui::OpenPopup("stage-more");
    if (ImGui::BeginPopup("stage-more")) {
      tools(true);
      ImGui::EndPopup();
    }
  } else {
    tools(false);
  }
}

// The fingering that canvas() draws. labels is indexed like the frets, from 0 for string 6 to 5
// for string 1, and an empty label means no finger is shown.
struct Hand {
  std::vector<fret::AuthoredBarre> barres;
  std::array<std::string_view, 6> labels{};
  bool authored = false;
};

// An authored fingering takes priority and is used unchanged. Otherwise the finger search proposes
// one for the given frets; if it finds none, the result has no barres and empty labels, which
// canvas() draws as plain note markers.
Hand hand_of(const engine::domain::Document& doc, const fret::Frets& frets) {
  Hand h;
  if (doc.draft.authored_fingering) {
    h.authored = true;
    h.barres = doc.draft.authored_fingering->barres;
    for (std::size_t s = 0; s < 6; ++s) h.labels[s] = finger_text(doc.draft.authored_fingering->fingers[s]);
    return h;
  }
  // The labels are views that own no text, so this table is static to keep them valid after the
  // function returns.
  static constexpr std::string_view digits[] = {"", "1", "2", "3", "4"};
  if (auto hand = fret::traversal::assign_fingers(frets, true)) {
    // Assignments number strings from 1 to 6, while labels run the other way: string 6 goes to
    // index 0 and string 1 to index 5. The range checks keep both array lookups in bounds, and
    // finger 0 maps to empty text.
    for (const auto& a : hand->assignments)
      if (a.string >= 1 && a.string <= 6 && a.finger <= 4) h.labels[6 - a.string] = digits[a.finger];
    if (hand->barre)
      h.barres.push_back({hand->barre->fret, hand->barre->from_string, hand->barre->to_string, fret::Finger::Index});
  }
  return h;
}

// Paints the neck and handles its pointer input in one pass over the columns. Column 0 holds the
// open strings, and columns 1 to V show frets f0 to f0 + V - 1. Draw order matters, since later
// shapes cover earlier ones. Edits are queued in pending rather than applied, so the sketch stays
// the same for the whole pass.
void canvas(ImGuiContext* ctx, workspace::Frame& f, float height, std::uint8_t f0, std::uint8_t V,
            PendingAction& pending) {
  const engine::domain::Document& doc = f.document;
  const kit::Theme& theme = f.palette.theme;
  const StagePalette pal = StagePalette::of(theme.dark);
  const float width = std::max(1.0f, ImGui::GetContentRegionAvail().x);
  const ImVec2 origin = ImGui::GetCursorScreenPos();
  const float L = origin.x, T = origin.y, Rr = origin.x + width, B = origin.y + height;
  // The margins hold text drawn outside the strings: 64 on the left for string names and mute
  // marks, 28 above for captions and 34 below for fret numbers.
  const float x0 = L + 64, xr = Rr - 14, y0 = T + 28, y1 = B - 34;
  const float dx = (xr - x0) / V, dy = (y1 - y0) / 5;
  // String index 0 is at the bottom and index 5 at the top. With y0 = 28 and dy = 30, index 5 sits
  // at 28 and index 0 at 178.
  auto y = [&](std::size_t s) { return y0 + (5.0f - float(s)) * dy; };
  const float top = y0 - 18, bottom = y1 + 18;
  Draw d{ImGui::GetWindowDrawList(), ImGui::GetFont()};
  ImDrawList* dl = d.dl;
  // Fret numbers count from the capo, so a capo at 2 leaves 22 usable frets. Columns past this
  // limit still get a fret wire, but no number, inlay or clickable cell.
  const int limit = 24 - doc.capo;

  // Harmonic context.
  const auto open_pcs = doc.capo_pitch_classes();
  fret::Frets frets{};
  if (doc.draft.frets) frets = *doc.draft.frets;
  std::array<bool, 12> chord_tone{}, key_tone{};
  // Pitch classes run from 0 to 11, so 12 marks that no chord root is known.
  std::uint8_t root = 12;
  // A missing chord name and one that fails to parse take the same path: the highlighted tones
  // then come from the notes the current frets sound.
  if (auto chord = doc.draft.chord ? harmony::Chord::parse(*doc.draft.chord) : std::unexpected(harmony::HarmonyError{});
      chord) {
    root = chord->root().value();
    for (auto pc : chord->tones()) chord_tone[pc.value()] = true;
  } else {
    for (std::size_t s = 0; s < 6; ++s)
      if (frets[s].sounds()) chord_tone[(open_pcs[s].value() + frets[s].fret()) % 12] = true;
  }
  for (auto pc : doc.key.scale_pitch_classes()) key_tone[pc.value()] = true;
  const Hand hand = hand_of(doc, frets);

  // Panel, neck, grain, binding.
  dl->AddRectFilled(ImVec2(L + 2, top), ImVec2(x0 + 4, bottom), u32(pal.panel), 10.0f,
                    ImDrawFlags_RoundCornersLeft);
  dl->AddRect(ImVec2(L + 2, top), ImVec2(x0 + 4, bottom), u32(theme.border), 10.0f, ImDrawFlags_RoundCornersLeft, 1.0f);
  dl->AddRectFilled(ImVec2(x0, top), ImVec2(xr, bottom), u32(pal.wood), 10.0f, ImDrawFlags_RoundCornersRight);
  const struct {
    float f, g;
    kit::Colour c;
  } bands[] = {{0.05f, 0.16f, at_percent(pal.wood2, 62)}, {0.27f, 0.12f, at_percent(pal.panel, 48)},
               {0.45f, 0.18f, at_percent(pal.wood2, 62)}, {0.70f, 0.13f, at_percent(pal.panel, 48)},
               {0.86f, 0.10f, at_percent(pal.wood2, 62)}};
  for (const auto& b : bands)
    dl->AddRectFilled(ImVec2(x0 + 2, top + b.f * (bottom - top)), ImVec2(xr - 2, top + (b.f + b.g) * (bottom - top)),
                      u32(b.c), 4.0f);
  for (float yy : {top + 1.2f, bottom - 1.2f})
    dl->AddLine(ImVec2(x0 + 2, yy), ImVec2(xr - 8, yy), u32(at_percent(pal.edge, 55)), 1.8f);
  dl->AddRect(ImVec2(x0, top), ImVec2(xr, bottom), u32(theme.border), 10.0f, ImDrawFlags_RoundCornersRight, 1.0f);
  d.text(10, ImVec2(x0, T + 3),
         theme.text_muted, i18n::tr_ui(ctx, hand.authored ? "Authored hand" : "Automatic finger suggestions"), 0.0f);
  d.text(9, ImVec2(xr, T + 3), theme.text_muted, i18n::tr_ui(ctx, "Right-click string names for Tie / Choke"), 1.0f);

  const bool has_hand_text = doc.draft.authored_fingering.has_value();
  for (int i = 0; i <= V; ++i) {
    // With f0 = 5, columns 1, 2 and 3 show frets 5, 6 and 7, while column 0 stays fret 0 however
    // far the window has moved.
    const int n = i == 0 ? 0 : f0 - 1 + i;
    const bool shown = n <= limit;
    // The open column has a fixed centre in the left margin. Fretted columns are centred between
    // their wires, so the first one lies half a column width past x0.
    const float cx = i == 0 ? L + 20 : x0 + (i - 0.5f) * dx;
    if (shown) {
      int k = 0;
      for (const auto& b : hand.barres) {
        if (b.fret != n) continue;
        // Barres use string numbers, where string 1 is the top line, so the offset is the number
        // minus 1. A barre from string 6 to string 1 runs from y0 + 5 * dy up to y0.
        const float ya = y0 + (b.to_string - 1) * dy, yb = y0 + (b.from_string - 1) * dy;
        dl->AddLine(ImVec2(cx, ya), ImVec2(cx, yb), u32(at_percent(theme.accent, 45)), 9.0f);
        // Several authored barres can share a fret, so k staggers their labels: three steps of 8
        // to the right, with alternate groups of three lowered by 10. For k = 4 the label lands 26
        // to the right and 10 down.
        if (hand.authored)
          d.text(8.5f, ImVec2(cx + 18 + 8 * (k % 3), (ya + yb) / 2 + ((k / 3) % 2 ? 10 : 0)), theme.accent,
                 diagram::finger_label(b.finger));
        ++k;
      }
    }
    if (i >= 1) {
      const float wx = x0 + i * dx;
      dl->AddLine(ImVec2(wx, y0 - 17), ImVec2(wx, y1 + 17), u32(at_percent(pal.fret, 75)), 2.0f);
      dl->AddLine(ImVec2(wx - 0.8f, y0 - 17), ImVec2(wx - 0.8f, y1 + 17), u32(at_percent(pal.fret_highlight, 40)), 0.8f);
      if (shown) {
        auto inlay = [&](float yy) {
          dl->AddCircleFilled(ImVec2(cx, yy), 5.2f, u32(at_percent(pal.inlay, 28)));
          dl->AddCircleFilled(ImVec2(cx, yy), 3.0f, u32(at_percent(pal.inlay, 52)));
        };
        // Frets 12 and 24 get two dots, placed between strings 2 and 3 and between strings 4 and
        // 5. The single-dot frets use the middle of the neck.
        if (n == 12 || n == 24) {
          inlay(y0 + 1.5f * dy);
          inlay(y0 + 3.5f * dy);
        } else if (n == 3 || n == 5 || n == 7 || n == 9 || n == 15 || n == 17 || n == 19 || n == 21) {
          inlay((y0 + y1) / 2);
        }
        const bool marked = n == 3 || n == 5 || n == 7 || n == 9 || n == 12 || n == 15 || n == 17 || n == 19 ||
                            n == 21 || n == 24;
        d.text(marked ? 11.5f : 10.5f, ImVec2(cx, B - 11), marked ? at_percent(theme.text, 82) : theme.text_muted,
               std::to_string(n));
      }
    }
    if (!shown) continue;
    for (std::size_t s = 0; s < 6; ++s) {
      const float ys = y(s);
      // The open pitch class already includes the capo, so adding the fret number and wrapping at
      // 12 gives the note. An open value of 9 at fret 5 gives 14 % 12 = 2.
      const std::uint8_t pc = static_cast<std::uint8_t>((open_pcs[s].value() + n) % 12);
      const bool selected = n == 0 ? frets[s].is_open() : (frets[s].is_fret() && frets[s].fret() == n);
      const std::string pc_name(harmony::PitchClass(static_cast<harmony::PitchClass::Value>(pc)).name());
      const std::string label = i18n::tr_format(
          ctx, "String {string}, fret {fret}, {note}{selected}",
          {{"string", std::to_string(6 - s)}, {"fret", std::to_string(n)}, {"note", pc_name},
           {"selected", selected ? i18n::tr_ui(ctx, ", selected") : std::string_view()}});
      kit::Response r;
      // The string index separates widgets that otherwise share a name across the six rows. The
      // matching PopID comes after both branches, so neither may leave early.
      ImGui::PushID(int(s));
      if (i == 0) {
        // The string header: the open-string cell and the performance menu.
        ImGui::SetCursorScreenPos(ImVec2(cx - 17, ys - 14));
        r = kit::widget::allocate(ImVec2(34, 28), ImGui::GetID("string-performance"), kit::Sense::click_and_focus());
        const StringAction act = doc.draft_performance[s];
        if (act != StringAction::Repluck)
          d.text(10, ImVec2(cx + 16, ys - 10), theme.accent, act == StringAction::Tie ? "↝" : "⊣");
        if (r.hovered && ImGui::IsMouseReleased(ImGuiMouseButton_Right)) {
          // Records which string was clicked and the document state the menu belongs to. show()
          // compares that target with the current document and token on later frames to mark the
          // menu stale.
          f.view.string_menu = ViewState::StringMenu{s, AuthoringTarget::for_progression(doc, f.input.token), false};
          ImGui::OpenPopup("string-menu");
        }
        // Tested on each frame rather than just on the click, because ImGui popups must be
        // submitted again for as long as they stay open. It shares the id scope of the OpenPopup
        // call above.
        if (ImGui::BeginPopup("string-menu")) {
          string_performance_menu(ctx, f, s, pending);
          ImGui::EndPopup();
        }
        d.text(14, ImVec2(cx, ys), pal.bone, open_pcs[s].name());
        // Lower strings are drawn thicker: index 0 is 2.35 wide and index 5 is 0.85. The full
        // string is painted during column 0, so barres and note markers in later columns lie over
        // it.
        const float w = 0.85f + 0.3f * float(5 - s);
        dl->AddLine(ImVec2(x0, ys + 1.5f), ImVec2(xr, ys + 1.5f), IM_COL32(0, 0, 0, 65), w + 0.6f);
        dl->AddLine(ImVec2(x0, ys), ImVec2(xr, ys),
                    u32(at_percent(mix(pal.wound, pal.plain, std::min(1.0f, float(s) / 5.0f)), 85)), w);
      } else {
        // Adding the fret number to the id keeps cells on one string apart, including their
        // context menus.
        ImGui::PushID("fret");
        ImGui::PushID(n);
        // Cells are capped at 64 by 60 and centred on their column. On a wide neck with dx = 80, a
        // gap of 16 between neighbouring cells takes no clicks.
        const ImVec2 size(std::min(dx, 64.0f), std::min(dy, 60.0f));
        ImGui::SetCursorScreenPos(ImVec2(cx - size.x / 2, ys - size.y / 2));
        r = kit::widget::allocate(size, ImGui::GetID("cell"), kit::Sense::click_and_focus());
        // This opens on a right-click of the item submitted just before it, so it must stay
        // directly after the cell's allocation.
        if (ImGui::BeginPopupContextItem("fret-menu")) {
          for (const auto& e : fret_menu(ctx, doc, s, std::uint8_t(n)))
            if (kit::Button::ui({.label = e.label, .fill_width = true}).clicked) {
              pending.set(e.intent);
              ImGui::CloseCurrentPopup();
            }
          ImGui::EndPopup();
        }
        ImGui::PopID();
        ImGui::PopID();
      }
      ImGui::PopID();
      // Labels are reported only while access data is being recorded. Cells are painted by hand,
      // so this is where their role, text and rectangle are described.
      if (kit::access_recording(ctx))
        kit::report_access({r.id, kit::Role::Button, label, r.enabled, std::nullopt, std::nullopt, r.rect.Min, r.rect.Max},
                           ctx);
      if (i == 0) {
        if (r.hovered) ImGui::SetTooltip("%s", describe_string_performance(ctx, doc, s).c_str());
      } else if (r.hovered) {
        std::string hover = i18n::tr_format(ctx, "{position}\nClick to place; click again to mute this string.",
                                            {{"position", label}});
        if (has_hand_text) {
          hover += "\n";
          hover += i18n::tr_ui(ctx, "Opening a string releases its finger annotation; incompatible barres are "
                                    "removed. Undo restores the hand.");
          hover += "\n" + i18n::hand_description(ctx, doc.draft.authored_fingering);
        }
        ImGui::SetTooltip("%s", hover.c_str());
      }
      // The click is queued until the canvas is finished. The second field is 1 for the open
      // column and 2 for a fretted cell, and the third carries the fret number.
      if (r.clicked) pending.set(intent::SetStringState{s, std::uint8_t(n == 0 ? 1 : 2), std::uint8_t(n)});
      // Markers.
      const ImVec2 c(cx, ys);
      const auto& hold = doc.draft_intent.fixed[s];
      // A pinned position has a ring of radius 17, outside the hover ring at 16 and the note disc
      // at 14, so all three can be visible together. A pinned mute draws no ring.
      if (hold && !hold->is_mute() && (n == 0 ? hold->is_open() : (hold->is_fret() && hold->fret() == n)))
        dl->AddCircle(c, 17, u32(theme.warning), 0, 2.0f);
      if (r.hovered || r.has_focus) dl->AddCircle(c, 16, u32(theme.accent), 0, 1.5f);
      const kit::Colour ic = pal.interval_colour(root, pc);
      if (selected) {
        dl->AddCircleFilled(c, 14, u32(ic));
        dl->AddCircle(c, 14, IM_COL32(255, 255, 255, 115), 0, 1.5f);
        // Open strings never show a finger. When there is one, the note name moves up by 3.5 to
        // leave space for the finger label below it.
        const std::string_view finger = n == 0 ? std::string_view() : hand.labels[s];
        d.text(11.5f, ImVec2(cx, finger.empty() ? ys : ys - 3.5f), pal.on_colour, pc_name);
        if (!finger.empty()) d.text(8.5f, ImVec2(cx, ys + 6.5f), pal.on_colour, finger);
      } else if (n >= 1) {
        // Chord tones take priority over scale tones: they get a ring and a note name, while other
        // notes of the key get a small dot. Remaining cells stay blank but can still be clicked.
        if (chord_tone[pc]) {
          dl->AddCircleFilled(c, 11, u32(mix(pal.panel, ic, 0.2f)));
          dl->AddCircle(c, 11, u32(at_percent(ic, 72)), 0, 1.2f);
          d.text(10, c, mix(ic, kit::Colour::rgb(255, 255, 255), 0.35f), pc_name);
        } else if (key_tone[pc]) {
          dl->AddCircleFilled(c, 3, u32(at_percent(pal.inlay, 24)));
        }
      } else if (frets[s].is_mute()) {
        // Reached only in the open column, since fretted cells are handled above. The cross sits
        // between the string name and the neck, and an authored finger kept on a muted string is
        // shown beside it.
        d.text(16, ImVec2(L + 44, ys), at_percent(pal.bone, 72), "×");
        if (hand.authored && !hand.labels[s].empty())
          d.text(8.5f, ImVec2(L + 54, ys), theme.accent, hand.labels[s]);
      }
    }
  }
  // A window that starts at fret 1 gets a thick nut with a shadow; any later window gets a thin
  // line, showing that the neck continues to the left.
  if (f0 == 1) {
    dl->AddLine(ImVec2(x0 + 3.5f, y0 - 17), ImVec2(x0 + 3.5f, y1 + 17), IM_COL32(0, 0, 0, 95), 3.0f);
    dl->AddLine(ImVec2(x0, top), ImVec2(x0, bottom), u32(pal.bone), 5.5f);
  } else {
    dl->AddLine(ImVec2(x0, top), ImVec2(x0, bottom), u32(pal.fret), 1.8f);
  }
  // The canvas itself only takes its place; the cells above take the pointer.
  ImGui::SetCursorScreenPos(origin);
  // Placing cells moved the layout cursor around the neck. Reserving the full rectangle from the
  // origin makes the next row start below the canvas.
  ImGui::Dummy(ImVec2(width, height));
}

// Offers shape moves and fret paging, and describes the current shape. The canvas has already been
// drawn with f0, so a new page becomes visible on the next frame, after show() has passed it
// through first_fret().
void shape_row(ImGuiContext* ctx, workspace::Frame& f, std::uint8_t f0, std::uint8_t V) {
  const auto& doc = f.document;
  const kit::Theme& theme = f.palette.theme;
  if (button(i18n::tr_ui(ctx, "Move shape…"), kit::ButtonStyle::Secondary))
    f.intents.emplace_back(intent::OpenShapeTransformation{});
  ImGui::SameLine();
  if (button(i18n::tr_ui(ctx, "← Frets"), kit::ButtonStyle::Ghost)) f.view.stage_first_fret = page_back(f0, V);
  ImGui::SameLine();
  ImGui::AlignTextToFramePadding();
  ImGui::TextUnformatted(window_label(ctx, f0, V, doc.capo).c_str());
  ImGui::SameLine();
  if (button(i18n::tr_ui(ctx, "Frets →"), kit::ButtonStyle::Ghost))
    f.view.stage_first_fret = page_forward(f0, V, doc.capo);
  if (doc.draft.frets) {
    ImGui::SameLine();
    text_in(theme.text_muted, shape_stats(ctx, *doc.draft.frets));
    ImGui::SameLine();
    text_in(theme.text_muted, sounding_notes(doc, *doc.draft.frets));
    // Runs the finger search again as a check on the current shape. Failure only adds a warning;
    // the shape itself is kept.
    if (!fret::traversal::assign_fingers(*doc.draft.frets, true)) {
      ImGui::SameLine();
      text_in(theme.warning, i18n::tr_ui(ctx, "Check finger reach for this custom shape"));
    }
  }
  if (!f.narrow) {
    const StagePalette pal = StagePalette::of(theme.dark);
    ImGui::SameLine();
    ImGui::SeparatorEx(ImGuiSeparatorFlags_Vertical);
    const std::pair<const char*, kit::Colour> legend[] = {
        {"Root", pal.root}, {"3rd", pal.third}, {"5th", pal.fifth}, {"7th / Ext", pal.other}};
    for (const auto& [text, colour] : legend) {
      ImGui::SameLine();
      // The bullet is painted: the text faces carry no U+25CF glyph.
      const ImVec2 at = ImGui::GetCursorScreenPos();
      const float r = ImGui::GetFontSize() * 0.3f;
      ImGui::GetWindowDrawList()->AddCircleFilled(ImVec2(at.x + r, at.y + ImGui::GetFrameHeight() * 0.5f), r,
                                                  colour.imu32());
      ImGui::Dummy(ImVec2(2 * r, ImGui::GetFrameHeight()));
      ImGui::SameLine(0, ImGui::GetFontSize() * 0.3f);
      text_in(colour, i18n::tr_ui(ctx, text));
    }
  }
}

// Shows the search settings, the search status and the strip of resulting shapes. The settings are
// edited in place in the view state, and the search itself is requested through an intent.
void voicings(ImGuiContext* ctx, workspace::Frame& f) {
  const auto& doc = f.document;
  const kit::Theme& theme = f.palette.theme;
  engine::SearchOptions& o = f.view.search_options;
  // A copy taken before the widgets run lets one comparison below detect a change in any setting,
  // so a new control in this row needs no search trigger of its own.
  const engine::SearchOptions before = o;
  ImGui::AlignTextToFramePadding();
  text_in(theme.text_muted, i18n::tr_ui(ctx, "VOICINGS"));
  ImGui::SameLine();
  ImGui::SetNextItemWidth(138);
  if (ImGui::BeginCombo("##position", window_choice_text(ctx, o).c_str())) {
    for (const auto& c : window_choices()) {
      const std::string label(i18n::tr_ui(ctx, c.label));
      // The current choice is recognised by its first fret alone, so choices need distinct first
      // frets to be told apart here.
      if (ImGui::Selectable(label.c_str(), c.first == o.first)) {
        o.first = c.first;
        o.last = c.last;
      }
    }
    ImGui::EndCombo();
  }
  ImGui::SameLine();
  const std::string open_label(i18n::tr_ui(ctx, "Prefer open strings"));
  ImGui::Checkbox(open_label.c_str(), &o.open_first);
  ImGui::SameLine();
  const std::string barre_label(i18n::tr_ui(ctx, "Barres"));
  ImGui::Checkbox(barre_label.c_str(), &o.barre);
  ImGui::SameLine();
  // The drag control works on an int while the option is stored in 8 bits, so the value is clamped
  // to 1 to 5 before it is narrowed.
  int span = o.span;
  // The translated suffix becomes part of the number format, so a percent sign in a translation
  // would be read as a format code.
  const std::string fmt = "%d" + std::string(i18n::tr_ui(ctx, " fret reach"));
  ImGui::SetNextItemWidth(110);
  if (views::drag_int("##span", span, 1, 5, fmt))
    o.span = static_cast<std::uint8_t>(std::clamp(span, 1, 5));
  if (!(o == before)) f.intents.emplace_back(intent::SearchShapes{});
  ImGui::SameLine();
  if (f.input.search_running) text_in(theme.text_muted, i18n::tr_ui(ctx, "Finding playable shapes…"));
  else
    text_in(theme.text_muted, i18n::tr_format(ctx, "{count} alternatives",
                                              {{"count", std::to_string(f.input.shape_candidates.size())}}));
  // Notes.
  if (doc.draft.authored_fingering)
    ImGui::TextUnformatted(std::string(i18n::tr_ui(ctx, "Choosing a different shape clears the authored hand. The "
                                                        "same fret positions keep it."))
                               .c_str());
  if (f.input.search_message) text_in(theme.warning, *f.input.search_message);
  if (f.input.search_stats) {
    const auto& st = *f.input.search_stats;
    const std::string examined = std::to_string(st.examined);
    if (st.limited)
      text_in(theme.warning, i18n::tr_format(ctx, "Search limit reached · {examined} complete shapes checked. More "
                                                  "fingerings may exist.",
                                             {{"examined", examined}}));
    else
      text_in(theme.text_muted, i18n::tr_format(ctx, "{examined} complete shapes checked in the chosen hand windows",
                                                {{"examined", examined}}));
    // Refers to whichever of the two lines above was just drawn, so no other item may come between
    // them and this test.
    if (ImGui::IsItemHovered())
      ImGui::SetTooltip("%s", i18n::tr_format(ctx, "{nodes} search nodes visited. Alternatives use a physical "
                                                   "fingering model; personally playable shapes may exceed that model.",
                                              {{"nodes", std::to_string(st.nodes)}})
                                  .c_str());
  }
  // The strip.
  const auto& cands = f.input.shape_candidates;
  // The distance from one card's left edge to the next. With an item spacing of 8 it is 120, so 50
  // candidates need a strip 6000 wide.
  const float pitch = 112.0f + ImGui::GetStyle().ItemSpacing.x;
  const float scrollbar = ImGui::GetStyle().ScrollbarSize;
  ImGui::PushStyleColor(ImGuiCol_ChildBg, IM_COL32(0, 0, 0, 0));
  // The child is made taller by the scrollbar's height so that the bar doesn't cover the cards.
  // EndChild is called whatever BeginChild returns, as ImGui requires.
  if (ImGui::BeginChild("shape-scroll", ImVec2(ImGui::GetContentRegionAvail().x, kStripHeight + scrollbar), false,
                        ImGuiWindowFlags_HorizontalScrollbar)) {
    const float a = ImGui::GetScrollX();
    const float b = a + ImGui::GetWindowWidth();
    // This item gives the child its full scroll width, although only the cards in view are built
    // below. Without it the range would depend on the cards drawn and change while scrolling.
    ImGui::Dummy(ImVec2(float(cands.size()) * pitch, kStripHeight));
    const VisibleCards vis = visible_cards(a, b, pitch, cands.size());
    for (std::size_t i = vis.first; i < vis.end; ++i) {
      const auto& c = cands[i];
      ImGui::SetCursorPos(ImVec2(vis.leading_gap + float(i - vis.first) * pitch, 0));
      // These two labels are not chord names, so an empty name is passed along with the frets
      // instead.
      const bool plain_label = c.label == "Notes" || c.label == "Rest";
      const std::string label = doc.shape_chord_label(plain_label ? std::string_view() : c.label, c.frets);
      const bool selected = doc.draft.frets ? *doc.draft.frets == c.frets : false;
      // The id is the index in the full candidate list, not the position on screen, so a card
      // keeps its identity while the strip scrolls.
      ImGui::PushID(int(i));
      const kit::Response r = diagram::chord_diagram("card", label, c.frets, selected);
      ImGui::PopID();
      if (r.hovered) ImGui::SetTooltip("%s", card_hover(ctx, c).c_str());
      if (r.clicked) f.intents.emplace_back(intent::SetShapeFrets{c.frets});
    }
  }
  ImGui::EndChild();
  ImGui::PopStyleColor();
}

} // namespace

// Entry point for one frame; it needs a current ImGui context and window. Available space is read
// before anything is drawn, because each row uses some of it up.
void show(workspace::Frame& f) {
  ImGuiContext* ctx = ImGui::GetCurrentContext();
  const auto& doc = f.document;
  const float avail_w = ImGui::GetContentRegionAvail().x;
  const float avail_h = ImGui::GetContentRegionAvail().y;
  const float header_top = ImGui::GetCursorPosY();
  header_row(ctx, f);
  const float header_h = ImGui::GetCursorPosY() - header_top;
  const float H = canvas_height(avail_h, header_h, ImGui::GetStyle().ItemSpacing.y, f.narrow);
  const std::uint8_t V = fret_count(avail_w);
  f.view.stage_fret_count = V;
  const std::uint8_t f0 = first_fret(f.view.stage_first_fret, doc.capo, V);
  // The adjusted first fret is written back so that the stored position matches the window
  // actually drawn, even after a resize or capo change.
  f.view.stage_first_fret = f0;
  // This has to run before canvas(), which draws the string menu and would otherwise build it
  // without knowing that its target has changed.
  if (f.view.string_menu && !f.view.string_menu->target.matches_cells(doc, f.input.token))
    f.view.string_menu->stale = true;
  PendingAction pending;
  canvas(ctx, f, H, f0, V, pending);
  // At most one queued action is passed on per frame, and only after the canvas has finished
  // reading the document.
  if (auto action = pending.take()) f.intents.push_back(std::move(*action));
  if (auto summary = intent_summary(ctx, doc)) text_in(f.palette.theme.accent, *summary);
  shape_row(ctx, f, f0, V);
  ImGui::Dummy(ImVec2(0, 6));
  voicings(ctx, f);
  ImGui::Dummy(ImVec2(0, 9));
}

} // namespace app::stage
