/*
 * Lays out and runs one frame of the main window. The entry point show opens a window over the
 * whole viewport, places the fixed panels around a central one, and then calls the dialogs and
 * prompts in its numbered order. The contents come from optional slots, callbacks that share one
 * Frame and add to one list of intents, which is returned to the caller. Rules that need no
 * drawing, such as panel sizes, accepted drops and the life of a harmony candidate, stand in
 * functions of their own. View state is shared by all of them, so the order of the calls matters.
 */
#include "app/views/workspace.hpp"

#include <algorithm>

#include <imgui.h>
#include <imgui_internal.h>

#include "app/i18n/tr.hpp"
#include "app/views/shell.hpp"
#include "app/views/shell/title_bar.hpp"
#include "app/views/stage.hpp"
#include "kit/layer.hpp"
#include "kit/theme.hpp"

namespace app::workspace {

// The result keeps pointers to the model and its document, so the model must outlive it.
Input input_of(const ViewModel& model, bool close_requested, std::span<const std::filesystem::path> dropped) {
  Input in;
  in.document = &model.document;
  in.token = model.token;
  in.dirty = model.dirty;
  in.file_operation_active = model.file_in_flight;
  in.decision_pending = model.decision_pending;
  in.closing = model.closing;
  // Readiness means that the preferences are loaded; until then show keeps the widgets disabled
  // and drop_allowed refuses files.
  in.ready = model.preferences_loaded;
  in.system_language = model.system_language;
  in.icon = model.icon;
  in.shape_candidates = model.shape_candidates;
  in.search_stats = model.search_stats;
  in.search_running = model.search_running;
  in.search_message = model.search_message;
  in.status = model.status;
  in.hand_notice = model.hand_notice;
  in.dropped_files = dropped;
  in.close_requested = close_requested;
  in.model = &model;
  return in;
}

// Fills only the two prompts. A slot left empty is skipped by show, except that the title bar,
// status bar and central panel fall back to defaults.
Slots default_slots() {
  Slots slots;
  slots.unsaved_prompt = [](Frame& f) {
    if (f.input.model) unsaved_prompt::show(ImGui::GetCurrentContext(), *f.input.model, f.intents);
  };
  slots.recovery = [](Frame& f) {
    // The pointer leads into the model's optional and is null without a model or a recovery; the
    // view is called in either case.
    const RecoveryBlock* block = f.input.model && f.input.model->recovery ? &*f.input.model->recovery : nullptr;
    recovery_view::show(ImGui::GetCurrentContext(), block, f.view, f.recovery_actions_allowed, f.intents);
  };
  return slots;
}

PanelMetrics panel_metrics(float width, bool has_steps) {
  PanelMetrics m;
  // A width of exactly kNarrowBelow still gets the wide layout.
  m.narrow = width < kNarrowBelow;
  m.musical_context = m.narrow ? Margins{22, 22, 4, 4} : Margins{22, 22, 9, 9};
  m.chord_entry = m.narrow ? Margins{22, 22, 4, 4} : Margins{22, 22, 7, 7};
  // With steps the wide panel is the taller one, 182 against 172; without steps the narrow one is,
  // 128 against 106.
  m.progression_height = has_steps ? (m.narrow ? 172.0f : 182.0f) : (m.narrow ? 128.0f : 106.0f);
  return m;
}

Rect comparison_area(float screen_left, float screen_right, float musical_bottom, float chord_bottom,
                     float progression_top) {
  const float bottom = progression_top - 8.0f;
  const float below_chord = chord_bottom + 6.0f;
  // Stays below the chord entry if at least 310 is left there, and otherwise also covers it. With
  // the progression at 700 the bottom is 692: a chord entry ending at 300 leaves 392, so the top
  // is 306; one ending at 400 leaves only 292, so the area starts 4 below the musical context.
  const float top = bottom - chord_bottom >= 310.0f ? below_chord : musical_bottom + 4.0f;
  return {screen_left + 8.0f, top, screen_right - 8.0f, bottom};
}

// A dialog with an open flag of its own has to be added here, or files dropped while it is open
// would be accepted.
bool any_overlay_open(const ViewState& v) {
  return v.about_open || v.settings_open || v.recovery_open || v.transformation_open || v.export_dialog.open ||
         v.harmony_open || v.editors.intent.open || v.editors.tuning.open || v.personal_shapes_open ||
         v.editors.hand.open || v.open_failure.has_value() || v.audio_notice.has_value();
}

// A refused drop is not kept for later; show sends no intent for it.
bool drop_allowed(const Input& in, const ViewState& view) {
  return in.ready && !in.closing && !in.decision_pending && !in.file_operation_active && !any_overlay_open(view);
}

// One drop opens one project: of an empty path, A and B, only A is returned.
std::optional<std::filesystem::path> first_dropped_path(std::span<const std::filesystem::path> dropped) {
  for (const auto& p : dropped)
    if (!p.empty()) return p;
  return std::nullopt;
}

// An explicit preference beats the system: English on a Chinese system stays English. The System
// setting gives Simplified Chinese only if the system uses it, and everything else ends in
// English.
Language effective_language(engine::AppLanguage preference, Language system) {
  if (preference == engine::AppLanguage::SimplifiedChinese) return Language::SimplifiedChinese;
  if (preference == engine::AppLanguage::System && system == Language::SimplifiedChinese)
    return Language::SimplifiedChinese;
  return Language::English;
}

// Runs before the harmony slot, so that the dialog does not work with a candidate made for cells
// or a token that have since changed.
void harmony_before(ViewState& view, const engine::domain::Document& document, const TokenRef& token) {
  if (view.harmony_target && !view.harmony_target->matches_cells(document, token)) {
    view.harmony_target.reset();
    view.harmony_candidate.reset();
  }
}

// Runs after the harmony slot and turns what the dialog left in the view into state for the rest
// of the window. The checks go from closing, through a changed selection, to a new preview. True
// means that a new candidate was taken over and another frame is needed.
bool harmony_after(ViewState& view, bool was_open, const engine::domain::Document& document, const TokenRef& token,
                   std::vector<Intent>& intents) {
  constexpr auto kCandidateScope = static_cast<std::uint64_t>(PlaybackScope::SelectedHarmony);
  // Drops the previewed candidate; a transport aimed at it returns to the current chord.
  auto drop_candidate = [&] {
    view.harmony_target.reset();
    view.harmony_candidate.reset();
    if (view.transport_scope == kCandidateScope)
      view.transport_scope = static_cast<std::uint64_t>(PlaybackScope::CurrentChord);
  };
  // Full clean-up on closing: a preview not yet picked up is discarded too, and the strip focus
  // goes back to plain only if harmony held it.
  auto release = [&] {
    drop_candidate();
    view.harmony_preview.reset();
    if (view.strip_focus == StripFocus::HarmonyTarget) view.strip_focus = StripFocus::Plain;
  };
  // A one-shot flag, cleared here so that the clean-up runs once. It is tested first and works
  // whatever was_open says.
  if (view.harmony_closed_itself) {
    view.harmony_closed_itself = false;
    release();
    return false;
  }
  if (was_open && !view.harmony_open) {
    release();
    return false;
  }
  // Must come before the preview is taken: if the selection changes and a preview arrives in the
  // same frame, the old candidate goes and the new one stays.
  if (view.harmony_selection_changed) drop_candidate();
  if (!view.harmony_preview) return false;
  // Moving from the value leaves the optional engaged, so it is reset as well; otherwise the next
  // frame would take an emptied document for a new preview.
  engine::domain::Document sketch = std::move(*view.harmony_preview);
  view.harmony_preview.reset();
  view.harmony_target = AuthoringTarget::for_progression(document, token);
  // This has to be a copy made before the audition below, which moves the sketch into its intent.
  view.harmony_candidate = sketch;
  view.transport_scope = kCandidateScope;
  view.strip_focus = StripFocus::HarmonyTarget;
  if (view.auto_audition) intents.emplace_back(intent::PlayHarmonyCandidate{std::move(sketch)});
  return true;
}

namespace {

// Slot 0 colours the chord entry and the central panel; the status bar, musical context and
// progression use the other pair.
kit::Colour fill_colour(int slot, bool dark) {
  if (slot == 0) return colour_from_abgr(dark ? 0xff120f0eu : 0xfff6f9fau);
  return colour_from_abgr(dark ? 0xff1a1615u : 0xffebf0f2u);
}
kit::Colour border_colour(bool dark) { return colour_from_abgr(dark ? 0xff3a322eu : 0xffd3dbdfu); }

enum class Edge { None, Top, Bottom };

// A fixed panel over `rect` with inner margins and a fill; returns the
// height its content took.
float panel(const char* id, ImRect rect, const Margins& m, kit::Colour fill, Edge edge, bool dark,
            const std::function<void()>& body) {
  ImGui::SetCursorScreenPos(rect.Min);
  ImGui::PushStyleColor(ImGuiCol_ChildBg, fill.imu32());
  // Padding is zero because the margins are applied by hand below, as offset and size of the inner
  // child.
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
  ImGui::PushStyleVar(ImGuiStyleVar_ChildRounding, 0.0f);
  ImGui::PushStyleVar(ImGuiStyleVar_ChildBorderSize, 0.0f);
  float content = 0;
  const ImGuiWindowFlags flags = ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoScrollWithMouse |
                                 ImGuiWindowFlags_NoSavedSettings;
  if (ImGui::BeginChild(id, rect.GetSize(), false, flags)) {
    // The inner child, and any child the body opens, would otherwise be painted with the panel's
    // fill.
    ImGui::PushStyleColor(ImGuiCol_ChildBg, IM_COL32(0, 0, 0, 0));
    ImGui::SetCursorPos(ImVec2(m.left, m.top));
    // At least 1 each way, because BeginChild takes 0 as all the remaining space and a negative
    // size as a distance from the far edge.
    const ImVec2 inner(std::max(1.0f, rect.GetWidth() - m.left - m.right),
                       std::max(1.0f, rect.GetHeight() - m.top - m.bottom));
    if (ImGui::BeginChild("body", inner, false, flags)) {
      // The group makes the whole body a single last item, so its rectangle gives the full content
      // height, even where that exceeds the panel.
      ImGui::BeginGroup();
      if (body) body();
      ImGui::EndGroup();
      content = ImGui::GetItemRectSize().y;
    }
    // EndChild is due whatever BeginChild returned; the same holds for the outer child.
    ImGui::EndChild();
    ImGui::PopStyleColor();
    ImDrawList* dl = ImGui::GetWindowDrawList();
    if (edge == Edge::Top)
      dl->AddLine(ImVec2(rect.Min.x, rect.Min.y + 0.5f), ImVec2(rect.Max.x, rect.Min.y + 0.5f),
                  border_colour(dark).imu32(), 1.0f);
    else if (edge == Edge::Bottom)
      dl->AddLine(ImVec2(rect.Min.x, rect.Max.y - 0.5f), ImVec2(rect.Max.x, rect.Max.y - 0.5f),
                  border_colour(dark).imu32(), 1.0f);
  }
  ImGui::EndChild();
  ImGui::PopStyleVar(3);
  ImGui::PopStyleColor();
  return content;
}

// The content height a panel measured last frame.
float remembered_height(const char* id) {
  // Storage and ID both belong to the current window, so reading and remembering must happen in
  // the same window and ID scope. A panel not yet measured gives 0.
  return ImGui::GetStateStorage()->GetFloat(ImGui::GetID(id), 0.0f);
}
void remember_height(const char* id, float h) { ImGui::GetStateStorage()->SetFloat(ImGui::GetID(id), h); }

// The colours are filled in by position, so this order must follow the fields of TitleColours.
title_bar::TitleColours title_colours(const AppPalette& palette) {
  const auto& t = palette.theme;
  return {t.surface, t.border, t.text, t.text_muted, t.accent};
}

void default_title_bar(Frame& f) {
  ImGui::TextUnformatted("Tavrino");
  if (f.input.dirty) {
    ImGui::SameLine();
    const std::string_view mark = i18n::tr_ui(ImGui::GetCurrentContext(), "• Unsaved");
    ImGui::TextUnformatted(mark.data(), mark.data() + mark.size());
  }
}

void default_status_bar(Frame& f) {
  ImGui::AlignTextToFramePadding();
  ImGui::PushStyleColor(ImGuiCol_Text, f.palette.theme.text_muted.imu32());
  ImGui::TextUnformatted(f.input.status.c_str());
  ImGui::PopStyleColor();
}

} // namespace

// Messages come first and push the stage down; the scrolling child then takes the space that is
// left.
void central_column(Frame& frame, const Slot& stage) {
  ImGuiContext* ctx = ImGui::GetCurrentContext();
  if (!frame.input.ready) {
    const std::string_view text = i18n::tr_ui(ctx, "Loading preferences…");
    ImGui::TextUnformatted(text.data(), text.data() + text.size());
  }
  // A notice equal to the status is left out, since the default status bar already shows that
  // text.
  if (frame.input.hand_notice && *frame.input.hand_notice != frame.input.status) {
    ImGui::PushStyleColor(ImGuiCol_Text, frame.palette.theme.warning.imu32());
    ImGui::TextUnformatted(frame.input.hand_notice->c_str());
    ImGui::PopStyleColor();
  }
  ImGui::PushStyleColor(ImGuiCol_ChildBg, IM_COL32(0, 0, 0, 0));
  if (ImGui::BeginChild("workspace-scroll", ImGui::GetContentRegionAvail(), false)) {
    if (stage) stage(frame);
  }
  ImGui::EndChild();
  ImGui::PopStyleColor();
}

// Applies no intent itself: everything asked for during the frame is in the returned list, in the
// order in which the steps below added it.
std::vector<Intent> show(const Input& input, ViewState& view, const Slots& slots) {
  ImGuiContext* ctx = ImGui::GetCurrentContext();
  // 1. Language. No frame is asked for here: the window draws on input, on
  // workers' repaints and while something animates, and waits otherwise.
  i18n::sync_window_language(ctx, view.language, input.system_language);
  // 2. Theme.
  const AppPalette palette = AppPalette::create(view.dark);
  kit::Theme::install(palette.theme, ctx);

  const ImGuiViewport* vp = ImGui::GetMainViewport();
  ImGui::SetNextWindowPos(vp->WorkPos);
  ImGui::SetNextWindowSize(vp->WorkSize);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0.0f);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 0.0f);
  ImGui::Begin("tavrino-workspace", nullptr,
               ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoSavedSettings |
                   ImGuiWindowFlags_NoBringToFrontOnFocus | ImGuiWindowFlags_NoScrollWithMouse);
  // Begin has read the three values by now; left in place they would pass on to the windows and
  // dialogs opened inside.
  ImGui::PopStyleVar(3);

  // 3. Disabled until ready and while closing.
  const bool disabled = !input.ready || input.closing;
  // Holds for widgets up to the matching EndDisabled. Intents made directly, such as the close
  // request below, still go out while the window is disabled.
  ImGui::BeginDisabled(disabled);
  // 4. Narrow layout from the full inner width.
  const ImVec2 origin = ImGui::GetCursorScreenPos();
  const float width = ImGui::GetContentRegionAvail().x;
  const float height = ImGui::GetContentRegionAvail().y;
  const bool has_steps = input.document != nullptr && !input.document->steps.empty();
  const PanelMetrics metrics = panel_metrics(width, has_steps);
  // 5. The frame's intents and document copy.
  std::vector<Intent> intents;
  // A null document becomes an empty default one, so the slots need no check of their own.
  const engine::domain::Document document = input.document ? *input.document : engine::domain::Document{};
  Frame frame{input, document, view, intents, metrics.narrow, palette};

  // 6. A dropped file.
  if (drop_allowed(input, view))
    if (auto path = first_dropped_path(input.dropped_files)) intents.emplace_back(intent::OpenProjectPath{*path});
  // 7. The platform's close request.
  if (input.close_requested) intents.emplace_back(intent::RequestClose{});
  // 8. Input on the bare workspace: the shortcuts, which also hold what is
  // pressed before the window is ready and leave a text field its own keys.
  // They run every pass: while the window closes, a decision is pending or
  // a dialog is open they act on nothing and drop what they held.
  if (slots.background_input) slots.background_input(frame);

  const bool dark = view.dark;
  const float left = origin.x, right = origin.x + width;
  // 9. Title bar: the window's own chrome panel over the top strip.
  const ImRect title_rect(origin, ImVec2(right, origin.y + kTitleBarHeight));
  title_bar::chrome(title_colours(palette), [&] {
    if (slots.title_bar) slots.title_bar(frame);
    else default_title_bar(frame);
  });
  // The title panel is a window of its own and lies just above the workspace.
  if (ImGuiWindow* title = ImGui::FindWindowByName(title_bar::kPanelId)) {
    // A higher display index lies nearer the front. The workspace is moved behind the title panel
    // only when it is in front of it, so the order of other windows is otherwise left alone.
    ImGuiWindow* self = ImGui::GetCurrentWindow();
    if (ImGui::FindWindowDisplayIndex(title) < ImGui::FindWindowDisplayIndex(self))
      ImGui::BringWindowToDisplayBehind(self, title);
  }
  // 10. The four fixed panels.
  const float bottom = origin.y + height;
  // Worked out before the progression, which stands directly on its top edge.
  const ImRect status_rect(ImVec2(left, bottom - metrics.status_height), ImVec2(right, bottom));
  panel("tavrino-statusbar", status_rect, metrics.status, fill_colour(1, dark), Edge::Top, dark, [&] {
    if (slots.status_bar) slots.status_bar(frame);
    else default_status_bar(frame);
  });
  auto top_panel = [&](const char* id, float top, const Margins& m, int fill, const Slot& slot) {
    // The height follows the content one frame late. With margins of 9 and 9, a measured 40 gives
    // 58; in the first frame nothing is measured, and 18 is raised to 20.
    const float h = std::max(20.0f, remembered_height(id) + m.top + m.bottom);
    const ImRect rect(ImVec2(left, top), ImVec2(right, top + h));
    const float used = panel(id, rect, m, fill_colour(fill, dark), Edge::Bottom, dark, [&] {
      if (slot) slot(frame);
    });
    remember_height(id, used);
    // Returned so that the next panel can start there: the chord entry hangs below the musical
    // context, and the central panel below both.
    return rect.Max.y;
  };
  const float musical_bottom =
      top_panel("musical-context", title_rect.Max.y, metrics.musical_context, 1, slots.musical_context);
  const float chord_bottom = top_panel("chord-entry", musical_bottom, metrics.chord_entry, 0, slots.chord_entry);
  const float progression_top = status_rect.Min.y - metrics.progression_height;
  panel("progression", ImRect(ImVec2(left, progression_top), ImVec2(right, status_rect.Min.y)), metrics.progression,
        fill_colour(1, dark), Edge::Top, dark, [&] {
          if (slots.progression) slots.progression(frame);
        });
  // 11. Comparison area.
  view.comparison_area = comparison_area(vp->Pos.x, vp->Pos.x + vp->Size.x, musical_bottom, chord_bottom,
                                         progression_top);
  // 12. Central panel; the harmony and compare dialogs open over it.
  const ImRect central_rect(ImVec2(left, chord_bottom), ImVec2(right, std::max(chord_bottom, progression_top)));
  // Set before the dialogs below, so they get this frame's area. In a very short window the
  // rectangle shrinks to zero height at chord_bottom instead of turning negative.
  view.dialog_area = Rect{central_rect.Min.x, central_rect.Min.y, central_rect.Max.x, central_rect.Max.y};
  panel("tavrino-central", central_rect, metrics.central, fill_colour(0, dark), Edge::None, dark, [&] {
    if (slots.central) slots.central(frame);
    else central_column(frame, stage::show);
  });

  // 13. While closing only the prompts of 20 to 22 show.
  if (!input.closing) {
    // 14. The authoring dialogs.
    for (const Slot* s : {&slots.voicing_intent, &slots.custom_tuning, &slots.personal_shapes, &slots.hand_editor})
      if (*s) (*s)(frame);
    // 15. Phrase comparison.
    if (slots.phrase_comparison) slots.phrase_comparison(frame);
    // 16. Harmony in context with its glue.
    harmony_before(view, document, input.token);
    // Must be read before the slot runs, because the dialog may clear harmony_open; harmony_after
    // needs both values to notice the closing.
    const bool harmony_was_open = view.harmony_open;
    if (slots.harmony) slots.harmony(frame);
    // The panels above are already drawn for this frame and show the new candidate only in the
    // next one.
    if (harmony_after(view, harmony_was_open, document, input.token, intents)) kit::request_repaint(ctx);
    // 17 to 19.
    if (slots.transformation) slots.transformation(frame);
    // 18. A WAV export takes the audition tone of the moment it starts.
    if (!view.export_dialog.job_running) {
      // Until the user picks a sound for the export, it follows the audition sound every frame.
      // Once a job runs, the options are left as they are.
      if (!view.export_sound_customised) view.export_sound = view.sound;
      view.export_dialog.options.sound = view.export_sound;
    }
    if (slots.export_dialog) slots.export_dialog(frame);
    if (slots.settings) slots.settings(frame);
  }
  // The prompts that must stay answerable while closing lie outside the
  // disabled scope; before start-up has finished they stay disabled.
  ImGui::EndDisabled();
  ImGui::BeginDisabled(!input.ready);
  // 20. Unsaved-changes prompt.
  const bool prompt_shown = input.decision_pending && static_cast<bool>(slots.unsaved_prompt);
  if (prompt_shown) slots.unsaved_prompt(frame);
  // 21. Recovery prompt.
  frame.recovery_actions_allowed = !prompt_shown && !input.file_operation_active && !input.closing;
  if (slots.recovery) slots.recovery(frame);
  // 22. About.
  if (view.about_open && slots.about) slots.about(frame);
  // A command-line project that could not be read, until dismissed.
  if (!prompt_shown) open_failure_view::show(ctx, view);
  // An audio failure to act on, until dismissed.
  if (!prompt_shown) audio_notice_view::show(ctx, view);
  ImGui::EndDisabled();
  ImGui::End();
  // 23. The kit handles the borderless window's edges in the window layer.
  // 24.
  return intents;
}

} // namespace app::workspace
