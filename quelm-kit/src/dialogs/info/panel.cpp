/*
 * Draws the contents of an about dialog: a centred header with mark, name, version, platform and
 * copy button, and a footer with links on the left and buttons on the right. Rows are placed by
 * absolute screen position from widths measured beforehand, so a font size or padding changed in
 * the drawing must also change where it is measured. The header puts the diagnostics text on the
 * clipboard, the footer reports its buttons through a result code, and links open their own
 * address. Copy feedback lives in context memory under an id derived from info.id.
 */
#include <cmath>

#include "base/num.hpp"
#include "components/draw.hpp"
#include "dialogs/container.hpp"
#include "dialogs/widgets.hpp"
#include "kit/dialogs/info_panel.hpp"
#include "kit/motion.hpp"
#include "kit/paint.hpp"
#include "kit/text.hpp"
#include "kit/window/native.hpp"

namespace kit {
namespace {

namespace w = dialogs::widgets;

// Rounds to the nearest 1/32 of a point: 10.02 * 32 = 320.64 becomes 321, which gives 10.03125.
float snap32(float v) { return std::round(v * 32.0f) / 32.0f; }

using draw::alpha_of;

// The item has no width and only moves the cursor down. The gap is exactly h only while the
// vertical item spacing is 0, as InfoPanel::header sets it.
void space(float h) { ImGui::Dummy(ImVec2(0.0f, h)); }

// Places the next item of `width` centred in the available width.
void centre_next(float left, float avail, float width) {
  // The shift is clamped at 0, so an item wider than the available width starts at the left edge
  // instead of before it. With 300 available, a width of 66 is shifted by 117.
  ImGui::SetCursorScreenPos(ImVec2(left + std::round(base::fmax((avail - width) * 0.5f, 0.0f)), ImGui::GetCursorScreenPos().y));
}

// The chip has 8 points of padding on each side, is at least 28 wide and is 22 high.
// InfoPanel::header repeats these numbers to place the text beside the chip, so both places must
// agree.
void version_chip(std::string_view text, const Theme& theme) {
  const ImVec2 ts = w::measure(text, 11.0f);
  const ImVec2 pos = ImGui::GetCursorScreenPos();
  const ImRect box(pos, pos + ImVec2(base::fmax(ts.x + 16.0f, 28.0f), 22.0f));
  ImGui::ItemSize(box);
  ImGui::ItemAdd(box, 0);
  ImDrawList* dl = ImGui::GetWindowDrawList();
  dl->AddRectFilled(box.Min, box.Max,
                    dialogs::detail::faded(theme::mix(theme.surface, theme.accent_text, theme.dark ? 0.15f : 0.09f)), 5.0f);
  dl->AddRect(box.Min + ImVec2(0.5f, 0.5f), box.Max - ImVec2(0.5f, 0.5f),
              dialogs::detail::faded(draw::with_alpha(theme.accent_text, theme.dark ? 62 : 46)), 5.0f, 0, 1.0f);
  dl->AddText(ImGui::GetFont(), 11.0f, ImVec2(box.Min.x + 8.0f, std::round(box.GetCenter().y - ts.y * 0.5f)),
              dialogs::detail::faded(theme.text), text.data(), text.data() + text.size());
}

// Views into strings owned by the texts, the info and the maker settings; all three must outlive a
// Links value.
struct Links {
  std::string_view copyright, website_text, website, privacy_text, privacy;
};

// A website given in the info replaces the maker's, even when it is empty. An empty address clears
// the matching text, and an empty text is what links_width and the footer skip, so no link without
// a target is shown.
Links links_of(const AboutInfo& info, const DialogTexts& texts, const MakerSettings& maker) {
  Links l;
  l.copyright = texts[DialogTexts::kCopyright];
  l.website_text = texts[DialogTexts::kWebsite];
  l.website = info.website ? std::string_view(*info.website) : std::string_view(maker.website);
  l.privacy_text = texts[DialogTexts::kPrivacy];
  l.privacy = maker.privacy;
  if (l.website.empty()) l.website_text = {};
  if (l.privacy.empty()) l.privacy_text = {};
  return l;
}

// Each shown item after the first adds 18 points, an allowance for the dot and the 6-point gaps
// around it. Texts of 60, 40 and 70 give 60 + 58 + 88 = 206.
float links_width(const Links& l) {
  float total = 0.0f;
  int items = 0;
  for (std::string_view t : {l.copyright, l.website_text, l.privacy_text}) {
    if (t.empty()) continue;
    total += text::width(ImGui::GetFont(), 11.0f, t) + (items > 0 ? 18.0f : 0.0f);
    ++items;
  }
  return total;
}

// An estimate used only to decide whether the footer stacks; the buttons themselves are placed
// with w::button_width.
float footer_button_width(std::string_view t) { return std::round(w::measure(t, 12.0f).x + 40.0f); }

}  // namespace

// The clickable box is at least 18 points high even when the text is lower, and the text is
// centred in it. Returns true in the frame of the click, after the address was handed on for
// opening.
bool LinkButton::show(ImGuiContext* ctx, const Theme& theme, Id id, std::string_view t, std::string_view address) {
  const ImVec2 ts = text::layout_plain(ImGui::GetFont(), 11.0f, t);
  const ImVec2 pos = ImGui::GetCursorScreenPos();
  const ImRect box(pos, pos + ImVec2(ts.x, base::fmax(ts.y, 18.0f)));
  ImGui::ItemSize(box);
  // ItemSize has already reserved the space, so a clipped link keeps its place in the layout and
  // skips only interaction, access report and drawing.
  if (!ImGui::ItemAdd(box, id)) return false;
  bool hovered = false, held = false;
  const bool clicked = ImGui::ButtonBehavior(box, id, &hovered, &held);
  AccessReport a;
  a.id = id;
  a.role = Role::Link;
  a.label = std::string(t);
  a.min = box.Min;
  a.max = box.Max;
  report_access(std::move(a), ctx);
  if (hovered) ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
  // Keyboard focus counts as hovering, so a focused link gets the same highlight. The result h
  // drives both the colour mix and the opacity of the underline.
  const float h = motion::hover(ctx, id, hovered || widget::has_keyboard_focus(id));
  const Colour colour = theme::mix(theme.text_muted, theme.accent_text, h);
  ImDrawList* dl = ImGui::GetWindowDrawList();
  const float ty = std::round(box.GetCenter().y - ts.y * 0.5f);
  dl->AddText(ImGui::GetFont(), 11.0f, ImVec2(box.Min.x, ty), dialogs::detail::faded(colour), t.data(), t.data() + t.size());
  // At h = 0.05 the underline's alpha would be only about 9 of 255, so fainter ones are not drawn.
  if (h > 0.05f) {
    const float y = ty + ts.y - 0.5f;
    dl->AddLine(ImVec2(box.Min.x, y), ImVec2(box.Max.x, y), dialogs::detail::faded(draw::with_alpha(colour, alpha_of(175.0f * h))),
                1.0f);
  }
  if (clicked) window::open_address(ctx, address);
  return clicked;
}

// Returns true in the frame the copy button is clicked, with the diagnostics text already handed
// to the clipboard. The left edge and the width are read once, so that all rows are centred on the
// same axis.
bool InfoPanel::header(ImGuiContext* ctx, const Theme& theme, const AboutInfo& info, const DialogTexts& texts,
                       ImTextureID mark) {
  const float left = ImGui::GetCursorScreenPos().x;
  const float avail = ImGui::GetContentRegionAvail().x;
  // With no vertical spacing, the space() calls alone set the gaps between rows. The push is
  // undone just before the return, so an early return added in between would leave the style stack
  // unbalanced.
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(ImGui::GetStyle().ItemSpacing.x, 0.0f));
  space(6.0f);
  centre_next(left, avail, 66.0f);
  ToneMedallion::show(66.0f, Tone::Accent, theme, false, 0.0f, [&](ImDrawList* dl, const ImRect& square) {
    const ImRect inner(square.GetCenter() - ImVec2(18, 18), square.GetCenter() + ImVec2(18, 18));
    if (mark != nullptr) dl->AddImage(mark, inner.Min, inner.Max);
    else w::paint_mark(dl, inner, dialogs::detail::faded(theme.accent_text));
  });
  space(14.0f);
  centre_next(left, avail, w::measure(info.name, 22.0f).x);
  w::label(info.name, 22.0f, Colour::from_vec4(ImGui::GetStyle().Colors[ImGuiCol_Text]));

