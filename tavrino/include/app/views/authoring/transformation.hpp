#pragma once
// The "Move shape or transpose" dialog: mode and amount, a preview kept fresh
// against the frame's document, the before/after comparison, the changed
// pitches and the list of changes to review.
#include <array>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "app/state/intent.hpp"
#include "app/state/view_state.hpp"
#include "app/views/workspace.hpp"
#include "engine/domain/model/document.hpp"
#include "engine/domain/model/transform.hpp"

struct ImGuiContext;

namespace app::transformation {

inline constexpr int kMinAmount = -12;
inline constexpr int kMaxAmount = 12;

// The preview of the last inputs, or the model's refusal text.
using Preview = std::variant<std::monostate, engine::domain::TransformPreview, std::string>;

// What the dialog keeps between frames beside the mode and amount.
struct Cache {
  std::optional<engine::domain::Document> previewed_document;
  Preview preview;
};

// Drops the preview when the controls changed, then recomputes it when there
// is none or it was built from another document. True when it recomputed.
bool refresh(const TransformationState& settings, Cache& cache, const engine::domain::Document& document,
             bool controls_changed);

struct Comparison {
  std::string before_label;  // "Before · {shape}"
  std::string after_label;   // "After · {shape}"
  std::string key_line;
  std::optional<std::string> step_count_line; // transpose only
  bool apply_enabled = false; // the document after differs from the one before
};
Comparison comparison(ImGuiContext* ctx, const engine::domain::TransformPreview& preview);

// "String {number}: {before} → {after}" for each string whose sound changes,
// when the draft has concrete frets on both sides.
std::vector<std::string> string_lines(ImGuiContext* ctx, const engine::domain::TransformPreview& preview);
// "Step {number}: {before} → {after}" for each step both documents hold with concrete frets.
std::vector<std::string> step_pitch_lines(ImGuiContext* ctx, const engine::domain::TransformPreview& preview);
std::vector<std::string> change_lines(ImGuiContext* ctx, const engine::domain::TransformPreview& preview);
// The line shown when nothing is listed for review.
std::string no_change_text(ImGuiContext* ctx, const engine::domain::TransformPreview& preview);

// The apply intent: a copy of the whole preview.
Intent apply_intent(const engine::domain::TransformPreview& preview);

// The dialog body; sets `close` when Cancel was pressed.
void body(TransformationState& settings, Cache& cache, const engine::domain::Document& document,
          std::vector<Intent>& intents, bool& close);
void step_pitches(const engine::domain::TransformPreview& preview);
// The window, while `transformation_open` is set.
void show(ViewState& state, Cache& cache, const engine::domain::Document& document, std::vector<Intent>& intents);
// `show` as the workspace's dialog slot; `cache` must live as long as the view state.
workspace::Slot slot(Cache& cache);

} // namespace app::transformation
