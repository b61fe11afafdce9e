/*
 * Runs the dialog that slides the current shape or transposes the whole project, showing the
 * outcome before it is applied. Each frame, body first takes in mode and amount, then calls
 * refresh, which keeps a preview or a refusal in the cache, and then draws from that cache. The
 * text builders take a finished preview and return lines without drawing them. Pressing Apply
 * appends an intent with the preview; the document itself is not altered here.
 */
#include "app/views/authoring/transformation.hpp"

#include <algorithm>

#include <imgui.h>

#include "app/i18n/labels.hpp"
#include "app/i18n/tr.hpp"
#include "app/views/authoring/transform_text.hpp"
#include "app/views/chord_diagram.hpp"
#include "app/views/controls.hpp"
#include "app/views/palette.hpp"
#include "kit/components/button.hpp"
#include "kit/theme.hpp"

namespace app::transformation {
namespace {

using engine::domain::Document;
using engine::domain::TransformKind;
using engine::domain::TransformPreview;

std::string key_text(ImGuiContext* ctx, const harmony::TonalKey& before, const harmony::TonalKey& after) {
  const std::string before_tonic(before.tonic.name()), after_tonic(after.tonic.name());
  const std::string before_mode(i18n::mode_label(ctx, static_cast<std::size_t>(before.mode)));
  const std::string after_mode(i18n::mode_label(ctx, static_cast<std::size_t>(after.mode)));
  return i18n::tr_format(ctx, "{before_tonic} {before_mode} → {after_tonic} {after_mode}",
                         {{"before_tonic", before_tonic},
                          {"before_mode", before_mode},
                          {"after_tonic", after_tonic},
                          {"after_mode", after_mode}});
}

// Silent strings stay in the line as ×, so two shapes can be compared place by place. Index 0,
// which string_lines numbers as string 6, comes first.
std::string joined_names(const fret::Pitches& pitches) {
  const auto names = i18n::note_names(pitches);
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ' ';
    out += names[i];
  }
  return out;
}

void highlighted_note(std::string_view text) {
  const kit::Colour colour = colour_from_abgr(kit::theme::is_dark() ? 0xff41b8f5u : 0xff0e72c2u);
  ImGui::PushStyleColor(ImGuiCol_Text, colour.imu32());
  ImGui::TextWrapped("%s", std::string(text).c_str());
  ImGui::PopStyleColor();
}

void wrapped(ImGuiContext* ctx, std::string_view literal) {
  ImGui::TextWrapped("%s", std::string(i18n::tr_ui(ctx, literal)).c_str());
}

} // namespace

// Rebuilds when the controls changed, the document differs from the one last previewed, or nothing
// is cached yet, and returns whether it did. Mode and amount are not compared here, so the caller
// has to report a change to them through controls_changed; otherwise the old preview would stay.
bool refresh(const TransformationState& settings, Cache& cache, const Document& document, bool controls_changed) {
  if (controls_changed) cache.preview = std::monostate{};
  const bool stale = !cache.previewed_document || !(*cache.previewed_document == document) ||
                     std::holds_alternative<std::monostate>(cache.preview);
  if (!stale) return false;
  auto built = settings.mode == TransformationMode::Transpose ? document.preview_transpose(settings.amount)
                                                              : document.preview_slide(settings.amount);
  if (built) cache.preview = std::move(*built);
  else cache.preview = display_text(built.error());
  // Recorded for a refusal too, so a failing move is not worked out again each frame while nothing
  // changes.
  cache.previewed_document = document;
  return true;
}

Comparison comparison(ImGuiContext* ctx, const TransformPreview& preview) {
  Comparison out;
  out.before_label = i18n::tr_format(
      ctx, "Before · {shape}", {{"shape", i18n::shape_label(ctx, preview.before, preview.before.draft)}});
  out.after_label = i18n::tr_format(
      ctx, "After · {shape}", {{"shape", i18n::shape_label(ctx, preview.after, preview.after.draft)}});
  out.key_line = key_text(ctx, preview.before.key, preview.after.key);
  if (preview.kind == TransformKind::Transpose)
    out.step_count_line =
        i18n::tr_format(ctx, "{count} progression steps", {{"count", std::to_string(preview.after.steps.size())}});
  // Equal documents disable Apply, as when the move leaves every value as it was.
  out.apply_enabled = !(preview.after == preview.before);
  return out;
}

