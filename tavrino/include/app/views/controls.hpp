#pragma once
// Small controls other views embed: the strip highlight's validation, the
// musical-context panel's second row, the transport's style selector and the
// pitch-class picker.
#include <array>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app/state/view_state.hpp"
#include "harmony/note/pitch_class.hpp"
#include "kit/colour.hpp"
#include "kit/components/button.hpp"

struct ImGuiContext;

namespace app {

namespace strip {

// What the highlight is checked against.
struct FocusFacts {
  std::size_t step_count = 0;
  bool harmony_target = false;   // the Harmony in context view holds a target
  bool phrase_comparison = false; // a phrase comparison exists
};

// Turns a stale highlight plain.
void check_focus(ViewState& state, const FocusFacts& facts);
// check_focus, then the transport row laid out horizontally.
void validate_focus(ViewState& state, const FocusFacts& facts, const std::function<void()>& transport_row);

} // namespace strip

namespace musical_context {

// 4 points of space when narrow, 9 otherwise, then the quick-chord row drawn
// with the appearance's 19 colours.
void palette_area(bool narrow, const std::function<void(const std::array<kit::Colour, 19>&)>& quick_chords);

} // namespace musical_context

namespace transport {

// The "Style" label and the framed row of Strum, Arpeggio and Together.
void style_selector(ViewState& state);

} // namespace transport

namespace views {

// `PitchClass::name` of the value, or the translated "Any".
std::string pitch_class_text(ImGuiContext* ctx, std::optional<harmony::PitchClass> value);
// A label and a 100-point combo box with options "Any" and the twelve
// pitch classes; true when the value changed.
bool pitch_class_picker(std::string_view label, std::string_view id, std::optional<harmony::PitchClass>& value);
// Wrapped text, in the current text colour or in `colour`.
void wrapped_text(std::string_view text);
void wrapped_text(kit::Colour colour, std::string_view text);
// The button, drawn disabled unless `enabled`; a click counts only when enabled.
kit::Response gated_button(const kit::Button& button, bool enabled);
// A drag value over `low`..`high`, 0.25 per point, shown with `format` (one
// "%d"). A number typed into it (Ctrl+click) outside the range, however many
// digits it has, is taken as the nearest bound. True when it changed.
bool drag_int(const char* id, int& value, int low, int high, std::string_view format = "%d");

} // namespace views
} // namespace app
