#pragma once
// The main window drawn once per frame: title bar, status bar, the three
// fixed panels, the central column and every dialog, in the order that
// decides which lies on top. Views read the frame's inputs, keep their own
// state in the view state and push intents; nothing else changes here.
#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <imgui.h>

#include "app/i18n/language.hpp"
#include "app/state/intent.hpp"
#include "app/state/view_model.hpp"
#include "app/state/view_state.hpp"
#include "app/views/palette.hpp"

namespace app::workspace {

// What the workspace reads of one frame. The frame loop fills it from its
// snapshot; every pointer stays valid for the frame.
struct Input {
  const engine::domain::Document* document = nullptr;
  TokenRef token;
  bool dirty = false;
  bool file_operation_active = false;
  bool decision_pending = false;
  bool closing = false;
  bool ready = false;
  Language system_language = Language::English;
  std::optional<ImTextureID> icon;
  std::span<const engine::search::Candidate> shape_candidates;
  std::optional<SearchStats> search_stats;
  bool search_running = false;
  std::optional<std::string> search_message;
  std::string status;
  std::optional<std::string> hand_notice;
  std::span<const std::filesystem::path> dropped_files;
  bool close_requested = false;
  // The frame's whole view model, for the views that read more of it.
  const ViewModel* model = nullptr;
};

// The frame's inputs from its view model and the window's reports.
Input input_of(const ViewModel& model, bool close_requested, std::span<const std::filesystem::path> dropped);

// One panel's inner margins: left, right, top, bottom.
struct Margins {
  float left = 0, right = 0, top = 0, bottom = 0;
  friend bool operator==(const Margins&, const Margins&) = default;
};

struct PanelMetrics {
  bool narrow = false;
  float status_height = 29;
  Margins status{14, 12, 0, 0};
  Margins musical_context;
  Margins chord_entry;
  Margins progression{22, 22, 7, 7};
  float progression_height = 0;
  Margins central{22, 22, 8, 8};
};
inline constexpr float kNarrowBelow = 1050.0f;
inline constexpr float kTitleBarHeight = 44.0f;
PanelMetrics panel_metrics(float width, bool has_steps);

using Rect = std::array<float, 4>; // left, top, right, bottom
// Where the phrase comparison may float: 8 points inside the screen's sides,
// down to the progression's top minus 8, from the chord entry's bottom plus 6
// when that leaves at least 310 points, else from the musical context's
// bottom plus 4.
Rect comparison_area(float screen_left, float screen_right, float musical_bottom, float chord_bottom,
                     float progression_top);

// Any of the ten dialogs and views that take the window's input.
bool any_overlay_open(const ViewState& view);
// A dropped file may be opened now.
bool drop_allowed(const Input& input, const ViewState& view);
// The first dropped file that has a path.
std::optional<std::filesystem::path> first_dropped_path(std::span<const std::filesystem::path> dropped);

// Simplified Chinese when chosen, or when the system's language is chosen and is Chinese.
Language effective_language(engine::AppLanguage preference, Language system);

// What one view is handed while the workspace draws.
struct Frame {
  const Input& input;
  const engine::domain::Document& document; // the frame's copy
  ViewState& view;
  std::vector<Intent>& intents;
  bool narrow = false;
  const AppPalette& palette;
  // For the recovery prompt: false while the unsaved-changes prompt shows,
  // a file operation runs or the window closes.
  bool recovery_actions_allowed = false;
};
using Slot = std::function<void(Frame&)>;

// The views the workspace lays out; an empty slot draws nothing (the title
// bar, status bar and central column have built-in forms).
struct Slots {
  Slot title_bar, status_bar, musical_context, chord_entry, progression, central, background_input;
  Slot voicing_intent, custom_tuning, personal_shapes, hand_editor;
  Slot phrase_comparison, harmony, transformation, export_dialog, settings;
  Slot unsaved_prompt, recovery, about;
};

// The slots of the views built so far: the stage in the central column,
// the unsaved-changes prompt and the recovery dialog.
Slots default_slots();

// The harmony view's glue around its drawing.
void harmony_before(ViewState& view, const engine::domain::Document& document, const TokenRef& token);
// Returns true when a repaint is wanted.
bool harmony_after(ViewState& view, bool was_open, const engine::domain::Document& document, const TokenRef& token,
                   std::vector<Intent>& intents);

// The central column: "Loading preferences…", the authored-hand notice
// (unless the status line shows it), then the scrolling stage area.
void central_column(Frame& frame, const Slot& stage);

// The whole frame; returns the intents in push order.
std::vector<Intent> show(const Input& input, ViewState& view, const Slots& slots);

} // namespace app::workspace