  space(8.0f);
  const std::string version = "v" + std::string(info.version);
  const std::string line = std::string(texts[DialogTexts::kBuildKind]) + " \u00B7 " + dialogs::platform_text();
  const float chip = base::fmax(text::width(ImGui::GetFont(), 11.0f, version) + 16.0f, 28.0f);
  const float line_w = text::width(ImGui::GetFont(), 11.5f, line);
  // Chip, 8-point gap and platform line are centred as one group. With 300 available, a chip of 40
  // and a line of 130, the offset is (300 - 178) / 2 = 61.
  const float offset = snap32(base::fmax((avail - (chip + 8.0f + line_w)) / 2.0f, 0.0f));
  const float row_y = ImGui::GetCursorScreenPos().y;
  ImGui::SetCursorScreenPos(ImVec2(left + offset, row_y));
  version_chip(version, theme);
  const float line_h = w::measure(line, 11.5f).y;
  ImGui::SetCursorScreenPos(ImVec2(left + offset + chip + 8.0f, row_y + std::round((22.0f - line_h) * 0.5f)));
  w::label(line, 11.5f, theme.text_muted);
  // The next row starts 22 points below this one, whatever height the label had. The empty item
  // makes ImGui count the moved cursor position towards the window's extent.
  ImGui::SetCursorScreenPos(ImVec2(left, row_y + 22.0f));
  ImGui::Dummy(ImVec2(0, 0));

