/*
 * Draws small ImGui controls shared by the app's views: the play-style selector, a pitch-class
 * combo, wrapped text, an integer drag and a button that can be disabled. The controls draw
 * straight into the current window and write edits back through the reference they are given. The
 * focus functions keep ViewState pointing at something that still exists, so they belong before
 * the code that draws from that focus. The helpers in the views namespace build on one another and
 * also serve the export dialog.
 */
#include "app/views/controls.hpp"

#include <algorithm>

#include <imgui.h>
#include <imgui_internal.h>

#include "app/i18n/tr.hpp"
#include "app/views/palette.hpp"
#include "kit/components/button.hpp"
#include "kit/layer.hpp"
#include "kit/theme.hpp"

namespace app {

namespace strip {

// Falls back to Plain when the focused thing has gone. Step indexes count from zero, so with three
// steps index 2 stays and index 3 is stale.
void check_focus(ViewState& state, const FocusFacts& facts) {
  bool stale = false;
  switch (state.strip_focus) {
  case StripFocus::Plain: break;
  case StripFocus::Step: stale = state.strip_focus_step >= facts.step_count; break;
  case StripFocus::HarmonyTarget: stale = !facts.harmony_target; break;
  case StripFocus::PhraseCurrent:
  case StripFocus::PhraseProposed: stale = !facts.phrase_comparison; break;
  }
  if (stale) state.strip_focus = StripFocus::Plain;
}

// The check runs before the callback, so the row is drawn with a focus that is already valid. An
// empty callback is allowed and leaves an empty group.
void validate_focus(ViewState& state, const FocusFacts& facts, const std::function<void()>& transport_row) {
  check_focus(state, facts);
  ImGui::BeginGroup();
  if (transport_row) transport_row();
  ImGui::EndGroup();
}

} // namespace strip

namespace musical_context {

void palette_area(bool narrow, const std::function<void(const std::array<kit::Colour, 19>&)>& quick_chords) {
  ImGui::Dummy(ImVec2(0.0f, narrow ? 4.0f : 9.0f));
  // Calling an empty std::function would throw, so the callback is tested first.
  if (quick_chords) quick_chords(context_colours(kit::theme::is_dark()));
}

} // namespace musical_context

namespace transport {

void style_selector(ViewState& state) {
  struct Choice {
    std::string_view label, id;
    std::uint8_t value;
  };
  static constexpr Choice kChoices[] = {{"Strum", "transport-style-Strum", 0},
                                        {"Arpeggio", "transport-style-Arpeggio", 1},
                                        {"Together", "transport-style-Together", 2}};
  ImGuiContext* ctx = ImGui::GetCurrentContext();
  const bool dark = kit::theme::is_dark(ctx);
  const std::string_view label = i18n::tr_ui(ctx, "Style");
  ImGui::PushStyleColor(ImGuiCol_Text, colour_from_abgr(dark ? 0xffb2a29c : 0xff6e615c).imu32());
  ImGui::TextUnformatted(label.data(), label.data() + label.size());
  ImGui::PopStyleColor();

  constexpr float kMargin = 2.0f;
  ImDrawList* dl = ImGui::GetWindowDrawList();
  // The frame's size is known only after the buttons are laid out, yet it must lie behind them.
  // Buttons go to channel 1, the frame to channel 0, and the merge puts channel 0 underneath.
  dl->ChannelsSplit(2);
  dl->ChannelsSetCurrent(1);
  const ImVec2 start = ImGui::GetCursorScreenPos();
  ImGui::SetCursorScreenPos(ImVec2(start.x + kMargin, start.y + kMargin));
  ImGui::BeginGroup();
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(2.0f, 2.0f));
  for (std::size_t i = 0; i < std::size(kChoices); ++i) {
    const Choice& c = kChoices[i];
    if (i > 0) ImGui::SameLine();
    ImGui::PushID(c.id.data(), c.id.data() + c.id.size());
    kit::Button button;
    button.label = i18n::tr_ui(ctx, c.label);
    button.selected = state.transport_style == c.value;
    const kit::Response r = kit::Button::ui(button);
    ImGui::PopID();
    // Stores the button's rectangle in temporary memory under the choice's id, so it can be looked
    // up by that id.
    kit::memory(ctx).insert_temp(kit::id_of(c.id), r.rect);
    // This button was drawn before the click is applied, so the highlight moves on the next frame.
    if (r.clicked) state.transport_style = c.value;
  }
  ImGui::PopStyleVar();
  ImGui::EndGroup();
  const ImVec2 end(ImGui::GetItemRectMax().x + kMargin, ImGui::GetItemRectMax().y + kMargin);
  dl->ChannelsSetCurrent(0);
  dl->AddRectFilled(start, end, colour_from_abgr(dark ? 0xff120f0e : 0xfff6f9fa).imu32(), 7.0f);
  dl->AddRect(start, end, colour_from_abgr(dark ? 0xff3a322e : 0xffd3dbdf).imu32(), 7.0f, 0, 1.0f);
  dl->ChannelsMerge();
  // Goes back and reserves the whole frame as one item. Otherwise the next widget would be placed
  // from the button group and ignore the margin.
  ImGui::SetCursorScreenPos(start);
  ImGui::Dummy(ImVec2(end.x - start.x, end.y - start.y));
}

} // namespace transport