// Compares sounding pitches rather than frets and lists just the strings that differ; the result
// is empty if either side has no frets. Index 0 is shown as string 6, so a change at index 2 reads
// "String 4". Two muted strings count as equal.
std::vector<std::string> string_lines(ImGuiContext* ctx, const TransformPreview& preview) {
  std::vector<std::string> out;
  if (!preview.before.draft.frets || !preview.after.draft.frets) return out;
  const fret::Pitches before = preview.before.shape_pitches(*preview.before.draft.frets);
  const fret::Pitches after = preview.after.shape_pitches(*preview.after.draft.frets);
  const std::string muted(i18n::tr_ui(ctx, "muted"));
  for (std::size_t i = 0; i < fret::kStringCount; ++i) {
    if (before[i] == after[i]) continue;
    out.push_back(i18n::tr_format(ctx, "String {number}: {before} → {after}",
                                  {{"number", std::to_string(6 - i)},
                                   {"before", before[i] ? i18n::note_name(*before[i]) : muted},
                                   {"after", after[i] ? i18n::note_name(*after[i]) : muted}}));
  }
  return out;
}

std::vector<std::string> step_pitch_lines(ImGuiContext* ctx, const TransformPreview& preview) {
  std::vector<std::string> out;
  if (preview.kind != TransformKind::Transpose) return out;
  // The smaller size bounds the index for both lists.
  const std::size_t count = std::min(preview.before.steps.size(), preview.after.steps.size());
  for (std::size_t i = 0; i < count; ++i) {
    const auto& before = preview.before.steps[i].shape.frets;
    const auto& after = preview.after.steps[i].shape.frets;
    // Skipping leaves the numbering alone: if the second of three steps has no frets, the lines
    // read Step 1 and Step 3.
    if (!before || !after) continue;
    out.push_back(i18n::tr_format(ctx, "Step {number}: {before} → {after}",
                                  {{"number", std::to_string(i + 1)},
                                   {"before", joined_names(preview.before.shape_pitches(*before))},
                                   {"after", joined_names(preview.after.shape_pitches(*after))}}));
  }
  return out;
}

std::vector<std::string> change_lines(ImGuiContext* ctx, const TransformPreview& preview) {
  std::vector<std::string> out;
  out.reserve(preview.changes.size());
  for (const auto& change : preview.changes) out.push_back(i18n::describe_transform_change(ctx, change));
  return out;
}

// Used for a preview without change records. The documents can still differ then, for example when
// notes moved but no constraint did, hence the second wording.
std::string no_change_text(ImGuiContext* ctx, const TransformPreview& preview) {
  return std::string(i18n::tr_ui(
      ctx, preview.after == preview.before ? "No notes or targets change." : "No authored voice constraints change."));
}

// Carries the whole preview instead of mode and amount, so the handler receives the very result
// that was on screen.
Intent apply_intent(const TransformPreview& preview) { return intent::ApplyTransformPreview{preview}; }

void step_pitches(const TransformPreview& preview) {
  for (const std::string& line : step_pitch_lines(ImGui::GetCurrentContext(), preview))
    ImGui::TextUnformatted(line.c_str());
}

