#pragma once
// The views' own state between frames, owned by the application and copied
// into each frame's snapshot.
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/state/authoring.hpp"
#include "app/state/authoring_editors.hpp"
#include "app/state/export_dialog.hpp"
#include "engine/domain/model/document.hpp"
#include "engine/infra/recovery/store.hpp"

#include "engine/settings/settings.hpp"

namespace app {

struct DocumentToken;

// What the chord entry text was last loaded from.
struct ChordEntrySource {
  bool loaded = false;
  std::optional<std::size_t> step; // none: the draft
  std::shared_ptr<const DocumentToken> token;
  std::optional<std::string> symbol;
};

// What the progression strip highlights.
enum class StripFocus : std::uint8_t { Plain = 1, Step = 2, HarmonyTarget = 3, PhraseCurrent = 4, PhraseProposed = 5 };

enum class TransformationMode : std::uint8_t { Slide = 0, Transpose = 1 };

struct TransformationState {
  TransformationMode mode = TransformationMode::Slide;
  std::int8_t amount = 1;
};

// The Harmony in context view's request settings.
struct HarmonyQuery {
  std::uint64_t page = 0;
  std::uint8_t root = 12;
  std::uint8_t family = 5;
  std::uint8_t color_scope = 0;
  std::uint8_t target_mode = 0;
  std::uint32_t reserved = 0;
  friend bool operator==(const HarmonyQuery&, const HarmonyQuery&) = default;
};

// A project named on the command line that could not be read: its path and
// the reader's reason, shown until the user dismisses it.
struct OpenFailure {
  std::string path;
  std::string reason;
  friend bool operator==(const OpenFailure&, const OpenFailure&) = default;
};

struct ViewState {
  // An audio failure the user must act on, until dismissed.
  std::optional<std::string> audio_notice;
  // Dialogs; the three authoring editors keep their open flags in `editors`.
  bool personal_shapes_open = false;
  bool transformation_open = false;
  bool settings_open = false;
  // The output devices were asked for since the settings last opened.
  bool settings_devices_asked = false;
  bool about_open = false;
  bool recovery_open = false;
  bool harmony_open = false;
  bool harmony_selection_changed = false;

  authoring::AuthoringEditors editors;
  TransformationState transformation;
  StripFocus strip_focus = StripFocus::Plain;
  std::size_t strip_focus_step = 0; // with StripFocus::Step

  // The string-performance menu's target; empty while no menu is open.
  struct StringMenu {
    std::size_t string = 0;
    AuthoringTarget target;
    bool stale = false;
  };
  std::optional<StringMenu> string_menu;
  // Screen rectangles (left, top, right, bottom) the workspace sets each frame:
  // where the phrase comparison may float, and where the harmony and compare
  // dialogs open.
  std::optional<std::array<float, 4>> comparison_area;
  std::optional<std::array<float, 4>> dialog_area;
  // The harmony candidate being previewed (what it was made for and the
  // document it plays), the document a card click left for the workspace to
  // take over, and whether the view closed itself this frame.
  std::optional<AuthoringTarget> harmony_target;
  std::optional<engine::domain::Document> harmony_candidate;
  std::optional<engine::domain::Document> harmony_preview;
  bool harmony_closed_itself = false;

  engine::AppLanguage language = engine::AppLanguage::System;
  bool dark = true;
  bool auto_audition = true;
  bool looping = false;
  engine::SearchOptions search_options{};
  bool sevenths = false;
  std::uint8_t stage_first_fret = 1;
  std::uint8_t stage_fret_count = 12;
  std::uint8_t transport_style = 0; // PlayStyle: Strum 0, Arpeggio 1, Together 2
  engine::SoundSettings sound{};
  // The export dialog (its `open` flag is the dialog's) and its tone: a copy
  // of `sound` taken every frame unless the dialog has its own.
  ExportDialog export_dialog;
  engine::SoundSettings export_sound{};
  bool export_sound_customised = false;
  engine::OutputSettings output{};
  std::string personal_shape_name;
  std::string chord_entry_text;
  ChordEntrySource chord_entry_source;
  HarmonyQuery harmony_query;
  // The entry of the recommendation page the harmony view has selected.
  std::optional<std::size_t> harmony_selection;
  // The transport's last scope and step.
  std::uint64_t transport_scope = 1; // PlaybackScope; CurrentChord
  std::uint64_t transport_step = 0;
  // The scope last picked in the transport's own list: a preview that takes
  // the transport over for a while (a harmony candidate, a comparison side)
  // and a scope that cannot be played for a while give way back to it.
  std::uint64_t transport_chosen_scope = 1;
  std::uint64_t transport_chosen_step = 0;
  // The recovery snapshot whose dismissal awaits confirmation.
  std::optional<engine::recovery::RecoveryCandidate> pending_dismissal;
  std::optional<OpenFailure> open_failure;
  // Shortcuts pressed while the window could not act on them yet (the
  // preferences still loading), in the order pressed; their place in the
  // shortcut table.
  std::vector<std::uint8_t> held_shortcuts;

  // The views' defaults.
  static ViewState create() { return ViewState{}; }
};

} // namespace app
