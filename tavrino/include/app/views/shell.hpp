#pragma once
// The shell's own dialogs: the unsaved-changes prompt and the recovery
// dialog with its two confirmations.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/state/intent.hpp"
#include "app/state/view_model.hpp"
#include "app/state/view_state.hpp"

struct ImGuiContext;

namespace app {

namespace unsaved_prompt {
enum class Choice : std::uint8_t { None, Cancel, Discard, Save };
// Draws the prompt's content and writes the choice of a pressed button.
void body(ImGuiContext* ctx, const ViewModel& model, Choice& choice);
// The modal "unsaved-project" around `body`, and the choice's intent.
void show(ImGuiContext* ctx, const ViewModel& model, std::vector<Intent>& intents);
} // namespace unsaved_prompt

namespace recovery_view {
// "Unsaved snapshot · …" for a snapshot saved at `saved` (ms since the epoch).
std::string age_text(ImGuiContext* ctx, std::optional<std::uint64_t> now, std::uint64_t saved);
// The source project's file name, or "Untitled project".
std::string title_text(ImGuiContext* ctx, const engine::recovery::RecoveryCandidate& candidate);
void show(ImGuiContext* ctx, const RecoveryBlock* block, ViewState& view, bool actions_allowed,
          std::vector<Intent>& intents);
} // namespace recovery_view

namespace open_failure_view {
// "The project could not be opened": the file and the reason, until dismissed.
void show(ImGuiContext* ctx, ViewState& view);
} // namespace open_failure_view

namespace audio_notice_view {
// The message in the window's language: the words for a silent sound server
// and the advice after a refused device are translated, the system's text
// after them is kept.
std::string text(ImGuiContext* ctx, std::string_view message);
// "Sound could not play": the audio session's notice, until dismissed.
void show(ImGuiContext* ctx, ViewState& view);
} // namespace audio_notice_view

} // namespace app
