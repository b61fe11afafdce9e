#pragma once
// The state of the three authoring editors between frames: open flag,
// force-stale flag, captured target and working copy, with their loads and
// the staleness bookkeeping after an applied edit.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "app/state/authoring.hpp"
#include "engine/domain/intent/voicing_intent.hpp"
#include "engine/domain/model/document.hpp"
#include "fret/authored/fingering.hpp"

namespace app::authoring {

using engine::domain::Document;
using engine::domain::VoicingIntent;

// Whether the content at a position (a step index, or the draft when absent)
// differs between two documents. A step missing in either counts as changed;
// the draft counts as unchanged while either document has a step selected.
bool content_changed(const Document& before, const Document& after, std::optional<std::size_t> step);

struct IntentEditor {
  bool open = false;
  bool force_stale = false; // set by conflicting edits, cleared by every load
  std::optional<AuthoringTarget> target;
  VoicingIntent intent;
  // Captures the draft's intent; a missing bass starts as the chord symbol's slash bass.
  void load(const Document& document, const TokenRef& session);
};

struct TuningEditor {
  bool open = false;
  bool force_stale = false; // set by conflicting edits, cleared by every load
  std::optional<AuthoringTarget> target;
  std::array<std::uint8_t, 6> pitches{40, 45, 50, 55, 59, 64};
  void load(const Document& document, const TokenRef& session);
};

struct HandEditor {
  bool open = false;
  bool force_stale = false; // set by conflicting edits, cleared by every load
  std::optional<AuthoringTarget> target;
  std::optional<fret::AuthoredFingering> hand;
  void load(const Document& document, const TokenRef& session);
};

struct AuthoringEditors {
  IntentEditor intent;
  TuningEditor tuning;
  HandEditor hand;
  // After an applied edit: marks the open editors whose target the edit
  // touched as stale; `replaced` marks all of them.
  void note_document_change(const Document& before, const Document& after, bool replaced);
};

} // namespace app::authoring