// The order matters: the controls may raise changed, refresh acts on it, and the rest reads the
// cache, so a new amount shows in the same frame. close is set to true by Cancel and otherwise
// left alone.
void body(TransformationState& settings, Cache& cache, const Document& document, std::vector<Intent>& intents,
          bool& close) {
  ImGuiContext* ctx = ImGui::GetCurrentContext();
  bool changed = false;
  // Clicking the mode already in force does not count as a change, so the cached preview is kept.
  if (kit::Button::ui({.label = i18n::tr_ui(ctx, "Slide pressed notes"),
                       .selected = settings.mode == TransformationMode::Slide})
          .clicked &&
      settings.mode != TransformationMode::Slide) {
    settings.mode = TransformationMode::Slide;
    changed = true;
  }
  ImGui::SameLine();
  if (kit::Button::ui({.label = i18n::tr_ui(ctx, "Transpose whole project"),
                       .selected = settings.mode == TransformationMode::Transpose})
          .clicked &&
      settings.mode != TransformationMode::Transpose) {
    settings.mode = TransformationMode::Transpose;
    changed = true;
  }
  ImGui::SameLine();
  int amount = settings.amount;
  const std::string format = "%d" + std::string(i18n::tr_ui(ctx, " semitones"));
  ImGui::SetNextItemWidth(160.0f);
  if (views::drag_int("##transformation-amount", amount, kMinAmount, kMaxAmount, format)) {
    // Clamping before the cast keeps the stored value within range whatever the control returned.
    // The comparison comes after it, so a value clamped back to the present amount causes no
    // rebuild.
    amount = std::clamp(amount, kMinAmount, kMaxAmount);
    if (amount != settings.amount) {
      settings.amount = static_cast<std::int8_t>(amount);
      changed = true;
    }
  }

  if (settings.mode == TransformationMode::Transpose) {
    wrapped(ctx, "Move every sounding note, the key, all progression steps and their voice targets by the same interval. Open strings become fretted notes when raised.");
    wrapped(ctx, "The tuning, capo and personal shape library keep their original context. Positions stay on their strings; a position beyond the neck rejects the whole change.");
  } else {
    wrapped(ctx, "Move the fretted notes of the current shape on their strings. Open and muted strings stay where they are.");
    highlighted_note(i18n::tr_ui(ctx, "The resulting sound is identified again. Existing melody, bass and omitted-tone targets are released; review those changes below."));
  }

  refresh(settings, cache, document, changed);
  // The refusal is translated at drawing time, not when it is cached. The early return leaves out
  // the comparison and the action buttons, while the controls above stay usable for another
  // amount.
  if (const auto* refusal = std::get_if<std::string>(&cache.preview)) {
    highlighted_note(i18n::tr_ui(ctx, *refusal));
    return;
  }
  const auto* preview = std::get_if<TransformPreview>(&cache.preview);
  if (preview == nullptr) return;

  const Comparison view = comparison(ctx, *preview);
  ImGui::Separator();
  // Each group turns a label and its diagram into one item, which lets SameLine place the arrow
  // and the second shape beside it.
  ImGui::BeginGroup();
  ImGui::TextUnformatted(view.before_label.c_str());
  if (preview->before.draft.frets)
    diagram::chord_diagram("transformation-before", preview->before.draft.chord, *preview->before.draft.frets, false);
  ImGui::EndGroup();
  ImGui::SameLine();
  ImGui::TextUnformatted("→");
  ImGui::SameLine();
  ImGui::BeginGroup();
  ImGui::TextUnformatted(view.after_label.c_str());
  if (preview->after.draft.frets)
    diagram::chord_diagram("transformation-after", preview->after.draft.chord, *preview->after.draft.frets, true);
  ImGui::EndGroup();
  ImGui::TextUnformatted(view.key_line.c_str());
  if (view.step_count_line) ImGui::TextUnformatted(view.step_count_line->c_str());
  const bool apply = views::gated_button({.label = i18n::tr_ui(ctx, "Apply transformation"),
                                          .style = kit::ButtonStyle::Primary},
                                         view.apply_enabled)
                         .clicked;
  // The dialog stays open: the handler closes it once the model applied the preview.
  if (apply) intents.push_back(apply_intent(*preview));
  ImGui::SameLine();
  if (kit::Button::ui({.label = i18n::tr_ui(ctx, "Cancel"), .style = kit::ButtonStyle::Ghost}).clicked) close = true;

  for (const std::string& line : string_lines(ctx, *preview)) ImGui::TextUnformatted(line.c_str());

  // The kind is tested first, and the step lines are built only while the header is open. The ID
  // after ### keeps the header's state across languages.
  if (preview->kind == TransformKind::Transpose &&
      ImGui::CollapsingHeader((std::string(i18n::tr_ui(ctx, "All progression pitches")) + "###all-progression-pitches").c_str()))
    step_pitches(*preview);

  if (!preview->changes.empty()) {
    ImGui::TextUnformatted(std::string(i18n::tr_ui(ctx, "Changes to review")).c_str());
    ImGui::SetNextWindowSizeConstraints({64.0f, 64.0f}, {1.0e9f, 240.0f});
    if (ImGui::BeginChild("transformation-changes", {0.0f, 240.0f}, false))
      for (const std::string& line : change_lines(ctx, *preview)) ImGui::TextWrapped("%s", line.c_str());
    ImGui::EndChild();
  } else {
    ImGui::TextUnformatted(no_change_text(ctx, *preview).c_str());
  }
}

void show(ViewState& state, Cache& cache, const Document& document, std::vector<Intent>& intents) {
  if (!state.transformation_open) return;
  ImGuiContext* ctx = ImGui::GetCurrentContext();
  const ImVec2 screen = ImGui::GetIO().DisplaySize;
  // Leaves 32 units of the display free but does not go below 300: a width of 1280 allows 1248,
  // and a width of 310 gives 300 rather than 278. The first width is then 650, or the limit if
  // that is smaller.
  const float max_w = std::max(300.0f, screen.x - 32.0f), max_h = std::max(300.0f, screen.y - 32.0f);
  ImGui::SetNextWindowSize({std::min(650.0f, max_w), 0.0f}, ImGuiCond_FirstUseEver);
  ImGui::SetNextWindowSizeConstraints({0.0f, 0.0f}, {max_w, max_h});
  const std::string title = std::string(i18n::tr_ui(ctx, "Move shape or transpose")) + "###shape-transformation";
  bool open = true, close = false;
  if (ImGui::Begin(title.c_str(), &open)) body(state.transformation, cache, document, intents, close);
  ImGui::End();
  // Either the window's close button or Cancel ends the dialog. A collapsed window skips body, so
  // close stays false and the dialog remains open.
  state.transformation_open = open && !close;
}

} // namespace app::transformation

namespace app::transformation {

// Captures the cache by reference, so it must live as long as the returned callback; view,
// document and intents arrive afresh with each frame.
workspace::Slot slot(Cache& cache) {
  return [&cache](workspace::Frame& frame) { show(frame.view, cache, frame.document, frame.intents); };
}

} // namespace app::transformation
