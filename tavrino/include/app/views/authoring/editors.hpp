#pragma once
// The three authoring editors (voicing intent, custom tuning, hand): each
// edits a private copy taken from a target captured at load time, is marked
// stale when the document moves on, and hands its result back as one intent.
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/state/authoring_editors.hpp"
#include "app/state/intent.hpp"
#include "engine/domain/intent/voicing_intent.hpp"
#include "engine/domain/model/document.hpp"
#include "fret/authored/fingering.hpp"

struct ImGuiContext;

namespace app::authoring {

// One frame's footer result.
struct FooterFlags {
  bool apply = false;
  bool reload = false;
  bool close = false;
};

// Geometry: the scroll area's maximum height and the hand window's width.
float scroll_max_height(float screen_height);
float hand_window_width(float screen_width);

// "Editing step {number}: {shape}" or "Editing sketch: {shape}".
std::string header_text(ImGuiContext* ctx, const Document& snapshot);
// The editor's stale flag, or its target no longer matching the document.
bool is_stale(bool stale_flag, const std::optional<AuthoringTarget>& target, const Document& document,
              const TokenRef& session);
// "Reload current target" is offered when stale or the draft shape moved on.
bool reload_offered(bool stale, const Document& snapshot, const Document& current);

// Hand editor.
std::uint8_t neck_limit(const Document& snapshot);
std::optional<fret::AuthoredFingering> suggested_hand(const fret::Frets& frets);
std::string hand_check_message(ImGuiContext* ctx, const fret::AuthoredFingeringError& error, std::uint8_t limit);
// The first failure of the working copy's check, translated; none when it passes.
std::optional<std::string> hand_problem(ImGuiContext* ctx, const fret::AuthoredFingering& hand,
                                        const fret::Frets& frets, std::uint8_t limit);
bool hand_apply_enabled(const Document& snapshot, const std::optional<fret::AuthoredFingering>& hand, bool stale);
// Appends index finger, fret 1, strings 2 to 1; nothing at the barre limit.
void add_barre(fret::AuthoredFingering& hand);
std::string finger_label(ImGuiContext* ctx, fret::Finger finger);

// Voicing-intent editor.
VoicingIntent default_intent();
// The highest sounding note of the snapshot's draft, or 64.
std::uint8_t exact_octave_start(const Document& snapshot);
void set_exact_octave(VoicingIntent& intent, bool on, const Document& snapshot);
// Keeps the melody pitch class and the exact note in agreement at `octave`.
void settle_exact_octave(VoicingIntent& intent, int octave);
void toggle_omitted(VoicingIntent& intent, std::uint8_t interval, bool checked);
// "Free", "Muted", "Open", then "Fret 1" up to the neck limit.
std::vector<std::string> held_options(ImGuiContext* ctx, std::uint8_t capo);

// Custom tuning editor.
std::uint8_t tuning_pitch(int pitch_class, int octave);
bool tuning_valid(const std::array<std::uint8_t, 6>& pitches);
std::array<std::uint8_t, 6> e_standard();

// Steps after an editor's dialog: the open flag, then apply (with the old
// working copy), then reload. `still_open` is the window's close button state.
void finish(IntentEditor& editor, bool still_open, FooterFlags flags, const Document& document,
            const TokenRef& session, std::vector<Intent>& intents);
void finish(TuningEditor& editor, bool still_open, FooterFlags flags, const Document& document,
            const TokenRef& session, std::vector<Intent>& intents);
void finish(HandEditor& editor, bool still_open, FooterFlags flags, const Document& document,
            const TokenRef& session, std::vector<Intent>& intents);

// Every open editor for this frame, in the order voicing intent, custom
// tuning, `between` (the personal shapes dialog), hand. An open editor
// without a target is loaded and drawn from the next frame on.
void show_intent(ImGuiContext* ctx, IntentEditor& editor, const Document& document, const TokenRef& session,
                 std::vector<Intent>& intents);
void show_tuning(ImGuiContext* ctx, TuningEditor& editor, const Document& document, const TokenRef& session,
                 std::vector<Intent>& intents);
void show_hand(ImGuiContext* ctx, HandEditor& editor, const Document& document, const TokenRef& session,
               std::vector<Intent>& intents);
void show(ImGuiContext* ctx, AuthoringEditors& editors, const Document& document, const TokenRef& session,
          std::vector<Intent>& intents, const std::function<void()>& between = {});

} // namespace app::authoring
