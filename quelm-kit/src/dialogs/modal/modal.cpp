/*
 * Runs a modal dialog for one frame and returns its surface rectangle and whether the user
 * dismissed it. Modal::show drives the other methods: it sizes the dialog, draws scrim, header,
 * body and footer, then adds fill and shadow. Heights known only after drawing are kept in context
 * memory for the next frame, and a repaint is requested when they change. For the same reason
 * content goes to an upper draw channel and its background is filled in beneath it afterwards.
 * Dismissal by Escape or scrim is decided last, once the surface is known.
 */
#include "kit/dialogs/modal.hpp"

#include <cmath>

#include "base/num.hpp"
#include "dialogs/container.hpp"
#include "dialogs/widgets.hpp"
#include "kit/components/card.hpp"
#include "kit/dialogs/surface.hpp"
#include "kit/paint.hpp"

namespace kit {
namespace {

// Start time of the entrance and the last pass in which the dialog was shown; a gap in the passes
// marks a reopened dialog.
struct EnterState {
  double start = 0.0;
  std::uint64_t pass = 0;
};

// Height of the body's content, measured in the last frame.
struct BodyHeight {
  float value = 0.0f;
};

// Starts fast and slows towards 1: an input of 0.5 gives 1 - 0.125 = 0.875. The clamp holds the
// result at 1 once the time is over.
float cubic_out(float x) {
  const float u = 1.0f - base::fclamp(x, 0.0f, 1.0f);
  return 1.0f - u * u * u;
}

}  // namespace

// The margin on each side is a tenth of the content size, up to 12 points horizontally and 8
// vertically: a width of 100 leaves 10, a width of 800 leaves 12.
ImRect Modal::layout(ImGuiContext* ctx) {
  const ImRect r = dialogs::content_rect(ctx);
  const float side = base::fclamp(r.GetWidth() * 0.1f, 0.0f, 12.0f);
  const float top = base::fclamp(r.GetHeight() * 0.1f, 0.0f, 8.0f);
  ImRect u(r.Min.x + side, r.Min.y + top, r.Max.x - side, r.Max.y - top);
  // The negated comparison is also true when the far edge is NaN, so that edge too is replaced by
  // one 32 points away.
  if (!(u.Max.x >= u.Min.x + 32.0f)) u.Max.x = u.Min.x + 32.0f;
  if (!(u.Max.y >= u.Min.y + 32.0f)) u.Max.y = u.Min.y + 32.0f;
  return u;
}

// The available rectangle wins over the minimum: when it is narrower than kMinWidth, the dialog
// takes its full width. A NaN width also asks for the full width, and a missing max_height for the
// full height.
ImVec2 Modal::size_in(const ImRect& u, float width, std::optional<float> max_height) {
  const float uw = u.GetWidth(), uh = u.GetHeight();
  float w = std::isnan(width) ? uw : base::fmin(width, uw);
  w = base::fmax(w, base::fmin(uw, kMinWidth));
  float h = max_height ? base::fmin(*max_height, uh) : uh;
  h = base::fmax(h, base::fmin(uh, kMinHeight));
  return {w, h};
}

// Must be called in every pass the dialog is shown, since a missed pass restarts the entrance.
// Startup dialogs and reduced motion get the default motion, and nothing is stored.
ModalMotion Modal::enter(ImGuiContext* ctx, Id id, bool startup) {
  if (startup || Theme::current(ctx).reduced_motion) return {};
  const double now = std::isfinite(ctx->Time) && ctx->Time > 0.0 ? ctx->Time : 0.0;
  const std::uint64_t pass = pass_number(ctx);
  const Id key = derive(id, "quelm-modal-enter");
  Memory& mem = memory(ctx);
  const EnterState* stored = mem.get<EnterState>(key);
  // The pass expected next, held at the maximum instead of wrapping to 0. With 41 stored, pass 42
  // continues the entrance, while pass 44 means the dialog was away and starts it again.
  const std::uint64_t next = stored == nullptr ? 0 : (stored->pass == UINT64_MAX ? UINT64_MAX : stored->pass + 1);
  const double start = stored == nullptr || next < pass ? now : stored->start;
  mem.insert_temp(key, EnterState{start, pass});

  const float e = static_cast<float>(base::fmax(now - start, 0.0));
  // 0.22 is the longest of the three durations, so repaints stop once scrim, content and lift have
  // all arrived.
  if (e < 0.22f) request_repaint(ctx);
  ModalMotion m;
  m.scrim = cubic_out(e / 0.17f);
  m.content = cubic_out(e / 0.13f);
  const float g = 8.0f * base::fclamp(e / 0.22f, 0.0f, 1.0f);
  // At g = 8 the curve reaches 1 - 9 * exp(-8), about 0.99698; dividing by that value makes the
  // lift end at 1 and the offset at 0 rather than just short of them.
  m.lift = base::fclamp((1.0f - std::exp(-g) * (1.0f + g)) / 0.99698085f, 0.0f, 1.0f);
  m.offset = 12.0f * (1.0f - m.lift);
  return m;
}

void Scrim::paint(ImGuiContext* ctx, ImDrawList* dl, bool dark, float progress) {
  dialogs::paint_scrim_rect(dl, dialogs::content_rect(ctx), 0.0f, dark, progress);
}

// Accepts either a click reported by the backdrop or a press and a release that both fall on the
// scrim. In the second way, a drag that begins inside the dialog and ends outside does not count.
// The armed flag is stored per dialog id, as press and release usually come in different frames.
bool Scrim::clicked(ImGuiContext* ctx, Id id, bool backdrop_clicked, const ImRect& surface, bool on_top,
                    std::optional<ImVec2> pointer) {
  const ImRect content = dialogs::content_rect(ctx);
  const bool on_scrim =
      pointer && dialogs::detail::contains(content, *pointer) && !dialogs::detail::contains(surface, *pointer);
  const Id key = derive(id, "scrim-armed");
  Memory& mem = memory(ctx);
  // Each press overwrites the flag, also with false, so an earlier press cannot arm a later
  // release.
  if (ctx->IO.MouseClicked[0]) mem.insert_temp(key, on_scrim && on_top);
  if (backdrop_clicked && !(pointer && dialogs::detail::contains(surface, *pointer))) {
    // Disarms as well, so the release belonging to this click is not counted a second time.
    mem.remove(key);
    return true;
  }
  if (ctx->IO.MouseReleased[0]) {
    const bool* armed = mem.get<bool>(key);
    // The flag is copied before its entry is removed, as the pointer refers into the memory.
    const bool was = armed != nullptr && *armed;
    mem.remove(key);
    return was && on_scrim;
  }
  return false;
}

// Returns the height of the band, which is known only after title and subtitle have wrapped. The
// fill is therefore drawn last, on the lower channel. Passing null for dismissed ignores the close
// button.
float Modal::header(const Theme& theme, float width, const ModalHeader& f, bool* dismissed) {
  const dialogs::DialogColours colours = dialogs::modal_colours(theme);
  ImDrawList* dl = ImGui::GetWindowDrawList();
  const ImVec2 start = ImGui::GetCursorScreenPos();
  const float s = ImGui::GetStyle().ItemSpacing.x;
  const float content_w = base::fmax(width - 36.0f, 40.0f);
  // Takes the close button and the badge off the title's width, each with its gaps. For a width of
  // 400 and a spacing of 8, with both present, 400 - 36 - 38 - 60 = 266 remain.
  const float title_w =
      base::fmax(width - 36.0f - (f.closable ? 30.0f + s : 0.0f) - (f.tone != kNoTone ? 2.0f * s + 44.0f : 0.0f), 32.0f);

  // Fill first, on the channel beneath the content.
  ImDrawListSplitter split;
  split.Split(dl, 2);
  split.SetCurrentChannel(dl, 1);
  const ImVec2 origin = start + ImVec2(20.0f, 15.0f);
  float row_h = 0.0f;
  float x = origin.x;
  if (f.tone != kNoTone) {
    ImGui::SetCursorScreenPos(ImVec2(x, origin.y));
    const ImRect badge = ToneBadge::show(theme, f.icon, f.tone);
    x += badge.GetWidth() + 8.0f + s;
    row_h = badge.GetHeight();
  }
  ImGui::SetCursorScreenPos(ImVec2(x, origin.y));
  ImGui::BeginGroup();
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(s, 2.0f));
  dialogs::widgets::label(f.title, 15.5f, colours.title, title_w);
  if (f.subtitle) dialogs::widgets::label(*f.subtitle, 12.0f, colours.subtitle, title_w);
  // Keeps the group as wide as planned even when the title is short.
  ImGui::Dummy(ImVec2(title_w, 0.0f));
  ImGui::PopStyleVar();
  ImGui::EndGroup();
  row_h = base::fmax(row_h, ImGui::GetItemRectSize().y);
  if (f.closable) {
    ImGui::SetCursorScreenPos(ImVec2(origin.x + content_w - 28.0f, origin.y));
    if (dialogs::widgets::close_button("modal-close", f.close_label) && dismissed != nullptr) *dismissed = true;
    row_h = base::fmax(row_h, 28.0f);
  }
  // 15 points above the row and 13 below: a row of 28 gives a band of 56.
  const float height = 15.0f + row_h + 13.0f;
  split.SetCurrentChannel(dl, 0);
  paint::fill_rect(dl, ImRect(start, start + ImVec2(width, height)), CornerRadius{12, 12, 0, 0},
                   Colour::from_imu32(dialogs::detail::faded(colours.header)));
  split.Merge(dl);
  ImGui::SetCursorScreenPos(start);
  ImGui::Dummy(ImVec2(width, height));
  return height;
}

