#pragma once
// Compare fingerings: the decisions behind the arrangement comparison dialog
// and its per-step rows, taken from the search worker's arrangement.
#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/state/intent.hpp"
#include "engine/domain/model/shape.hpp"
#include "engine/service/search/arrangement.hpp"

struct ImGuiContext;

namespace app::views::phrase_comparison {

// Both without frets, or both with frets agreeing on every string.
bool same_fingering(const engine::domain::Shape& a, const engine::domain::Shape& b);
// The steps present in both documents.
std::size_t common_steps(const engine::search::PhraseArrangement& arrangement);

// "{changed} of {total} shapes change · {route}".
std::string summary(ImGuiContext* ctx, const engine::search::PhraseArrangement& arrangement);

struct HearButton {
  bool enabled = false;
  bool selected = false;
};
struct HearButtons {
  HearButton current, proposed;
  // The hover text of disabled buttons while audio cannot play.
  std::optional<std::string> reason;
};
// `audio_unavailable` is the audio session's reason when it cannot play.
HearButtons hear_buttons(const engine::search::PhraseArrangement& arrangement, PlaybackScope scope,
                         std::optional<std::string_view> audio_unavailable);

// The warning lines, in order: hands cleared, kept steps, limit reached.
std::vector<std::string> warnings(ImGuiContext* ctx, const engine::search::PhraseArrangement& arrangement);

// "{label}: {motion} semitones · … · {held} held positions".
std::string metrics_line(ImGuiContext* ctx, std::string_view label, const fret::PhrasePlan& plan);
// The body of "How this proposal is compared", in order.
std::vector<std::string> explanation(ImGuiContext* ctx, const engine::search::PhraseArrangement& arrangement);

// One step row.
struct StepRow {
  std::string heading;
  std::optional<fret::Frets> current_frets; // none: "Current shape unresolved"
  std::optional<fret::Frets> proposed_frets;
  std::string verdict;
  // The hand line: shown when either shape has an authored hand.
  bool hand_line = false;
  std::optional<fret::AuthoredFingering> current_hand, proposed_hand;
  std::vector<std::string> details;     // "Movement details"
  std::vector<std::string> connections; // "Pitch connections"; absent without a report
  bool has_report = false;
};
StepRow step_row(ImGuiContext* ctx, const engine::search::PhraseArrangement& arrangement, std::size_t index);

// Draws the dialog while the application holds an arrangement; `area` is the
// workspace's dialog area (left, top, right, bottom) or none for the screen.
struct ShowInputs {
  const engine::search::PhraseArrangement* arrangement = nullptr;
  PlaybackScope scope = PlaybackScope::WholeProgression;
  std::optional<std::string_view> audio_unavailable;
  std::optional<std::array<float, 4>> area;
};
void show(ImGuiContext* ctx, const ShowInputs& inputs, std::vector<Intent>& intents);

} // namespace app::views::phrase_comparison
