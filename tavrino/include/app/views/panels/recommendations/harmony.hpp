#pragma once
// Harmony in context: the decisions behind the dialog and its target cards,
// taken from the frame's document, the recommendation page and the dialog's
// own query and selection, and the text helpers other views reuse.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "app/state/intent.hpp"
#include "app/state/view_state.hpp"
#include "engine/domain/model/document.hpp"
#include "engine/service/recommendations/records.hpp"
#include "harmony/catalog/palette.hpp"
#include "harmony/note/pitch_class.hpp"
#include "kit/colour.hpp"

struct ImGuiContext;

namespace app::views::harmony_view {

// ---- Text helpers -------------------------------------------------------

// Names joined by " · "; "—" for none.
std::string pitch_class_list(std::span<const harmony::PitchClass> classes);
// "+2", "-1", "+0"; "—" when absent.
std::string signed_text(std::optional<std::int16_t> value);

// One end of a measured movement: a progression step, the sketch or the candidate.
struct ConnectionEndpoint {
  enum class Kind : std::uint8_t { Step, Sketch, Candidate };
  Kind kind = Kind::Step;
  std::size_t number = 0; // the step index for Step
  friend bool operator==(const ConnectionEndpoint&, const ConnectionEndpoint&) = default;
};
ConnectionEndpoint endpoint_of(const engine::PhraseRole& role);
// "step 3" for index 2, "sketch", "candidate".
std::string endpoint_label(ImGuiContext* ctx, ConnectionEndpoint endpoint);

// ---- Query and page -----------------------------------------------------

// The worker's query for the dialog's query (the frame loop sends it).
engine::RecommendationQuery engine_query(const HarmonyQuery& query);
bool page_is_current(const engine::RecommendationPage& page, const engine::domain::Document& current,
                     const HarmonyQuery& query, bool pending);

enum class Placement : std::uint8_t { Insert, Replace, Start };
Placement placement_of(const engine::RecommendationPage& page);

// "C Major · compare the sound and the change of fingering" and its hover text.
std::string header_label(ImGuiContext* ctx, const engine::domain::Document& current);

// After the filters were drawn: a changed query returns to page 0 and drops
// the selection and preview. True when it reset.
bool reset_on_query_change(ViewState& view, const HarmonyQuery& before);

struct Paging {
  std::string label;
  bool previous_enabled = false;
  bool next_enabled = false;
};
Paging paging(ImGuiContext* ctx, const engine::RecommendationPage& page);
// A page asked for by the paging row: taken, selection and preview dropped.
void take_page(ViewState& view, std::uint64_t page);

std::string context_line(ImGuiContext* ctx, const engine::RecommendationPage& page);

// The selected target when it names a target of the page.
const engine::RecommendationEntry* selected_entry(const engine::RecommendationPage& page,
                                                  std::optional<std::size_t> selection);
// The selected target when its realization has concrete frets: the panel is drawn.
const engine::RecommendationEntry* panel_entry(const engine::RecommendationPage& page,
                                               std::optional<std::size_t> selection);
// The six sounding pitches, lowest string first, "×" for a muted string, joined by two spaces.
std::string sounding_pitches_line(const engine::domain::Document& document, const fret::Frets& frets);

struct ActionRow {
  std::string primary_label;
  bool primary_enabled = false;
  intent::ApplyHarmonyRecommendation primary;
  bool new_chord_enabled = false;
  intent::ApplyHarmonyRecommendation new_chord;
};
// The actions for a target that has a realization.
ActionRow action_row(ImGuiContext* ctx, const engine::RecommendationPage& page,
                     const engine::RecommendationEntry& entry, bool current);

// The warning notes after the list, in order.
std::vector<std::string> notes_after_list(ImGuiContext* ctx, const engine::RecommendationPage& page,
                                          std::optional<std::size_t> selection);

// ---- Target cards -------------------------------------------------------

std::string relation_text(ImGuiContext* ctx, const harmony::HarmonyRelation& relation);
kit::Colour relation_colour(const harmony::HarmonyRelation& relation, bool dark);

// The warnings above the cards, in order.
std::vector<std::string> list_warnings(ImGuiContext* ctx, const engine::RecommendationPage& page,
                                       std::optional<std::size_t> selection);

struct Card {
  std::string button_label;
  bool selected = false;
  std::string relation;
  std::optional<std::string> outside_key; // accent colour
  std::string summary;                    // muted when there is no realization
  bool realized = false;
  std::optional<std::string> shared_tones;
};
Card card(ImGuiContext* ctx, const engine::RecommendationEntry& entry, std::size_t index,
          std::optional<std::size_t> selection);

// The page's document with the candidate in the draft: cursor on the draft,
// the realized shape, the target's intent and Repluck on every string.
engine::domain::Document preview_document(const engine::RecommendationPage& page,
                                          const engine::RecommendationEntry& entry);
// A card click: selects the card and prepares or clears the preview.
void click_card(ViewState& view, const engine::RecommendationPage& page, std::size_t index, bool current);

// "How to read these choices": the selected target's lines (the hand summary
// comes first when `hand` is set), then the fixed paragraphs.
struct Explanation {
  std::optional<fret::AuthoredFingering> hand;
  std::vector<std::string> lines;
};
Explanation explanation(ImGuiContext* ctx, const engine::RecommendationPage& page,
                        std::optional<std::size_t> selection);

// Draws the dialog while `view.harmony_open` is set, over `view.dialog_area`
// (the whole screen without one). The card click's preview goes to
// `view.harmony_preview`, which the workspace takes after drawing.
struct ShowInputs {
  const engine::domain::Document* current = nullptr;
  const engine::RecommendationPage* page = nullptr;
  const std::string* message = nullptr;
  bool pending = false;
};
void show(ImGuiContext* ctx, const ShowInputs& inputs, ViewState& view, std::vector<Intent>& intents);

} // namespace app::views::harmony_view