  // Leaves 24 points free in total but never wraps below 180: with 190 available the result is
  // 180, not 166.
  const float wrap = base::fmax(avail - 24.0f, 180.0f);
  if (info.description) {
    space(10.0f);
    // Centring uses the measured width of the wrapped block, so a short description sits in the
    // middle instead of at the left edge of the wrap column.
    const float bw = base::fmin(w::measure(*info.description, 12.5f, wrap).x, wrap);
    centre_next(left, avail, bw);
    w::label(*info.description, 12.5f, theme.text_muted, wrap);
  }
  if (info.note) {
    space(8.0f);
    const float bw = base::fmin(w::measure(*info.note, 12.0f, wrap).x, wrap);
    centre_next(left, avail, bw);
    w::label(*info.note, 12.0f, theme::mix(theme.text, theme.text_muted, 0.22f), wrap);
  }

  space(12.0f);
  const Id copy_id = derive(info.id, "copy-info");
  // Read before the button is drawn, so a click in this frame changes the label and icon only in
  // the next one, for which start_copy_feedback requests a repaint.
  const bool copied = effects::copy_feedback_visible(ctx, copy_id);
  const std::string_view label = copied ? texts[DialogTexts::kCopied] : texts[DialogTexts::kCopyInfo];
  const IconKind icon = copied ? IconKind::CheckCircle : IconKind::Copy;
  const float bw = w::button_width(label, icon);
  centre_next(left, avail, bw);
  const ImVec2 bpos = ImGui::GetCursorScreenPos();
  // Scopes the button's fixed name to this panel's id, so that panels with different ids do not
  // share a button.
  ImGui::PushID(static_cast<int>(copy_id));
  const bool clicked = w::button("copy-info", label, ButtonStyle::Secondary, icon);
  ImGui::PopID();
  if (const std::optional<float> p = effects::copy_feedback_progress(ctx, copy_id)) {
    // The ring grows fast and then slows while it fades. At p = 0.5 it stands 7.5 points outside
    // the button and its alpha is 0.25 * 140 = 35.
    const float grow = (1.0f - (1.0f - *p) * (1.0f - *p)) * 10.0f;
    const float inv = (1.0f - *p) * (1.0f - *p);
    ImGui::GetWindowDrawList()->AddRect(bpos - ImVec2(grow, grow), bpos + ImVec2(bw, w::button_height()) + ImVec2(grow, grow),
                                        dialogs::detail::faded(draw::with_alpha(theme.success, alpha_of(inv * 140.0f))),
                                        8.0f, 0, 1.5f);
  }
  if (clicked) {
    const std::string diag = diagnostics::text(info, texts);
    ImGui::SetClipboardText(diag.c_str());
    effects::start_copy_feedback(ctx, copy_id);
  }
  ImGui::PopStyleVar();
  return clicked;
}

// Decides whether links and buttons need separate rows; without buttons they never do. The 16 is
// the least gap between both groups: links of 206 and buttons of 80 and 90 need 206 + 176 + 16 =
// 398 points, and anything narrower stacks.
bool InfoPanel::footer_stacks(const AboutInfo& info, const DialogTexts& texts, const MakerSettings& maker, float avail) {
  if (!info.show_notices && !info.show_shortcuts) return false;
  float buttons = 0.0f;
  if (info.show_shortcuts) buttons += footer_button_width(texts[DialogTexts::kShortcuts]);
  if (info.show_notices) buttons += footer_button_width(texts[DialogTexts::kNotices]);
  if (info.show_shortcuts && info.show_notices) buttons += 6.0f;
  return links_width(links_of(info, texts, maker)) + buttons + 16.0f > avail;
}

