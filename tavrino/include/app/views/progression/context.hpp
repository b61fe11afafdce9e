#pragma once
// The musical-context row (key, tuning, capo, open strings in key, sevenths)
// and the quick-chord row below it.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/state/intent.hpp"
#include "app/state/view_state.hpp"
#include "app/views/palette.hpp"
#include "engine/domain/model/document.hpp"
#include "engine/domain/model/pitch.hpp"
#include "kit/colour.hpp"

struct ImGuiContext;

namespace app::context {

struct ContextColours {
  kit::Colour muted, warning, raised, text, border;
};

struct OpenStrings {
  int count = 0;           // open strings in the key's scale
  std::string label;       // "{count}/6 open strings in key"
  bool warning = false;    // drawn in the warning colour (count 0)
  std::string hover;       // one line per string, lowest first
};
OpenStrings open_strings(ImGuiContext* ctx, const engine::domain::Document& document);

// SetKey when the copies differ from the document's key.
std::optional<intent::SetKey> key_change(const engine::domain::Document& document, harmony::PitchClass tonic,
                                         harmony::KeyMode mode);
// The one tuning intent of the frame: a named tuning chosen in the list wins
// and takes the capo copy with it; else a changed capo keeps the tuning (the
// custom pitches unchanged under a custom tuning).
std::optional<Intent> tuning_intent(const engine::domain::Document& document, std::optional<std::string_view> chosen,
                                    int capo_copy);
// "Custom tuning…": loads the tuning editor from the document (its target
// and open pitches) and shows it.
void open_custom_tuning(ViewState& view, const engine::domain::Document& document, const TokenRef& token);

struct QuickChord {
  std::string numeral; // empty when the chord has none
  std::string symbol;
  std::string hover;   // "C · C · E · G"
  kit::Colour degree;
  bool current = false;
  kit::Colour fill, border_colour;
  float border = 1.0f;
};
std::vector<QuickChord> quick_chords(const engine::domain::Document& document, bool sevenths,
                                     const AppPalette& palette, const ContextColours& colours, bool dark);

void show(ImGuiContext* ctx, const engine::domain::Document& document, const TokenRef& token, ViewState& view,
          const ContextColours& colours, bool compact, std::vector<Intent>& intents);
void show_quick_chords(ImGuiContext* ctx, const engine::domain::Document& document, bool sevenths,
                       const AppPalette& palette, const ContextColours& colours, bool dark, bool compact,
                       std::vector<Intent>& intents);

} // namespace app::context
