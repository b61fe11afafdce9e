#pragma once
// The fretboard stage: its header, the canvas of fret cells with the string
// headers and their menus, the intent summary, the shape row and the strip
// of found shapes. Decisions are plain functions; drawing goes through them.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/state/intent.hpp"
#include "app/state/view_state.hpp"
#include "app/views/workspace.hpp"
#include "kit/colour.hpp"

struct ImGuiContext;

namespace app::stage {

// 12 frets from 1000 points of width, else 8.
std::uint8_t fret_count(float width);
// The first fret shown: 1 for a stored 0, else the stored value kept within
// the last full window.
std::uint8_t first_fret(std::uint8_t stored, std::uint8_t capo, std::uint8_t frets);
// "← Frets" and "Frets →".
std::uint8_t page_back(std::uint8_t first, std::uint8_t frets);
std::uint8_t page_forward(std::uint8_t first, std::uint8_t frets, std::uint8_t capo);
// Canvas height from the space left under the header.
float canvas_height(float available_height, float header_height, float item_spacing, bool compact);

struct StagePalette {
  kit::Colour wood, wood2, panel, edge, bone, fret, fret_highlight, inlay, wound, plain, root, third, fifth, other,
      on_colour;
  static StagePalette of(bool dark);
  // By the interval above the root (12: no root).
  kit::Colour interval_colour(std::uint8_t root, std::uint8_t pitch_class) const;
};

// The one gesture of the frame: a later one replaces an earlier one.
class PendingAction {
public:
  void set(Intent intent) { action_ = std::move(intent); }
  bool empty() const { return !action_; }
  std::optional<Intent> take() { return std::exchange(action_, std::nullopt); }

private:
  std::optional<Intent> action_;
};

// The line under the canvas, when the draft intent holds, omits or sets a melody.
std::optional<std::string> intent_summary(ImGuiContext* ctx, const engine::domain::Document& document);
// The string header's hover text.
std::string describe_string_performance(ImGuiContext* ctx, const engine::domain::Document& document,
                                        std::size_t string);

// The string-performance menu of one string, decided from its target's snapshot.
struct MenuEntry {
  std::string label;
  bool enabled = false;
  bool selected = false;
  std::optional<std::string> explanation; // why the entry is refused
  Intent intent;
};
struct StringMenuModel {
  bool close = false; // no menu, or the menu of another string
  bool stale = false;
  MenuEntry hold, mute;
  std::string heading;
  std::vector<MenuEntry> actions; // Repluck, Tie, Choke
  std::optional<MenuEntry> return_tie;
};
StringMenuModel string_menu(ImGuiContext* ctx, const ViewState& view, std::size_t string,
                            const engine::domain::Document& document, const TokenRef& token);

// The fret cell's menu: hold or release this fret, hold the string muted.
std::vector<MenuEntry> fret_menu(ImGuiContext* ctx, const engine::domain::Document& document, std::size_t string,
                                 std::uint8_t fret);

// The stage header's texts and flags.
struct HeaderModel {
  std::string chip;
  float chip_height = 28;
  std::optional<std::string> tones;  // absent when compact or the symbol does not parse
  std::optional<std::string> badge;  // outside the key
  std::string status;
  bool new_chord_selected = false;
  bool voicing_intent_selected = false;
  bool hand_enabled = false;
  bool keep_shape = false;
};
HeaderModel header(ImGuiContext* ctx, const engine::domain::Document& document, bool compact);
// The draft intent with `keep_shape` set to `value`.
intent::SetDraftIntent keep_shape_intent(const engine::domain::Document& document, bool value);

// The shape row's texts.
std::string window_label(ImGuiContext* ctx, std::uint8_t first, std::uint8_t frets, std::uint8_t capo);
std::string shape_stats(ImGuiContext* ctx, const fret::Frets& frets);
std::string sounding_notes(const engine::domain::Document& document, const fret::Frets& frets);

// The search-window choices and the combo box's text.
struct WindowChoice {
  const char* label;
  std::uint8_t first, last;
};
std::span<const WindowChoice> window_choices();
std::string window_choice_text(ImGuiContext* ctx, const engine::SearchOptions& options);

// A found shape's hover text: difficulty · notes, and its barre.
std::string card_hover(ImGuiContext* ctx, const engine::search::Candidate& candidate);

// The cards of the strip that lie in the visible range [a, b].
struct VisibleCards {
  std::size_t first = 0, end = 0;
  float leading_gap = 0;
  friend bool operator==(const VisibleCards&, const VisibleCards&) = default;
};
VisibleCards visible_cards(float a, float b, float pitch, std::size_t count);
inline constexpr float kStripHeight = 118.0f;

// The whole stage in the central column's scroll area.
void show(workspace::Frame& frame);

} // namespace app::stage
