#pragma once
// The transport row: style selector, scope box, Play/Stop, Loop and tempo.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/state/audio.hpp"
#include "app/state/intent.hpp"
#include "app/state/view_state.hpp"
#include "engine/domain/model/document.hpp"

struct ImGuiContext;

namespace app {
// What Play plays; the step counts for SingleStep only.
struct TransportScope {
  PlaybackScope kind = PlaybackScope::CurrentChord;
  std::size_t step = 0;
  friend bool operator==(const TransportScope&, const TransportScope&) = default;
};
} // namespace app

namespace app::playback {

// The scope kept in the view state (an unknown kind reads as CurrentChord).
TransportScope scope_of(const ViewState& view);
void set_scope(ViewState& view, const TransportScope& scope);
// `set_scope` for the user's own pick from the scope list, remembered as the
// scope to return to.
void choose_scope(ViewState& view, const TransportScope& scope);

struct TransportInput {
  const engine::domain::Document* document = nullptr;
  bool playing = false;
  bool arrangement_result = false;  // a phrase arrangement result exists
  bool arrangement_current = false; // it holds a realization of the current progression
  // The harmony candidate preview, absent when no candidate is held.
  const engine::domain::Document* candidate = nullptr;
  // Why audio cannot play at all in this build; empty while a session can.
  std::string_view unavailable;
};

bool playable(const TransportScope& scope, const TransportInput& input);
// Replaces a scope that can no longer be played by CurrentChord (before drawing).
void reset_unplayable_scope(ViewState& view, const TransportInput& input);
std::string scope_label(ImGuiContext* ctx, const TransportScope& scope, const TransportInput& input);

struct PlayButton {
  bool stop = false; // "Stop" while playing, else "Play"
  bool enabled = false;
  std::string hover; // the reason while audio is unavailable
  Intent push;
};
PlayButton play_button(ImGuiContext* ctx, const ViewState& view, const TransportInput& input);
// The same payload as the Play button.
intent::Play play_intent(const ViewState& view);
bool loop_enabled(const ViewState& view);
// The tempo copy clamped to 30..240; an intent only when it differs.
std::optional<intent::SetTempo> tempo_change(std::uint16_t stored, int copy);

void show(ImGuiContext* ctx, const TransportInput& input, ViewState& view, std::vector<Intent>& intents);

} // namespace app::playback
