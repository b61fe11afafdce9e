/*
 * Turns a set of frets into a small clickable chord diagram and describes fingerings in words.
 * decide() settles size, labels, fret window and string marks without drawing, and chord_diagram()
 * then allocates the widget and paints that model. fret_window() fixes which frets are visible, so
 * the marks, nut and corner label all depend on it. The text helpers also feed hand_description().
 */
#include "app/views/chord_diagram.hpp"

#include <algorithm>
#include <cmath>

#include <imgui.h>
#include <imgui_internal.h>

#include "app/i18n/tr.hpp"
#include "base/utf8.hpp"

namespace app::diagram {

namespace {

// Rounds to nearest and clamps, so scaling or blending cannot wrap around a byte.
std::uint8_t channel(float v) { return static_cast<std::uint8_t>(std::clamp(std::lround(v), 0l, 255l)); }

ImU32 u32(kit::Colour c) { return c.imu32(); }

} // namespace

// Scales alpha along with the colour channels: at 55 percent, 200 becomes 110.
kit::Colour at_percent(kit::Colour c, float percent) {
  const float f = percent / 100.0f;
  return {channel(c.r * f), channel(c.g * f), channel(c.b * f), channel(c.a * f)};
}

kit::Colour mix(kit::Colour a, kit::Colour b, float t) {
  // The difference is taken in floats because it is negative whenever the second colour is darker
  // in that channel.
  auto one = [t](std::uint8_t x, std::uint8_t y) { return channel(x + (float(y) - float(x)) * t); };
  return {one(a.r, b.r), one(a.g, b.g), one(a.b, b.b), one(a.a, b.a)};
}

// The values are assigned by position, so both lists must follow the same order.
DiagramColours DiagramColours::of(bool dark) {
  using kit::Colour;
  if (dark)
    return {Colour::hex(0x271C17), Colour::hex(0xC6A272), Colour::hex(0xD6DCE6), Colour::hex(0xECE1CC),
            Colour::hex(0x868B96), Colour::hex(0x45BCAE), Colour::hex(0x3EC4A4), Colour::hex(0xF2B64C)};
  return {Colour::hex(0x483228), Colour::hex(0xD6B280), Colour::hex(0xE8ECF2), Colour::hex(0xF6EFE0),
          Colour::hex(0xA4A8B0), Colour::hex(0x149488), Colour::hex(0x0F886C), Colour::hex(0xD68A16)};
}

// Only fretted strings count. Frets 5 to 7 give base 5, top 5 and 4 rows; frets 3 to 5 give base
// 3, but top 1 and 5 rows, because low positions are drawn from the nut. With nothing fretted the
// result is base 1, top 1 and 4 rows.
FretWindow fret_window(const fret::Frets& frets) {
  std::optional<std::uint8_t> lowest, highest;
  for (const auto& f : frets) {
    if (!f.is_fret()) continue;
    lowest = lowest ? std::min(*lowest, f.fret()) : f.fret();
    highest = highest ? std::max(*highest, f.fret()) : f.fret();
  }
  FretWindow w;
  w.base = (!lowest || *lowest < 2) ? 1 : *lowest;
  w.top = w.base < 4 ? 1 : w.base;
  w.rows = highest ? static_cast<std::uint8_t>(std::max(4, int(*highest) - int(w.top) + 1)) : 4;
  return w;
}

std::string fret_caption(const fret::Frets& frets) {
  std::string out;
  for (std::size_t s = 0; s < frets.size(); ++s) {
    if (s != 0) out += ' ';
    if (frets[s].is_mute()) out += 'x';
    else if (frets[s].is_open()) out += '0';
    else out += std::to_string(frets[s].fret());
  }
  return out;
}

std::string_view finger_label(fret::Finger finger) {
  switch (finger) {
  case fret::Finger::Unknown: return "?";
  case fret::Finger::Thumb: return "T";
  case fret::Finger::Index: return "1";
  case fret::Finger::Middle: return "2";
  case fret::Finger::Ring: return "3";
  case fret::Finger::Little: return "4";
  }
  // Reached only by a value outside the listed enumerators.
  return "?";
}

// Without an authored hand it says that fingers are suggested automatically. Otherwise it lists
// one label per string, in stored order, and the number of barres.
std::string hand_summary(ImGuiContext* ctx, const std::optional<fret::AuthoredFingering>& hand) {
  if (!hand) return std::string(i18n::tr_ui(ctx, "Automatic finger suggestions"));
  std::string fingers;
  for (std::size_t s = 0; s < hand->fingers.size(); ++s) {
    if (s != 0) fingers += ' ';
    fingers += finger_label(hand->fingers[s]);
  }
  const std::string barres = std::to_string(hand->barres.size());
  return i18n::tr_format(ctx, "Authored hand S6–S1: {fingers} · {barres} barres",
                         {{"fingers", fingers}, {"barres", barres}});
}

DiagramModel decide(ImGuiContext* ctx, const std::optional<std::string>& title, const fret::Frets& frets) {
  DiagramModel m;
  m.window = fret_window(frets);
  const bool titled = title.has_value();
  // A titled card sets its own dimensions; an untitled one keeps the defaults of DiagramModel.
  if (titled) {
    m.width = 112;
    m.height = 114;
    m.string_spacing = 14;
    m.grid_height = 54;
    m.grid_top = 34;
    // Titles of eight or more scalars keep the first six plus an ellipsis: "Cmaj7#11" becomes
    // "Cmaj7#…". Decoding finds the cut, so a multi-byte accidental is not split.
    if (base::utf8::scalar_count(*title) >= 8) {
      std::size_t pos = 0;
      for (int i = 0; i < 6; ++i) (void)base::utf8::decode_next(*title, pos);
      m.title = title->substr(0, pos) + "…";
    } else {
      m.title = *title;
    }
    // Bases up to 3 are drawn from the nut and get the open label; from 4 on, the label names the
    // starting fret.
    m.corner = m.window.base <= 3
                   ? std::string(i18n::tr_ui(ctx, "diagram.open"))
                   : i18n::tr_format(ctx, "{fret} fr", {{"fret", std::to_string(m.window.base)}});
  } else if (m.window.base >= 4) {
    m.corner = std::to_string(m.window.base);
  }
  // Agrees with fret_window(), where top is 1 for every base below 4.
  m.nut = m.window.top == 1;
  m.caption = fret_caption(frets);
  bool bass_found = false;
  for (std::size_t s = 0; s < frets.size(); ++s) {
    Mark& mark = m.marks[s];
    const auto& f = frets[s];
    mark.kind = f.is_mute() ? MarkKind::Muted : f.is_open() ? MarkKind::Open : MarkKind::Fretted;
    // The first sounding string in index order is the bass, and muted strings before it are
    // skipped.
    if (f.sounds() && !bass_found) {
      mark.bass = true;
      bass_found = true;
    }
    // Rows count from the top of the window: fret 7 with top 5 lands in row 2.
    if (f.is_fret()) mark.row = static_cast<std::uint8_t>(std::max(0, int(f.fret()) - int(m.window.top)));
  }
  return m;
}

// Returns the widget's response so the caller can act on a click; nothing is selected here.
kit::Response chord_diagram(std::string_view id, const std::optional<std::string>& title, const fret::Frets& frets,
                            bool highlight) {
  ImGuiContext* ctx = ImGui::GetCurrentContext();
  const DiagramModel m = decide(ctx, title, frets);
  const kit::Theme theme = kit::Theme::scoped(ctx);
  const DiagramColours colours = DiagramColours::of(theme.dark);
  const ImGuiID wid = ImGui::GetID(id.data(), id.data() + id.size());
  kit::Response r = kit::widget::allocate(ImVec2(m.width, m.height), wid, kit::Sense::click_and_focus());
  kit::tooltip::attach(r, i18n::tr_ui(ctx, "Select this voicing"));
  // The space is already allocated, so skipping the painting of a hidden card does not shift the
  // layout.
  if (!r.visible) return r;
  ImDrawList* dl = ImGui::GetWindowDrawList();
  const ImVec2 a = r.rect.Min, b = r.rect.Max;
  dl->AddRectFilled(a, b, u32(highlight ? theme.accent_soft : theme.surface), 9.0f);
  if (highlight) dl->AddRect(a, b, u32(theme.accent), 9.0f, 0, 1.6f);
  else if (r.hovered) dl->AddRect(a, b, u32(at_percent(theme.accent, 55)), 9.0f, 0, 1.0f);
  else dl->AddRect(a, b, u32(theme.border), 9.0f, 0, 1.0f);

  ImFont* font = ImGui::GetFont();
  // The alignments are fractions of the text size: 0 puts pos at the left or top edge, 0.5 at the
  // centre, 1 at the right or bottom.
  auto text_at = [&](float size, ImVec2 pos, kit::Colour c, std::string_view text, float align_x, float align_y) {
    const ImVec2 sz = font->CalcTextSizeA(size, FLT_MAX, 0.0f, text.data(), text.data() + text.size());
    dl->AddText(font, size, ImVec2(pos.x - sz.x * align_x, pos.y - sz.y * align_y), u32(c), text.data(),
                text.data() + text.size());
  };
  const float grid_top = a.y + m.grid_top;
  const float grid_bottom = grid_top + m.grid_height;
  // Six strings leave five gaps. On a titled card that is 5 × 14 = 70, centred in 112, so the
  // first string stands 21 from the left edge.
  const float width6 = 5.0f * m.string_spacing;
  const float x_low = (a.x + b.x) * 0.5f - width6 * 0.5f;
  const float x_high = x_low + width6;
  if (title) {
    text_at(11.5f, ImVec2(a.x + 9, a.y + 11.5f), highlight ? theme.accent_text : theme.text, m.title, 0.0f, 0.5f);
    text_at(9.5f, ImVec2(b.x - 9, a.y + 11.5f), theme.text_muted, m.corner, 1.0f, 0.5f);
  } else if (!m.corner.empty()) {
    text_at(9.0f, ImVec2(a.x + 6, grid_top + 5), theme.text_muted, m.corner, 0.0f, 0.0f);
  }
  dl->AddRectFilled(ImVec2(x_low - 3, grid_top), ImVec2(x_high + 3, grid_bottom), u32(colours.wood), 3.0f);
  dl->AddRect(ImVec2(x_low - 3, grid_top), ImVec2(x_high + 3, grid_bottom), u32(at_percent(theme.border, 70)), 3.0f,
              0, 0.8f);
  for (int k = 0; k < 6; ++k) {
    const float x = x_low + k * m.string_spacing;
    dl->AddLine(ImVec2(x, grid_top), ImVec2(x, grid_bottom),
                u32(at_percent(mix(colours.wound, colours.plain, k / 5.0f), 62)), 0.95f);
  }
  // The grid height is fixed, so more rows make each one shorter: 54 over 4 rows is 13.5, over 5
  // rows 10.8.
  const float row_h = m.grid_height / m.window.rows;
  kit::Colour wire = at_percent(colours.fret_wire, 68);
  // Pins the alpha at 173, which is what 68 percent of an opaque 255 rounds to.
  wire.a = 173;
  // One wire more than there are rows, to close the bottom. The first is drawn as the thick nut
  // only when the window starts at fret 1.
  for (int i = 0; i <= m.window.rows; ++i) {
    const float y = grid_top + i * row_h;
    if (i == 0 && m.nut) dl->AddLine(ImVec2(x_low - 2, y), ImVec2(x_high + 2, y), u32(colours.nut), 2.6f);
    else dl->AddLine(ImVec2(x_low - 2, y), ImVec2(x_high + 2, y), u32(wire), 0.9f);
  }
  for (std::size_t s = 0; s < 6; ++s) {
    const float x = x_low + float(s) * m.string_spacing;
    const Mark& mark = m.marks[s];
    switch (mark.kind) {
    case MarkKind::Muted: text_at(10.5f, ImVec2(x, grid_top - 8.5f), theme.text_muted, "×", 0.5f, 0.5f); break;
    case MarkKind::Open:
      dl->AddCircle(ImVec2(x, grid_top - 8.5f), 3.4f, u32(mark.bass ? colours.bass : colours.open_ring), 0, 1.4f);
      break;
    case MarkKind::Fretted:
      // Adding half a row centres the dot between two wires: row 2 at 13.5 per row lies 33.75
      // below the grid top.
      dl->AddCircleFilled(ImVec2(x, grid_top + (mark.row + 0.5f) * row_h), 4.5f,
                          u32(mark.bass ? colours.bass : colours.fretted));
      break;
    }
  }
  // Uses the second loaded font for the caption when there is one, and otherwise the current font,
  // so the index stays in range.
  ImFont* mono = ImGui::GetIO().Fonts->Fonts.Size > 1 ? ImGui::GetIO().Fonts->Fonts[1] : font;
  const ImVec2 csz = mono->CalcTextSizeA(10.0f, FLT_MAX, 0.0f, m.caption.c_str());
  dl->AddText(mono, 10.0f, ImVec2((a.x + b.x - csz.x) * 0.5f, b.y - 10.5f - csz.y * 0.5f),
              u32(mix(theme.text, theme.text_muted, 0.55f)), m.caption.c_str());
  return r;
}

} // namespace app::diagram

namespace app::i18n {

// Extends the one-line summary with a line per barre, numbered from 1. Without an authored hand,
// the summary is the whole text.
std::string hand_description(ImGuiContext* ctx, const std::optional<fret::AuthoredFingering>& hand) {
  std::string text = diagram::hand_summary(ctx, hand);
  if (!hand) return text;
  for (std::size_t k = 0; k < hand->barres.size(); ++k) {
    const auto& b = hand->barres[k];
    const std::string_view finger =
        b.finger == fret::Finger::Unknown ? tr_ui(ctx, "Unknown") : diagram::finger_label(b.finger);
    text += "\n";
    text += tr_format(ctx, "Barre {number}: finger {finger}, fret {fret}, strings {from}–{to}",
                      {{"number", std::to_string(k + 1)},
                       {"finger", finger},
                       {"fret", std::to_string(b.fret)},
                       {"from", std::to_string(b.from_string)},
                       {"to", std::to_string(b.to_string)}});
  }
  return text;
}

} // namespace app::i18n
