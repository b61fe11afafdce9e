/*
 * Connects the workspace's slots to the view code that draws them. fill() stores one callable per
 * slot; when run with a Frame, each passes model data, view state or colours on to a show or
 * handle function, which can add intents to the frame's list. The callables that need the model
 * hold a raw pointer to it, so the ViewModel must outlive the slots and stay at the same address.
 */
#include "app/views/shell/slots.hpp"

#include <imgui.h>

#include "app/state/audio.hpp"
#include "app/views/controls.hpp"
#include "app/views/progression/chord_entry.hpp"
#include "app/views/progression/context.hpp"
#include "app/views/progression/strip.hpp"
#include "app/views/shell/title_bar.hpp"
#include "app/views/transport/playback.hpp"
#include "kit/window/native.hpp"

namespace app::shell_views {
namespace {

playback::TransportInput transport_input(const ViewModel& model, const ViewState& view) {
  playback::TransportInput in;
  in.document = &model.document;
  // A candidate counts only while a target is set as well. The pointer leads into the optional
  // held by the view state, so this input is built afresh for each draw and must not be kept.
  if (view.harmony_target && view.harmony_candidate) in.candidate = &*view.harmony_candidate;
  in.playing = model.audio.playing;
  in.arrangement_result = model.arrangement.has_value();
  // A result can exist without a current arrangement, so this flag can be false while
  // arrangement_result is true, but not the other way round.
  in.arrangement_current = model.arrangement && model.arrangement->current.has_value();
  return in;
}

context::ContextColours context_colours(const AppPalette& palette) {
  const auto& t = palette.theme;
  return {t.text_muted, t.warning, t.surface_raised, t.text, t.border};
}

} // namespace

main_menu::MenuInput menu_input(const ViewModel& model, const ViewState& view) {
  main_menu::MenuInput in;
  in.file_busy = model.file_in_flight;
  in.can_undo = model.can_undo;
  in.can_redo = model.can_redo;
  in.decision_pending = model.decision_pending;
  // Without a recovery record the three recovery fields keep the defaults of MenuInput.
  if (model.recovery) {
    in.recovery = true;
    in.recovery_error = model.recovery->last_error;
    in.attention = model.recovery->status.notices;
  }
  in.closing = model.closing;
  in.preferences_loaded = model.preferences_loaded;
  in.opening_start_project = model.opening_start_project;
  in.playing = model.audio.playing;
  in.overlay_open = workspace::any_overlay_open(view);
  return in;
}

void fill(workspace::Slots& slots, const ViewModel& model) {
  const ViewModel* m = &model;
  slots.title_bar = [m](workspace::Frame& f) {
    ImGuiContext* ctx = ImGui::GetCurrentContext();
    title_bar::TitleInput title;
    title.subtitle = title_bar::subtitle(ctx, m->dirty);
    title.icon = m->icon;
    // Without a native window, maximised and focused keep their defaults.
    if (auto* native = kit::window::native(ctx)) {
      title.maximised = native->maximised();
      title.focused = native->is_foreground();
    }
    const auto& t = f.palette.theme;
    const title_bar::TitleColours colours{t.surface, t.border, t.text, t.text_muted, t.accent};
    // Drawn inside the workspace's title panel (`title_bar::chrome`).
    if (title_bar::show(ctx, title, colours, menu_input(*m, f.view), f.view, f.intents))
      f.intents.emplace_back(intent::RequestClose{});
  };
  slots.status_bar = [m](workspace::Frame& f) {
    status_bar::show(ImGui::GetCurrentContext(), m->status, f.palette.theme.text_muted);
  };
  slots.musical_context = [](workspace::Frame& f) {
    ImGuiContext* ctx = ImGui::GetCurrentContext();
    const auto colours = context_colours(f.palette);
    context::show(ctx, f.document, f.input.token, f.view, colours, f.narrow, f.intents);
    musical_context::palette_area(f.narrow, [&](const std::array<kit::Colour, 19>&) {
      context::show_quick_chords(ctx, f.document, f.view.sevenths, f.palette, colours, f.palette.theme.dark,
                                 f.narrow, f.intents);
    });
  };
  slots.chord_entry = [m](workspace::Frame& f) {
    chord_entry::show(ImGui::GetCurrentContext(), f.document, m->token, f.view, f.intents);
  };
  slots.progression = [m](workspace::Frame& f) {
    ImGuiContext* ctx = ImGui::GetCurrentContext();
    const auto& t = f.palette.theme;
    const progression::StripColours colours{t.accent, t.text_muted, t.surface_raised, t.text,
                                            t.border, t.accent, t.on_accent, t.success};
    const progression::StripInput in{&f.document, m->search_running, m->arrangement_running, m->audio, f.narrow};
    progression::show(ctx, in, colours, f.intents, [&] {
      // One input serves both calls. The reset comes first, so that the label and the Play button
      // drawn by show() already reflect the replaced scope.
      const auto transport = transport_input(*m, f.view);
      playback::reset_unplayable_scope(f.view, transport);
      playback::show(ctx, transport, f.view, f.intents);
    });
  };
  slots.background_input = [m](workspace::Frame& f) {
    // The shortcuts get their input from the same menu_input() as the title bar's menu, so both
    // see the same flags.
    shortcuts::handle(ImGui::GetCurrentContext(), f.intents, f.view, menu_input(*m, f.view));
  };
}

} // namespace app::shell_views