// Writes 2 to the result for Notices and 3 for Shortcuts, and leaves it untouched otherwise, so
// the caller must set it beforehand. A null result is allowed.
void InfoPanel::footer(ImGuiContext* ctx, const Theme& theme, const AboutInfo& info, const DialogTexts& texts,
                       std::uint8_t* result) {
  // This local copy must stay alive for the whole method, because the links hold views into it.
  const MakerSettings maker = dialogs::maker_settings(ctx);
  const Links links = links_of(info, texts, maker);
  const ImVec2 start = ImGui::GetCursorScreenPos();
  const float avail = ImGui::GetContentRegionAvail().x;
  const bool stack = footer_stacks(info, texts, maker, avail);

  auto buttons = [&](float right_edge, float y) {
    // Right to left: Notices at the right end, Shortcuts to its left.
    float x = right_edge;
    if (info.show_notices) {
      x -= w::button_width(texts[DialogTexts::kNotices], kNoIcon);
      ImGui::SetCursorScreenPos(ImVec2(x, y));
      if (w::button("about-notices", texts[DialogTexts::kNotices], ButtonStyle::Secondary) &&
          result != nullptr)
        *result = 2;
      // The gap is taken only after Notices was placed; without that button, Shortcuts moves to
      // the right end.
      x -= 6.0f;
    }
    if (info.show_shortcuts) {
      x -= w::button_width(texts[DialogTexts::kShortcuts], kNoIcon);
      ImGui::SetCursorScreenPos(ImVec2(x, y));
      if (w::button("about-shortcuts", texts[DialogTexts::kShortcuts], ButtonStyle::Secondary) &&
          result != nullptr)
        *result = 3;
    }
  };
  // Here y is the top of the plain text. Each item leaves x 6 points past its end, ready for the
  // next.
  auto link_row = [&](float x, float y) {
    int items = 0;
    auto separator = [&] {
      ImGui::SetCursorScreenPos(ImVec2(x, y));
      const ImVec2 s = w::label("\u00B7", 11.0f, theme.text_muted);
      x += s.x + 6.0f;
    };
    if (!links.copyright.empty()) {
      ImGui::SetCursorScreenPos(ImVec2(x, y));
      x += w::label(links.copyright, 11.0f, theme.text_muted).x + 6.0f;
      ++items;
    }
    if (!links.website_text.empty()) {
      if (items++ > 0) separator();
      // A link's box is 18 points high with its text centred, so starting it 3 points higher lines
      // a text about 12 high up with the plain labels.
      ImGui::SetCursorScreenPos(ImVec2(x, y - 3.0f));
      LinkButton::show(ctx, theme, derive(info.id, "link-web"), links.website_text, links.website);
      x += text::width(ImGui::GetFont(), 11.0f, links.website_text) + 6.0f;
    }
    if (!links.privacy_text.empty()) {
      if (items++ > 0) separator();
      ImGui::SetCursorScreenPos(ImVec2(x, y - 3.0f));
      LinkButton::show(ctx, theme, derive(info.id, "link-priv"), links.privacy_text, links.privacy);
    }
  };
  const bool any_button = info.show_notices || info.show_shortcuts;
  float height = 18.0f;
  if (stack) {
    buttons(start.x + avail, start.y);
    // The extra 3 cancels the 3 that link_row subtracts, so the link boxes start exactly 6 points
    // below the buttons.
    link_row(start.x, start.y + w::button_height() + 6.0f + 3.0f);
    height = w::button_height() + 6.0f + 18.0f;
  } else {
    const float row_h = any_button ? w::button_height() : 18.0f;
    link_row(start.x, start.y + std::round((row_h - 12.0f) * 0.5f));
    if (any_button) buttons(start.x + avail, start.y);
    height = row_h;
  }
  // The items above left the cursor wherever the last one ended. Going back to the start and
  // claiming the whole area once puts the caller's next item below the footer in both layouts.
  ImGui::SetCursorScreenPos(start);
  ImGui::Dummy(ImVec2(avail, height));
}

}  // namespace kit