namespace views {

std::string pitch_class_text(ImGuiContext* ctx, std::optional<harmony::PitchClass> value) {
  if (value) return std::string(value->name());
  return std::string(i18n::tr_ui(ctx, "Any"));
}

// An empty value means "Any". Returns true only when the stored value changes, so picking the
// current entry again reports false.
bool pitch_class_picker(std::string_view label, std::string_view id, std::optional<harmony::PitchClass>& value) {
  ImGuiContext* ctx = ImGui::GetCurrentContext();
  ImGui::AlignTextToFramePadding();
  ImGui::TextUnformatted(label.data(), label.data() + label.size());
  ImGui::SameLine();
  // Scopes the fixed "##pitch-class" id, so several pickers can share a window.
  ImGui::PushID(id.data(), id.data() + id.size());
  ImGui::SetNextItemWidth(100.0f);
  const std::string closed = pitch_class_text(ctx, value);
  bool changed = false;
  if (ImGui::BeginCombo("##pitch-class", closed.c_str())) {
    const std::string any(i18n::tr_ui(ctx, "Any"));
    if (ImGui::Selectable(any.c_str(), !value.has_value()) && value) {
      value.reset();
      changed = true;
    }
    for (int pc = 0; pc < 12; ++pc) {
      const harmony::PitchClass option = harmony::PitchClass::from_semitones(pc);
      const std::string name(option.name());
      if (ImGui::Selectable(name.c_str(), value == option) && value != option) {
        value = option;
        changed = true;
      }
    }
    ImGui::EndCombo();
  }
  ImGui::PopID();
  return changed;
}

void wrapped_text(std::string_view text) {
  // Passing the text as an argument keeps a percent sign in it from being read as a directive, and
  // the precision bounds a view that may lack a terminator.
  ImGui::TextWrapped("%.*s", static_cast<int>(text.size()), text.data());
}

void wrapped_text(kit::Colour colour, std::string_view text) {
  ImGui::PushStyleColor(ImGuiCol_Text, colour.vec4());
  wrapped_text(text);
  ImGui::PopStyleColor();
}

bool drag_int(const char* id, int& value, int low, int high, std::string_view format) {
  // The toolkit reads a typed number into the value's own type, and a 32-bit
  // read of 4294967296 wraps to 0; read into 64 bits, the reader saturates
  // longer numbers, and the clamp does the rest.
  std::string wide(format);
  // Only the first "%d" is widened, to match the 64-bit argument. In "50%% %d" the pair "%%" is
  // stepped over as a unit and the later "%d" is replaced.
  for (std::size_t i = 0; i + 1 < wide.size(); ++i) {
    if (wide[i] != '%') continue;
    if (wide[i + 1] == 'd') {
      wide.replace(i, 2, "%lld");
      break;
    }
    ++i; // "%%" and other directives
  }
  long long v = value;
  const long long lo = low, hi = high;
  const bool changed = ImGui::DragScalar(id, ImGuiDataType_S64, &v, 0.25f, &lo, &hi, wide.c_str(),
                                         ImGuiSliderFlags_AlwaysClamp);
  // Requires low <= high. The bounds are ints, so the cast loses nothing. A value that arrives out
  // of range is also pulled in: 20 with bounds 1 to 16 becomes 16, even if the drag reports no
  // change.
  value = static_cast<int>(std::clamp(v, lo, hi));
  return changed;
}

kit::Response gated_button(const kit::Button& button, bool enabled) {
  ImGui::BeginDisabled(!enabled);
  kit::Response response = kit::Button::ui(button);
  ImGui::EndDisabled();
  // Masks the click as well as greying the button, so the result does not depend on how the button
  // treats ImGui's disabled state.
  response.clicked = response.clicked && enabled;
  return response;
}

} // namespace views
} // namespace app
