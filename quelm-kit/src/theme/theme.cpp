/*
 * Turns a small set of theme colours and flags into a full Dear ImGui style plus the kit's extra
 * style values, and recovers such a theme from a style that was edited afterwards. Installing
 * writes the result into the context and stores a snapshot of it beside the theme. Reading the
 * current theme compares the live style with that snapshot: if they match, the stored theme is
 * returned, otherwise the differences are carried over field by field. The extras and the dark or
 * light preference are kept per context, next to the ImGuiStyle that has no room for them.
 */
#include "kit/theme.hpp"

#include <cmath>
#include <cstring>
#include <limits>

#include <imgui_internal.h>

#include "kit/layer.hpp"

namespace kit {
namespace {

// Holds the live extras of a context, the counterpart of ctx->Style. Both halves must be read and
// written together, as current_style and set_style do, or a theme is derived from a mixed style.
struct ThemeState : Plugin {
  theme::Preference preference = theme::Preference::System;
  bool system_dark = true;
  StyleExtras extras = StyleExtras::dark_preset();  // Dear ImGui starts with its dark colours
};

ImGuiContext* resolve(ImGuiContext* ctx) { return ctx != nullptr ? ctx : ImGui::GetCurrentContext(); }

ThemeState& state(ImGuiContext* ctx) { return plugin<ThemeState>(resolve(ctx)); }

// Key under which install stores the InstalledTheme and load finds it again.
const Id kThemeId = id_of("quelm-theme");

// Colours are compared at 8 bits per channel, so an edit to a float colour that is too small to
// move a channel counts as no change of colour.
Colour col(const ImGuiStyle& s, ImGuiCol c) { return Colour::from_vec4(s.Colors[c]); }
void set(ImGuiStyle& s, ImGuiCol c, Colour v) { s.Colors[c] = v.vec4(); }

// Premultiplied source-over.
Colour over(Colour src, Colour dst) {
  // The destination keeps the share that the source alpha leaves, and the source is added unscaled
  // since it already contains its alpha. With d 200, alpha 128 and s 64 this gives round(200 * 127
  // / 255) = 100, plus 64 = 164. The clamp catches sources whose channels exceed their alpha.
  auto one = [&](std::uint8_t d, std::uint8_t s) {
    const int v = static_cast<int>(std::lround(d * (255 - src.a) / 255.0)) + s;
    return static_cast<std::uint8_t>(v > 255 ? 255 : v);
  };
  return {one(dst.r, src.r), one(dst.g, src.g), one(dst.b, src.b), one(dst.a, src.a)};
}

// Scales alpha along with the colour channels, which keeps a premultiplied colour consistent.
// Adding 0.5 before truncation rounds to nearest: 255 at 0.14 gives 36.2 and so 36. Negative and
// NaN products become 0.
Colour scaled(Colour c, float f) {
  auto one = [f](std::uint8_t v) {
    const float x = v * f + 0.5f;
    return static_cast<std::uint8_t>(x >= 255.0f ? 255 : (x > 0.0f ? x : 0));
  };
  return {one(c.r), one(c.g), one(c.b), one(c.a)};
}

// The kit's sources of each theme colour in a style.
Colour panel_fill(const Style& s) { return col(s.imgui, ImGuiCol_WindowBg); }
Colour faint_bg(const Style& s) { return col(s.imgui, ImGuiCol_TableRowBgAlt); }
Colour window_fill(const Style& s) { return col(s.imgui, ImGuiCol_PopupBg); }
Colour text_colour(const Style& s) { return col(s.imgui, ImGuiCol_Text); }
Colour weak_text(const Style& s) { return col(s.imgui, ImGuiCol_TextDisabled); }
Colour noninteractive_stroke(const Style& s) { return col(s.imgui, ImGuiCol_Border); }
Colour selection_fill(const Style& s) { return col(s.imgui, ImGuiCol_TextSelectedBg); }
// Reads HeaderHovered, into which apply_to_style puts a mix of surface_raised and accent, not
// surface_hover itself. The installed surface_hover therefore can't be recovered from a style,
// only a later change to the slot can be noticed.
Colour hovered_weak_fill(const Style& s) { return col(s.imgui, ImGuiCol_HeaderHovered); }

// Two NaN values count as equal, so a NaN that sits unchanged in both styles isn't taken for an
// edit.
bool same_float(float a, float b) { return a == b || (a != a && b != b); }

}  // namespace

// These colours and shadows show only until the first install, because apply_to_style replaces
// them with values derived from the theme.
StyleExtras StyleExtras::dark_preset() {
  StyleExtras e;
  e.dark = true;
  e.hyperlink = Colour::rgb(90, 170, 255);
  e.error = Colour::rgb(255, 0, 0);
  e.warning = Colour::rgb(255, 143, 0);
  e.selection_stroke = Colour::rgb(192, 222, 255);
  e.window_shadow = {0, 20, 15, 0, Colour::black_alpha(96)};
  e.popup_shadow = {6, 10, 8, 0, Colour::black_alpha(96)};
  return e;
}

StyleExtras StyleExtras::light_preset() {
  StyleExtras e;
  e.dark = false;
  e.hyperlink = Colour::rgb(0, 155, 255);
  e.error = Colour::rgb(255, 0, 0);
  e.warning = Colour::rgb(255, 100, 0);
  e.selection_stroke = Colour::rgb(0, 83, 125);
  e.window_shadow = {0, 20, 15, 0, Colour::black_alpha(25)};
  e.popup_shadow = {6, 10, 8, 0, Colour::black_alpha(25)};
  return e;
}

Theme Theme::dark_preset() {
  Theme t;
  t.background = Colour::hex(0x0E0F14);
  t.surface = Colour::hex(0x15171E);
  t.surface_raised = Colour::hex(0x1D202A);
  t.text = Colour::hex(0xF4F5FA);
  t.text_muted = Colour::hex(0x9CA2B2);
  t.border = Colour::hex(0x2D313F);
  t.accent = Colour::hex(0x4F5DF0);
  t.accent_text = Colour::hex(0x94A3FF);
  t.on_accent = Colour::hex(0xFFFFFF);
  // Needs surface and accent to be set already. Mixing 14% of the accent into 0x15171E gives
  // 0x1D213B; for red, 21 * 0.86 + 79 * 0.14 = 29.12, rounded to 29.
  t.accent_soft = theme::mix(t.surface, t.accent, 0.14f);
  t.surface_hover = Colour::hex(0x262A36);
  t.danger = Colour::hex(0xFA786C);
  t.success = Colour::hex(0x34D399);
  t.warning = Colour::hex(0xFBBF24);
  t.reduced_motion = false;
  t.dark = true;
  t.comfortable = true;
  return t;
}

Theme Theme::light_preset() {
  Theme t;
  t.background = Colour::hex(0xF8F9FC);
  t.surface = Colour::hex(0xF0F2F7);
  t.surface_raised = Colour::hex(0xFFFFFF);
  t.text = Colour::hex(0x17191F);
  t.text_muted = Colour::hex(0x5C616E);
  t.border = Colour::hex(0xDFE3EC);
  t.accent = Colour::hex(0x4353FF);
  t.accent_text = Colour::hex(0x3442D4);
  t.on_accent = Colour::hex(0xFFFFFF);
  // The light theme takes less accent, 8%, and from_style and follow_style use the same pair of
  // shares. Change them in all of these places together.
  t.accent_soft = theme::mix(t.surface, t.accent, 0.08f);
  t.surface_hover = Colour::hex(0xE8EBF3);
  t.danger = Colour::hex(0xB91C1C);
  t.success = Colour::hex(0x0A7248);
  t.warning = Colour::hex(0xA44800);
  t.reduced_motion = false;
  t.dark = false;
  t.comfortable = true;
  return t;
}

// Writes over the style passed in, and values that no step touches, such as WindowPadding, stay as
// the caller had them. The steps must run in order, since later ones replace parts of the preset
// laid down by step 1.
void Theme::apply_to_style(const Theme& t, Style& style) {
  ImGuiStyle& s = style.imgui;
  // 1. The preset's visuals (colours, corner radii, border widths), keeping
  //    how shapes and text are rasterised.
  {
    const ImGuiStyle defaults;
    const ImGuiStyle old = s;
    // These calls fill only the colour table, so the radii and border widths are reset from a
    // default style separately. That clears leftovers of an earlier theme or edit before the later
    // steps set their own.
    if (t.dark) ImGui::StyleColorsDark(&s);
    else ImGui::StyleColorsLight(&s);
    s.WindowRounding = defaults.WindowRounding;
    s.ChildRounding = defaults.ChildRounding;
    s.PopupRounding = defaults.PopupRounding;
    s.FrameRounding = defaults.FrameRounding;
    s.GrabRounding = defaults.GrabRounding;
    s.TabRounding = defaults.TabRounding;
    s.ScrollbarRounding = defaults.ScrollbarRounding;
    s.WindowBorderSize = defaults.WindowBorderSize;
    s.ChildBorderSize = defaults.ChildBorderSize;
    s.PopupBorderSize = defaults.PopupBorderSize;
    s.FrameBorderSize = defaults.FrameBorderSize;
    s.TabBorderSize = defaults.TabBorderSize;
    s.AntiAliasedLines = old.AntiAliasedLines;
    s.AntiAliasedLinesUseTex = old.AntiAliasedLinesUseTex;
    s.AntiAliasedFill = old.AntiAliasedFill;
    s.CurveTessellationTol = old.CurveTessellationTol;
    s.CircleTessellationMaxError = old.CircleTessellationMaxError;
  }
  StyleExtras& x = style.extras;
  {
    // Copied field by field rather than as a whole, so an extras field outside this list keeps its
    // value until a later step sets it.
    const StyleExtras preset = t.dark ? StyleExtras::dark_preset() : StyleExtras::light_preset();
    x.dark = preset.dark;
    x.hyperlink = preset.hyperlink;
    x.error = preset.error;
    x.warning = preset.warning;
    x.selection_stroke = preset.selection_stroke;
    x.selection_stroke_width = preset.selection_stroke_width;
    x.text_cursor_width = preset.text_cursor_width;
    x.window_shadow = preset.window_shadow;
    x.popup_shadow = preset.popup_shadow;
    x.slider_trailing_fill = preset.slider_trailing_fill;
    x.handle_circle = preset.handle_circle;
  }

  // 2. Colours.
  set(s, ImGuiCol_WindowBg, t.background);
  set(s, ImGuiCol_TableRowBgAlt, t.surface);
  set(s, ImGuiCol_PopupBg, t.surface_raised);
  set(s, ImGuiCol_FrameBg, t.surface_raised);
  set(s, ImGuiCol_Text, t.text);
  set(s, ImGuiCol_TextDisabled, t.text_muted);
  set(s, ImGuiCol_TextSelectedBg, t.accent);
  // The extras double as storage for theme colours: from_style reads on_accent back from
  // selection_stroke, accent_text from hyperlink, and danger and warning from error and warning. A
  // change of mapping here must be made there and in follow_style too.
  x.selection_stroke = t.on_accent;
  x.selection_stroke_width = 1.0f;
  x.hyperlink = t.accent_text;
  x.error = t.danger;
  x.warning = t.warning;

  // 3. Windows and popups.
  set(s, ImGuiCol_Border, t.border);
  set(s, ImGuiCol_BorderShadow, Colour::transparent());
  s.WindowBorderSize = 1.0f;
  s.PopupBorderSize = 1.0f;
  s.WindowRounding = 10.0f;
  s.PopupRounding = 10.0f;
  const Colour shadow_colour = Colour::black_alpha(t.dark ? 150 : 38);
  const std::uint8_t blur = t.dark ? 36 : 30;
  x.window_shadow = {0, 10, blur, 0, shadow_colour};
  x.popup_shadow = {0, static_cast<std::int8_t>(t.dark ? 14 : 10), blur, 0, shadow_colour};

  // 4. Widget states. Buttons, selectable rows and tabs take the weak fills,
  //    frames (check boxes, sliders, text fields) the text-field background.
  set(s, ImGuiCol_Separator, t.border);
  // Resting buttons sit about a third of the way from surface to surface_hover. In the dark preset
  // 0x15171E and 0x262A36 give 0x1B1E26.
  const Colour inactive_weak = theme::mix(t.surface, t.surface_hover, 0.35f);
  const Colour hovered_fill = theme::mix(t.surface, t.accent, t.dark ? 0.14f : 0.06f);
  // Starts from surface_raised while hovered_fill starts from surface, so hovered buttons, rows
  // and tabs differ slightly from hovered frames.
  const Colour hovered_weak = theme::mix(t.surface_raised, t.accent, t.dark ? 0.14f : 0.07f);
  const Colour hovered_stroke = theme::mix(t.border, t.accent, 0.55f);
  set(s, ImGuiCol_Button, inactive_weak);
  set(s, ImGuiCol_ButtonHovered, hovered_weak);
  set(s, ImGuiCol_ButtonActive, t.accent_soft);
  set(s, ImGuiCol_FrameBgHovered, hovered_fill);
  set(s, ImGuiCol_FrameBgActive, t.accent_soft);
  set(s, ImGuiCol_Header, t.accent_soft);
  set(s, ImGuiCol_HeaderHovered, hovered_weak);
  set(s, ImGuiCol_HeaderActive, t.accent_soft);
  set(s, ImGuiCol_Tab, t.surface);
  set(s, ImGuiCol_TabHovered, hovered_weak);
  set(s, ImGuiCol_TabActive, t.accent_soft);
  set(s, ImGuiCol_TabUnfocused, t.surface);
  set(s, ImGuiCol_TabUnfocusedActive, t.accent_soft);
  set(s, ImGuiCol_TitleBg, t.surface);
  set(s, ImGuiCol_TitleBgActive, t.surface);
  set(s, ImGuiCol_TitleBgCollapsed, t.surface);
  set(s, ImGuiCol_MenuBarBg, t.surface);
  set(s, ImGuiCol_CheckMark, t.accent_text);
  set(s, ImGuiCol_SliderGrab, t.accent);
  set(s, ImGuiCol_SliderGrabActive, t.accent_text);
  set(s, ImGuiCol_SeparatorHovered, hovered_stroke);
  set(s, ImGuiCol_SeparatorActive, t.accent);
  set(s, ImGuiCol_ResizeGrip, Colour::transparent());
  set(s, ImGuiCol_ResizeGripHovered, hovered_stroke);
  set(s, ImGuiCol_ResizeGripActive, t.accent);
  set(s, ImGuiCol_NavHighlight, t.accent_text);
  set(s, ImGuiCol_DragDropTarget, t.accent_text);
  s.FrameBorderSize = 1.0f;
  s.FrameRounding = 6.0f;
  s.TabRounding = 6.0f;

  // 5. The text cursor.
  x.text_cursor_width = 1.5f;

  // 6. Sliders: filled track, round handles, a 3-point rail.
  x.slider_trailing_fill = true;
  x.handle_circle = true;
  x.slider_rail_height = 3.0f;
  s.GrabRounding = 12.0f;

  // 7. Spacing by density.
  if (t.comfortable) {
    s.ItemSpacing = {8.0f, 8.0f};
    s.FramePadding = {10.0f, 5.0f};
    // from_style recognises the comfortable density by an interact_height of at least 28, so this
    // value must not drop below that and the compact one must stay under it.
    x.interact_height = 28.0f;
    x.icon_width = 16.0f;
    x.icon_width_inner = 10.0f;
    x.icon_spacing = 8.0f;
  } else {
    s.ItemSpacing = {6.0f, 4.0f};
    s.FramePadding = {8.0f, 3.0f};
    x.interact_height = 24.0f;
    x.icon_width = 14.0f;
    x.icon_width_inner = 8.0f;
    x.icon_spacing = 6.0f;
  }
  // Keeps Dear ImGui's own gap between a widget and its label equal to the kit's icon spacing; it
  // has to follow the density branch that sets icon_spacing.
  s.ItemInnerSpacing.x = x.icon_spacing;
  x.menu_margin = 5.0f;

  // 8. Thin, opaque scroll bars.
  s.ScrollbarSize = 10.0f;
  s.ScrollbarRounding = 5.0f;
  s.GrabMinSize = 12.0f;
  set(s, ImGuiCol_ScrollbarBg, Colour::transparent());
  set(s, ImGuiCol_ScrollbarGrab, theme::mix(t.surface, t.border, 0.55f));
  set(s, ImGuiCol_ScrollbarGrabHovered, hovered_stroke);
  set(s, ImGuiCol_ScrollbarGrabActive, t.accent);

  // 9. Tooltips.
  x.tooltip_delay = 0.45f;

  // 10. Motion.
  if (t.reduced_motion) {
    // A zero animation_time is also the mark by which from_style and follow_style recognise
    // reduced motion.
    x.animation_time = 0.0f;
    x.scroll_duration_min = 0.0f;
    x.scroll_duration_max = 0.0f;
    x.scroll_speed = std::numeric_limits<float>::infinity();
  } else {
    x.animation_time = 0.14f;
    x.scroll_duration_min = 0.1f;
    x.scroll_duration_max = 0.3f;
    x.scroll_speed = 1000.0f;
  }
}

// Starts from a preset because a style has no slot for success, which therefore keeps the preset's
// value. The background must be read before surface, and surface and accent before accent_soft, as
// each is composited from the earlier ones.
Theme Theme::from_style(const Style& style) {
  Theme t = style.extras.dark ? dark_preset() : light_preset();
  t.background = panel_fill(style);
  // The alternate row colour may be translucent, as in Dear ImGui's own presets, so it is
  // flattened onto the background. Over an opaque background the result is opaque.
  t.surface = over(faint_bg(style), t.background);
  t.surface_raised = window_fill(style);
  t.text = text_colour(style);
  t.text_muted = weak_text(style);
  t.border = noninteractive_stroke(style);
  t.accent = selection_fill(style);
  t.accent_text = style.extras.hyperlink;
  t.on_accent = style.extras.selection_stroke;
  t.accent_soft = over(scaled(t.accent, t.dark ? 0.14f : 0.08f), t.surface);
  t.surface_hover = hovered_weak_fill(style);
  t.danger = style.extras.error;
  t.warning = style.extras.warning;
  // Written as a negated comparison so that zero, negative and NaN times all count as reduced
  // motion.
  t.reduced_motion = !(style.extras.animation_time > 0.0f);
  t.comfortable = style.extras.interact_height >= 28.0f;
  return t;
}

// Compares two styles, the installed one and the live one, and moves only the theme fields whose
// source differs between them. This preserves values that a style can't give back, such as success
// and surface_hover. A switch between dark and light discards the installed theme and rebuilds it
// from the style.
Theme Theme::follow_style(const Theme& installed, const Style& was, const Style& now) {
  if (was.extras.dark != now.extras.dark) return from_style(now);
  Theme t = installed;
  const bool panel_changed = panel_fill(was) != panel_fill(now);
  const bool faint_changed = faint_bg(was) != faint_bg(now);
  // A translucent row colour lets the background through, so surface must be flattened again when
  // only the background changed. An opaque one hides the background and surface stays as it was.
  const bool faint_translucent = faint_bg(now).a != 255;
  bool surface_recomputed = false;
  if (!panel_changed && faint_changed) {
    t.surface = over(faint_bg(now), t.background);
    surface_recomputed = true;
  } else if (panel_changed) {
    t.background = panel_fill(now);
    if (faint_changed || faint_translucent) {
      t.surface = over(faint_bg(now), t.background);
      surface_recomputed = faint_changed;
    }
  }
  auto follow = [](Colour& field, Colour before, Colour after) {
    if (before != after) field = after;
  };
  follow(t.surface_raised, window_fill(was), window_fill(now));
  follow(t.text, text_colour(was), text_colour(now));
  follow(t.text_muted, weak_text(was), weak_text(now));
  follow(t.border, noninteractive_stroke(was), noninteractive_stroke(now));
  follow(t.accent_text, was.extras.hyperlink, now.extras.hyperlink);
  follow(t.on_accent, was.extras.selection_stroke, now.extras.selection_stroke);
  follow(t.surface_hover, hovered_weak_fill(was), hovered_weak_fill(now));
  follow(t.danger, was.extras.error, now.extras.error);
  follow(t.warning, was.extras.warning, now.extras.warning);
  // accent_soft depends on both surface and accent, so it is mixed again when either may have
  // moved. The last condition covers a new background behind an unchanged translucent row colour,
  // where surface_recomputed is false although surface was flattened again.
  if (surface_recomputed || selection_fill(was) != selection_fill(now) || (panel_changed && faint_translucent)) {
    t.accent = selection_fill(now);
    t.accent_soft = theme::mix(t.surface, t.accent, t.dark ? 0.14f : 0.08f);
  }
  if (!same_float(was.extras.animation_time, now.extras.animation_time))
    t.reduced_motion = !(now.extras.animation_time > 0.0f);
  return t;
}

void Theme::install(const Theme& t, ImGuiContext* ctx) {
  ctx = resolve(ctx);
  ThemeState& st = state(ctx);
  const InstalledTheme* stored = load(ctx);
  // Skips the rebuild only if the preference, the theme and both halves of the live style all
  // match the last install. Comparing the theme alone would leave later style edits in place.
  if (theme::is_dark(ctx) == t.dark && stored != nullptr && stored->theme == t &&
      std::memcmp(&stored->style->imgui, &ctx->Style, sizeof(ImGuiStyle)) == 0 && stored->style->extras == st.extras)
    return;
  auto built = std::make_shared<Style>();
  built->imgui = ctx->Style;
  built->extras = st.extras;
  apply_to_style(t, *built);
  // Replaces a System preference with an explicit one, after which is_dark no longer looks at
  // system_dark.
  theme::set_preference(ctx, t.dark);
  ctx->Style = built->imgui;
  st.extras = built->extras;
  // The snapshot must equal what was just copied into the context, or current would see a
  // difference straight away. It is stored last because built is moved from here.
  memory(ctx).insert_temp(kThemeId, InstalledTheme{std::move(built), t});
}

// Null until a theme has been installed, which both callers check for.
const InstalledTheme* Theme::load(ImGuiContext* ctx) { return memory(resolve(ctx)).get<InstalledTheme>(kThemeId); }

Theme Theme::current(ImGuiContext* ctx) {
  ctx = resolve(ctx);
  const InstalledTheme* installed = load(ctx);
  // Common case: nobody changed the style since the install.
  if (installed != nullptr && std::memcmp(&installed->style->imgui, &ctx->Style, sizeof(ImGuiStyle)) == 0 &&
      installed->style->extras == state(ctx).extras)
    return installed->theme;
  const Style now = theme::current_style(ctx);
  // A byte difference that touches none of the followed values still yields the installed theme
  // unchanged, so failing the quick comparison only costs time.
  if (installed != nullptr) return follow_style(installed->theme, *installed->style, now);
  return from_style(now);
}

Theme Theme::scoped(ImGuiContext* ctx) { return current(ctx); }

namespace theme {

// At t 0 the result is a, at 1 it is b, and overshoot is clamped to 0..255. The alpha of both
// inputs is ignored, so translucent colours go through over instead.
Colour mix(Colour a, Colour b, float t) {
  auto one = [t](std::uint8_t x, std::uint8_t y) {
    const float v = std::round(static_cast<float>(y) * t + static_cast<float>(x) * (1.0f - t));
    return static_cast<std::uint8_t>(v >= 255.0f ? 255 : (v > 0.0f ? v : 0));
  };
  return Colour::rgb(one(a.r, b.r), one(a.g, b.g), one(a.b, b.b));
}

void set_preference(ImGuiContext* ctx, bool dark) { state(ctx).preference = dark ? Preference::Dark : Preference::Light; }

Preference preference(ImGuiContext* ctx) { return state(ctx).preference; }

void set_system_dark(ImGuiContext* ctx, bool dark) { state(ctx).system_dark = dark; }

bool is_dark(ImGuiContext* ctx) {
  const ThemeState& st = state(ctx);
  switch (st.preference) {
    case Preference::Dark: return true;
    case Preference::Light: return false;
    case Preference::System: break;
  }
  // Reports dark until set_system_dark is called, since the field starts as true.
  return st.system_dark;
}

Style current_style(ImGuiContext* ctx) {
  ctx = resolve(ctx);
  return Style{ctx->Style, state(ctx).extras};
}

// Returns the live extras by reference. A write through it is noticed by the next Theme::current,
// which compares them with the snapshot.
StyleExtras& extras(ImGuiContext* ctx) { return state(ctx).extras; }

// Leaves the preference and the installed snapshot alone, so the next Theme::current treats the
// new style as an edit and follows it.
void set_style(const Style& style, ImGuiContext* ctx) {
  ctx = resolve(ctx);
  ctx->Style = style.imgui;
  state(ctx).extras = style.extras;
}

std::array<Colour, 5> style_colours(ImGuiContext* ctx) {
  const Style s = current_style(ctx);
  // Callers depend on this order: background, text, muted text, accent, border.
  return {panel_fill(s), text_colour(s), weak_text(s), selection_fill(s), noninteractive_stroke(s)};
}

}  // namespace theme
}  // namespace kit