float Modal::paint_footer(ImGuiContext* ctx, float width, float inner_width, ImVec2 item_spacing, Id footer_key,
                          float remembered, Colour fill, Colour separator, const std::function<void()>& footer) {
  // The separator comes first because the footer band starts at the cursor, which this row moves
  // down.
  dialogs::detail::separator_row(width, separator);
  return dialogs::detail::footer_band(ctx, width, inner_width, ImVec2(20.0f, 12.0f), item_spacing, footer_key,
                                      remembered, kMinFooterHeight, fill, footer);
}

// Call it once per frame while the dialog is open. A null context means the current one; a given
// context must be current too, because the ImGui calls here act on the current one. The body and
// footer callbacks run during the call.
ModalResult Modal::show(ImGuiContext* ctx, const ModalOptions& o, const std::function<void()>& body,
                        const std::function<void()>& footer) {
  if (ctx == nullptr) ctx = ImGui::GetCurrentContext();
  const Theme theme = Theme::current(ctx);
  const dialogs::DialogColours colours = dialogs::modal_colours(theme);
  const ImVec2 size = size_in(layout(ctx), o.width, o.max_height);
  const float width = size.x, height = size.y;
  const float inner = base::fmax(width - 40.0f, 40.0f);
  // Read before the callbacks run, so an Escape or click that closes a combo list inside the body
  // does not also dismiss the dialog.
  const bool popup_open = dialogs::detail::any_popup_open();
  bool dismissed = false;
  Memory& mem = memory(ctx);
  const Id footer_key = derive(o.id, "footer-height");
  float footer_h = 0.0f;
  if (footer) {
    const float* stored = mem.get<float>(footer_key);
    footer_h = stored != nullptr ? *stored : kMinFooterHeight;
  }
  const Id area = derive(o.id, "dialog");
  const ModalMotion motion = enter(ctx, o.id, o.startup);

  dialogs::detail::Container c = dialogs::detail::begin(ctx, o.id, area, width, motion.offset);
  if (o.startup && !c.remembered) request_discard(ctx);  // measure startup dialog before presenting the workspace
  ImDrawList* backdrop = c.backdrop->DrawList;
  Scrim::paint(ctx, backdrop, theme.dark, motion.scrim);

  // Surface content, with the content's opacity.
  const ImVec2 spacing = ImGui::GetStyle().ItemSpacing;
  const float alpha = ImGui::GetStyle().Alpha;
  const float opacity = std::isfinite(motion.content) ? base::fclamp(motion.content, 0.0f, 1.0f) : 1.0f;
  ImGui::PushStyleVar(ImGuiStyleVar_Alpha, alpha * opacity);
  // Without vertical spacing, header, separators, body and footer touch each other. The caller's
  // spacing is restored for the body and passed on to the footer.
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(spacing.x, 0.0f));
  ImDrawList* dl = ImGui::GetWindowDrawList();
  const ImVec2 top = ImGui::GetCursorScreenPos();
  ImDrawListSplitter split;
  split.Split(dl, 2);
  split.SetCurrentChannel(dl, 1);

  ModalHeader fields{o.title, o.close_label, o.subtitle, o.icon, o.tone, o.closable};
  ImGui::PushID(static_cast<int>(o.id));
  const float h = header(theme, width, fields, &dismissed);
  dialogs::detail::separator_row(width, colours.separator);
  // The height left for the body. 30 and 36 are its vertical margins, 16 + 14 and 16 + 20. With a
  // height of 500, a header of 56 and a footer of 52, 500 - 56 - 30 - 52 - 3 = 359 remain.
  const float limit = base::fmax(height - h - (footer ? 30.0f : 36.0f) - footer_h - 3.0f, 0.0f);

  // Body: margins 20, 20, 16 and 14 (with a footer) or 20.
  const float bottom = footer ? 14.0f : 20.0f;
  const ImVec2 body_pos = ImGui::GetCursorScreenPos();
  const Id body_key = derive(o.id, "modal-body-content");
  const BodyHeight* measured = mem.get<BodyHeight>(body_key);
  // Uses the height measured last frame, so a short body shrinks the dialog and a long one
  // scrolls. The first frame has no measurement and takes the whole limit.
  const float scroll_h = o.fill_height ? limit : base::fmin(measured != nullptr ? measured->value : limit, limit);
  ImGui::SetCursorScreenPos(body_pos + ImVec2(20.0f, 16.0f));
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, spacing);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
  const Id body_id = ImHashStr("modal-body", 0, o.id);
  float content_h = 0.0f;
  // The height is kept at 1 or more because ImGui reads 0 as "use the remaining space". EndChild
  // must follow whatever BeginChild returns.
  if (ImGui::BeginChild(body_id, ImVec2(inner, base::fmax(scroll_h, 1.0f)), false, ImGuiWindowFlags_NoBackground)) {
    const float y0 = ImGui::GetCursorPosY();
    body();
    // The cursor stands one item spacing past the last item, so that is taken off. The maximum
    // below also covers content placed lower than the final cursor.
    content_h = ImGui::GetCursorPosY() - y0 - ImGui::GetStyle().ItemSpacing.y;
    ImGuiWindow* w = ImGui::GetCurrentWindow();
    content_h = base::fmax(content_h, w->DC.CursorMaxPos.y - w->DC.CursorStartPos.y);
  }
  ImGui::EndChild();
  ImGui::PopStyleVar(2);
  content_h = base::fmax(content_h, 0.0f);
  // The tolerance of half a point keeps tiny differences in measurement from requesting repaints
  // for ever.
  if (measured == nullptr || std::fabs(measured->value - content_h) > 0.5f) {
    mem.insert_temp(body_key, BodyHeight{content_h});
    request_repaint(ctx);
  }
  ImGui::SetCursorScreenPos(body_pos);
  ImGui::Dummy(ImVec2(width, 16.0f + base::fmax(scroll_h, 1.0f) + bottom));
  if (footer) {
    Modal::paint_footer(ctx, width, inner, spacing, footer_key, footer_h, colours.footer, colours.separator, footer);
  }
  ImGui::PopID();
  const float surface_h = base::fmin(ImGui::GetCursorScreenPos().y - top.y, height);
  const ImRect surface(top, top + ImVec2(width, surface_h));
  split.SetCurrentChannel(dl, 0);
  // Must happen before the style variables are popped, so that the fill fades in with the content.
  paint::fill_rect(dl, surface, CornerRadius::same(12), Colour::from_imu32(dialogs::detail::faded(colours.surface)));
  split.Merge(dl);
  ImGui::PopStyleVar(2);
  dialogs::paint_surface(dl, surface, 12.0f, theme, motion.content);
  // Drawn into the backdrop's list, which puts the shadow above the scrim but beneath the dialog,
  // free of the dialog window's clipping.
  if (auto shadow = dialogs::elevation_shadow(surface, 12.0f, theme.dark, motion.lift))
    dialogs::paint_shadow_shape(backdrop, *shadow);
  dialogs::detail::end(ctx, c, area, surface.GetSize());

  // consume_escape is tested last, so the key is taken only by a dialog that will act on it.
  if (c.topmost && o.dismiss_on_escape && !popup_open && dialogs::detail::consume_escape(ctx)) dismissed = true;
  // Nothing is remembered in the first frame, so a scrim click cannot dismiss the dialog before
  // its size has been recorded.
  if (c.remembered) {
    const ImVec2 now = surface.GetSize();
    if (std::fabs(now.x - c.remembered->x) > 0.5f || std::fabs(now.y - c.remembered->y) > 0.5f) request_repaint(ctx);
    if (c.topmost && o.dismiss_on_scrim && !popup_open) {
      std::optional<ImVec2> pointer;
      if (ImGui::IsMousePosValid()) pointer = ctx->IO.MousePos;
      if (Scrim::clicked(ctx, o.id, c.backdrop_clicked, surface, dialogs::detail::pointer_on_top(ctx, c), pointer))
        dismissed = true;
    }
  }
  return {surface, dismissed};
}

}  // namespace kit
