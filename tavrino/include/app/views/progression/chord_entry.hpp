#pragma once
// The chord entry row: a typed chord symbol, or a root, a colour and a bass
// picked from lists, applied to the draft or to the selected step.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/state/authoring.hpp"
#include "app/state/intent.hpp"
#include "app/state/view_state.hpp"
#include "engine/domain/model/document.hpp"
#include "harmony/chord/chord.hpp"

struct ImGuiContext;

namespace app::chord_entry {

// Read from the draft's chord symbol and the draft voicing intent.
struct Current {
  std::optional<harmony::Chord> chord;
  std::optional<harmony::PitchClass> root;
  const harmony::ChordQualityRow* quality = nullptr;
  std::optional<harmony::PitchClass> bass; // the intent's bass target, else the slash bass
};
Current current(const engine::domain::Document& document);

// Reloads the entry text from the document when the selection, the document
// or the draft's chord symbol changed since it was last loaded.
void synchronise(ViewState& view, const engine::domain::Document& document, const TokenRef& token);
// The text without its leading and trailing spaces, tabs and line breaks.
std::string_view trimmed(std::string_view text);
// Why the parser refuses the trimmed text; none for an empty or valid one.
std::optional<harmony::HarmonyError> refusal(std::string_view text);
// Whether the confirm button is offered for this text (never for a refused one).
bool offers_confirm(std::string_view text, const engine::domain::Document& document);

// EnterChord for the draft, SetStepChord (with a progression target) for a step.
Intent chord_intent(const engine::domain::Document& document, const TokenRef& token, std::string symbol);
Intent pick_root(const engine::domain::Document& document, const TokenRef& token, harmony::PitchClass root);
Intent pick_colour(const engine::domain::Document& document, const TokenRef& token,
                   const harmony::ChordQualityRow& row);
intent::ChooseBass pick_bass(const engine::domain::Document& document, const TokenRef& token,
                             std::optional<harmony::PitchClass> bass);

void show(ImGuiContext* ctx, const engine::domain::Document& document, const TokenRef& token, ViewState& view,
          std::vector<Intent>& intents);

} // namespace app::chord_entry
