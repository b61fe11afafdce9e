#pragma once
// The "Personal shapes" dialog: the save row and the list of saved shapes.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/state/intent.hpp"
#include "app/state/view_state.hpp"
#include "app/views/workspace.hpp"
#include "engine/domain/model/document.hpp"

struct ImGuiContext;

namespace app::personal_shapes {

inline constexpr std::size_t kNameLimit = 80;

// The byte length of the longest prefix of `text` holding at most `limit`
// characters (UTF-8 code points).
std::size_t prefix_of_chars(std::string_view text, std::size_t limit);

// Whether the draft can be saved: it has concrete frets.
bool can_save(const engine::domain::Document& document);
// The trimmed field text, or the draft's label, a space and the library size + 1.
std::string chosen_name(const engine::domain::Document& document, std::string_view field);
// The intent of a press of "Save current shape"; none when the draft has no
// concrete frets. The field keeps its text: the handler clears it once the
// model accepted the save.
std::optional<Intent> decide_save(const engine::domain::Document& document, std::string_view field, bool pressed);

struct Card {
  std::uint64_t id = 0;
  std::string name;
  std::optional<std::string> hand_line;
  std::string barre_lines; // hover text of the hand line, one barre a line
  std::string context_line;
};

// One card per saved shape, in library order; the chord is named in the
// saved shape's own tuning, custom tuning and capo.
std::vector<Card> cards(ImGuiContext* ctx, const engine::domain::Document& document);

// The save row: the name field and the save button.
void save_row(ViewState& state, const engine::domain::Document& document, std::vector<Intent>& intents);
// The list's texts and cards with their three buttons.
void shape_list(const engine::domain::Document& document, std::vector<Intent>& intents);
void body(ViewState& state, const engine::domain::Document& document, std::vector<Intent>& intents);
// The window, while `personal_shapes_open` is set; its close button clears the flag.
void show(ViewState& state, const engine::domain::Document& document, std::vector<Intent>& intents);
// `show` as the workspace's dialog slot.
void slot(workspace::Frame& frame);

} // namespace app::personal_shapes
