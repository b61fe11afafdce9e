/*
 * Draws a card as an ImGui container whose surface is painted after its content, because the
 * frame's size is known only once the header and body are laid out. Content goes to the upper of
 * two draw channels and the shadow, fill and border to the lower, which are then merged. An
 * interactive card takes its hover animation from the state stored under its id on the previous
 * frame, then hit-tests the finished frame and stores the new state. The tone badge is a separate
 * fixed-size icon tile that shares only the theme and drawing helpers.
 */
#include "kit/components/card.hpp"

#include <string>
#include <unordered_map>

#include "base/num.hpp"
#include "components/draw.hpp"
#include "kit/motion.hpp"
#include "kit/paint.hpp"

namespace kit {
namespace {

// Per-window automatic ids of the frame in progress.
struct AutoIds final : Plugin {
  // Keyed by the id on top of the window's id stack; the value counts the cards without an
  // explicit id met so far in that scope. Starting again from zero each pass gives cards shown in
  // the same order the same ids, which stored hover state and header widths depend on.
  std::unordered_map<ImGuiID, std::uint32_t> next;
  void begin_pass(ImGuiContext*) override { next.clear(); }
};

// The sum is formed in int, so 254 + 2 is held at 255 instead of wrapping to 0.
std::uint8_t saturating_add(std::uint8_t r, int by) { return static_cast<std::uint8_t>(r + by > 255 ? 255 : r + by); }

// Whether the cursor was put beside the previous item (a horizontal layout).
bool on_same_line(const ImGuiWindow* w) {
  // At the start of a window both cursor positions are equal, so the height test alone would
  // report a row. The x test rules that out by asking for more than half a pixel past the line's
  // left edge.
  return w->DC.CursorPos.y == w->DC.CursorPosPrevLine.y &&
         w->DC.CursorPos.x > w->Pos.x + w->DC.Indent.x + w->DC.ColumnsOffset.x + 0.5f;
}

}  // namespace

// Selection takes precedence over hover, so h does not alter the colours of a selected card.
// Otherwise h runs from 0 at rest to 1 when fully hovered and sets how far the fill and border
// move.
Card::Colours Card::colours(const Theme& t, bool raised, bool bordered, bool selected, float h) {
  using theme::mix;
  const Colour base = raised ? t.surface_raised : t.surface;
  Colours c;
  if (selected) {
    c.fill = mix(base, t.accent_soft, t.dark ? 0.65f : 0.52f);
    c.border = mix(t.border, t.accent, 0.78f);
  } else if (h > 0.0f) {
    c.fill = mix(base, t.surface_raised, 0.65f * h);
    c.border = mix(t.border, t.accent, 0.45f * h);
  } else {
    c.fill = base;
    c.border = mix(base, t.border, t.dark ? 0.42f : 0.34f);
  }
  // Scaling covers alpha too, so a borderless card at h = 0 gets a fully transparent border, which
  // the stroke helper skips, and the border fades in with hover.
  if (!bordered && !selected) c.border = draw::scale(c.border, h);
  return c;
}

Card::Margins Card::margins(CardMargin margin, bool roomy) {
  switch (margin) {
    case CardMargin::Small: return roomy ? Margins{12, 12, 10, 10} : Margins{10, 10, 8, 8};
    case CardMargin::Medium: return roomy ? Margins{16, 16, 14, 14} : Margins{14, 14, 12, 12};
    case CardMargin::Large: return roomy ? Margins{22, 22, 18, 18} : Margins{18, 18, 16, 16};
  }
  // Reached only by a value outside the enumerators; it matches the compact Medium margins,
  // whatever roomy says.
  return {14, 14, 12, 12};
}

// Runs after the channels are merged, so these strokes lie over the card's content.
void Card::paint_frame(ImDrawList* dl, const ImRect& rect, std::uint8_t radius, const Theme& theme, bool raised,
                       bool selected, std::optional<Colour> outline) {
  if (!ImGui::IsRectVisible(rect.Min, rect.Max)) return;
  if (raised || theme.dark) paint::inset_border(dl, rect, CornerRadius::same(radius), draw::white(theme.dark ? 14 : 110));
  // The ring starts 1.5 px outside the frame and is 2.5 px wide, so it reaches 4 px beyond the
  // card's edge and needs that much room inside the clip rectangle.
  if (selected)
    draw::stroke_outside(dl, draw::grow(rect, 1.5f), saturating_add(radius, 2), draw::with_alpha(theme.accent, theme.dark ? 36 : 26),
                         2.5f);
  if (outline) draw::stroke_inside(dl, rect, radius, draw::scale(*outline, theme.dark ? 0.42f : 0.34f), 1.0f);
}

// A card with no stored value, as on its first frame, counts as not hovered.
bool Card::load_hover(Id card_id) {
  const bool* v = memory().get<bool>(derive(card_id, "hovered"));
  return v != nullptr && *v;
}

void Card::store_hover(Id card_id, bool hovered) { memory().insert_temp(derive(card_id, "hovered"), hovered); }

// An explicit id is hashed with the current scope, so it must be unique within that scope. Without
// one, the id depends on the card's order among such cards and on its title: changing the title or
// inserting a card before it gives a new id and drops the state stored under the old one.
Id Card::make_id(const Card& card) {
  ImGuiWindow* window = ImGui::GetCurrentWindow();
  const Id scope = window->IDStack.back();
  if (card.id) return ImHashData(&*card.id, sizeof(Id), scope);
  std::uint32_t& n = plugin<AutoIds>().next[scope];
  // The counter is hashed before it is incremented; n is a reference into the map, so the
  // increment is what sets the next card apart.
  const std::uint32_t auto_id = ImHashData(&n, sizeof n, scope);
  ++n;
  const std::string_view text = card.title ? *card.title : std::string_view("card");
  return ImHashStr(text.data(), text.size(), auto_id);
}

void Card::header(const Theme& theme, bool dark, IconKind icon, std::optional<std::string_view> title,
                  std::optional<std::string_view> subtitle, const Action& action, bool gap, Id card_id) {
  using theme::mix;
  ImGuiWindow* window = ImGui::GetCurrentWindow();
  ImDrawList* dl = window->DrawList;
  const float row_left = window->DC.CursorPos.x;
  const float avail = ImGui::GetContentRegionAvail().x;
  ImGui::BeginGroup();
  // An icon value at or beyond kIconCount means no icon, and the text then starts at the row's
  // left edge.
  if (static_cast<int>(icon) < kIconCount) {
    const ImVec2 p = window->DC.CursorPos;
    const ImRect tile(p, ImVec2(p.x + 28.0f, p.y + 28.0f));
    ImGui::Dummy({28.0f, 28.0f});
    draw::fill(dl, tile, 7.0f, mix(theme.surface, theme.accent, dark ? 0.14f : 0.09f));
    paint::inset_border(dl, tile, CornerRadius::same(7), draw::white(dark ? 16 : 95));
    draw::icon(dl, icon, tile.GetCenter(), 14.5f, mix(theme.accent_text, theme.text, 0.28f));
    ImGui::SameLine(0.0f, 5.0f);
  }
  const float used = window->DC.CursorPos.x - row_left;
  // Space for the action is held back from the text. With 300 px available and an action, the
  // column is 224 px; an icon uses 28 + 5 = 33 of them, so text wraps at 191.
  const float column = action ? base::fmax(avail - 76.0f, 80.0f) : base::fmax(avail, 80.0f);
  ImGui::BeginGroup();
  const float wrap = base::fmax(column - used, 1.0f);
  auto line = [&](std::string_view s, float size, Colour c) {
    // An empty view may hold a null pointer; the space gives the font calls real text and keeps
    // the line's height.
    if (s.empty()) s = " ";
    const ImVec2 p = window->DC.CursorPos;
    ImFont* f = draw::font();
    const ImVec2 sz = f->CalcTextSizeA(size, FLT_MAX, wrap, s.data(), s.data() + s.size());
    dl->AddText(f, size, p, c.imu32(), s.data(), s.data() + s.size(), wrap);
    ImGui::Dummy({base::fmin(sz.x, wrap), sz.y});
  };
  if (title) line(*title, 13.5f, theme.text);
  if (subtitle) line(*subtitle, 12.0f, theme.text_muted);
  if (!title && !subtitle) ImGui::Dummy({0.0f, 0.0f});
  ImGui::EndGroup();
  if (action) {
    // Right-aligned by the width the action took on the previous frame.
    const Id wid = derive(card_id, "header-action-w");
    float& width = memory().get_temp_or<float>(wid, 0.0f);
    ImGui::SameLine(0.0f, 0.0f);
    // On the first frame the stored width is 0, so the action starts at the right edge; once it
    // measures 60 px, say, a repaint is requested and it moves 60 px left. The maximum keeps it
    // from sliding back over the text.
    ImGui::SetCursorScreenPos({base::fmax(row_left + avail - width, window->DC.CursorPos.x), window->DC.CursorPos.y});
    ImGui::BeginGroup();
    action();
    ImGui::EndGroup();
    const float now = ImGui::GetItemRectSize().x;
    if (std::fabs(now - width) > 0.5f) request_repaint();
    width = now;
  }
  ImGui::EndGroup();
  // Item spacing already follows the header group: with a spacing of 4 the dummy is 6 px high and
  // ends 10 px below the header.
  if (gap) ImGui::Dummy({0.0f, 10.0f - ImGui::GetStyle().ItemSpacing.y});
}

Response Card::show(const Card& card, const Action& header_action, bool gap_under_header, const Body& body) {
  const Theme theme = Theme::scoped();
  ImGuiWindow* window = ImGui::GetCurrentWindow();
  const Id id = make_id(card);
  // This frame's hover is unknown until the content has been laid out, so the animation follows
  // the previous frame's result.
  const bool was_hovered = card.interactive && load_hover(id);
  const float h = card.interactive
                      ? motion::transition(0.1f, Easing::EaseOutCubic, nullptr, derive(id, "hover"),
                                           was_hovered ? 1.0f : 0.0f, theme.reduced_motion, true)
                            .value
                      : 0.0f;
  const Colours colours = Card::colours(theme, card.raised, card.bordered, card.selected, h);
  const Margins m = margins(card.margin, theme.comfortable);
  const bool wants_header = card.title || card.subtitle || static_cast<bool>(header_action);

  const ImVec2 start = window->DC.CursorPos;
  const float avail = ImGui::GetContentRegionAvail().x;
  // The extra 2 px are the 1 px border on both sides, matched by the 1 px offset of the inner
  // cursor.
  const float hm = m.left + m.right + 2.0f, vm = m.top + m.bottom + 2.0f;
  std::optional<float> content_width;
  // A requested width of 300 with 16 px side margins leaves 266 px for content, less if the region
  // is narrower, but at least 40. Beside another item and with no width given, content_width stays
  // empty and the card shrinks to its content.
  if (card.width) content_width = base::fmin(base::fmax(*card.width - hm, 40.0f), base::fmax(avail - hm, 40.0f));
  else if (!on_same_line(window)) content_width = base::fmax(avail - hm, 0.0f);
  const float min_content_height = card.min_height ? base::fmax(*card.min_height - vm, 16.0f) : 0.0f;

  ImDrawList* dl = window->DrawList;
  ImDrawListSplitter splitter;
  splitter.Split(dl, 2);
  splitter.SetCurrentChannel(dl, 1);
  ImGui::BeginGroup();
  const ImVec2 inner(start.x + m.left + 1.0f, start.y + m.top + 1.0f);
  ImGui::SetCursorScreenPos(inner);
  ImGui::BeginGroup();
  if (content_width) {
    ImGui::PushItemWidth(*content_width);
    // The wrap position is local to the window, so the screen coordinate is shifted by the window
    // position and scroll.
    ImGui::PushTextWrapPos(inner.x + *content_width - window->Pos.x + window->Scroll.x);
  }
  // Header and body lay out against the content width.
  const float saved_work = window->WorkRect.Max.x, saved_region = window->ContentRegionRect.Max.x;
  // Code that asks for the available width inside the card now stops at the content edge. Both
  // values must be restored after the body, or later items in the window would keep the card's
  // limit.
  if (content_width) window->WorkRect.Max.x = window->ContentRegionRect.Max.x = inner.x + *content_width;
  if (wants_header) header(theme, theme.dark, card.icon, card.title, card.subtitle, header_action, gap_under_header, id);
  if (body) body();
  window->WorkRect.Max.x = saved_work;
  window->ContentRegionRect.Max.x = saved_region;
  if (content_width) {
    ImGui::PopTextWrapPos();
    ImGui::PopItemWidth();
  }
  ImGui::EndGroup();
  ImVec2 content = ImGui::GetItemRectSize();
  // A known content width overrides the measured one, so a narrow or overflowing body does not
  // change the frame.
  if (content_width) content.x = *content_width;
  content.y = base::fmax(content.y, min_content_height);
  const ImRect frame(start, ImVec2(start.x + content.x + hm, start.y + content.y + vm));
  // The inner group covers the content only. Going back to the start and reserving the whole frame
  // makes the outer group include margins and minimum height, so following items clear the card.
  ImGui::SetCursorScreenPos(start);
  ImGui::Dummy(frame.GetSize());
  ImGui::EndGroup();

  splitter.SetCurrentChannel(dl, 0);
  if (card.raised) {
    const Shadow s = theme.dark ? Shadow{0, 4, 14, 0, Colour::black_alpha(72)} : Shadow{0, 2, 10, 0, Colour::black_alpha(12)};
    paint::shadow(dl, frame, CornerRadius::same(card.corner_radius), s);
  }
  draw::fill(dl, frame, card.corner_radius, colours.fill);
  draw::stroke_inside(dl, frame, card.corner_radius, colours.border, 1.0f);
  splitter.Merge(dl);
  paint_frame(dl, frame, card.corner_radius, theme, card.raised, card.selected, card.outline);

  Response r;
  r.id = id;
  r.rect = frame;
  r.enabled = widget::ui_enabled();
  r.visible = ImGui::IsRectVisible(frame.Min, frame.Max);
  if (!card.interactive) {
    // The last item is still the outer group here, so this tests the whole card without making it
    // a control.
    r.hovered = ImGui::IsItemHovered();
    return r;
  }
  // The whole card is one control; the content's own widgets, added first, keep their clicks.
  ImGui::ItemAdd(frame, id);
  bool hovered = false, held = false;
  r.clicked = ImGui::ButtonBehavior(frame, id, &hovered, &held);
  r.hovered = hovered;
  r.held = held;
  r.has_focus = widget::has_keyboard_focus(id);
  if (r.enabled && r.has_focus && widget::activation_key_pending()) {
    r.clicked = true;
    r.keyboard_activated = true;
  }
  if (access_recording()) report_access({id, Role::Button, std::string(card.title ? *card.title : std::string_view("Card")), r.enabled,
                 std::nullopt, std::nullopt, frame.Min, frame.Max});
  store_hover(id, r.hovered);
  // The new hover state is read only on the next frame, so a change needs one to start the
  // transition.
  if (r.hovered != was_hovered) request_repaint();
  if (r.hovered && r.enabled) ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
  if (r.has_focus)
    draw::stroke_inside(dl, draw::grow(frame, 1.5f), saturating_add(card.corner_radius, 1), theme.accent, 1.5f);
  // Must follow the activation test above, which still needs to see the pending key.
  widget::consume_activation_keys(r);
  return r;
}

ImRect ToneBadge::show(const Theme& theme, IconKind icon, Tone tone) {
  using theme::mix;
  const Colour tc = draw::tone_colour(theme, tone);
  Colour fill, border;
  if (tone == Tone::Neutral) {
    fill = theme.dark ? mix(theme.surface, theme.surface_raised, 0.55f) : theme.surface;
    border = theme.border;
  } else {
    fill = mix(theme.surface, tc, theme.dark ? 0.15f : 0.09f);
    border = mix(theme.border, tc, theme.dark ? 0.34f : 0.24f);
  }
  const Response r = widget::allocate({34.0f, 34.0f}, 0, Sense::hover());
  // The space is already allocated, so a badge scrolled out of view keeps its place in the layout
  // and still returns its rectangle.
  if (!r.visible) return r.rect;
  ImDrawList* dl = ImGui::GetWindowDrawList();
  draw::fill(dl, r.rect, 8.0f, fill);
  draw::stroke_inside(dl, r.rect, 8.0f, border, 1.0f);
  draw::icon(dl, icon, r.rect.GetCenter(), 16.5f, tc);
  return r.rect;
}

}  // namespace kit
