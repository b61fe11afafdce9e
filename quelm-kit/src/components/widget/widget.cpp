/*
 * Turns a size and an id into a laid-out item with its input state, the common base for the kit's
 * widgets. allocate reserves the space, tests visibility, then reads mouse and keyboard input into
 * a Response. Space and Enter are tracked per pass: a widget that has acted on a key can call
 * consume_activation_keys, after which allocate no longer lets that key activate later widgets.
 * tooltip::attach works from a finished Response.
 */
#include "kit/components/widget.hpp"

#include <string>

#include "kit/theme.hpp"

namespace kit {
namespace {

// Activation keys consumed in the frame in progress.
struct ConsumedKeys final : Plugin {
  bool space = false, enter = false;
  void begin_pass(ImGuiContext*) override { space = enter = false; }
};

bool no_modifiers() {
  const ImGuiIO& io = ImGui::GetIO();
  return !io.KeyCtrl && !io.KeyShift && !io.KeyAlt && !io.KeySuper;
}

bool pressed(ImGuiKey key) {
  const int index = ImGui::GetIO().KeyMap[key];
  // A negative index means the key is not mapped. Repeat is off, so holding a key down activates
  // once.
  return index >= 0 && ImGui::IsKeyPressed(index, false);
}

}  // namespace

namespace widget {

bool ui_enabled() { return (GImGui->CurrentItemFlags & ImGuiItemFlags_Disabled) == 0; }

// NavId may also be set by a mouse click, so focus counts just while the navigation highlight is
// shown and its window is the current one.
bool has_keyboard_focus(Id id) {
  const ImGuiContext& g = *GImGui;
  return id != 0 && g.NavId == id && !g.NavDisableHighlight && g.NavWindow != nullptr &&
         g.NavWindow == g.CurrentWindow;
}

bool activation_key_pending() {
  if (!no_modifiers()) return false;
  const ConsumedKeys& c = plugin<ConsumedKeys>();
  return (pressed(ImGuiKey_Space) && !c.space) || (pressed(ImGuiKey_Enter) && !c.enter);
}

Response allocate(ImVec2 size, Id id, Sense sense) {
  ImGuiWindow* window = ImGui::GetCurrentWindow();
  Response r;
  r.id = id;
  r.enabled = ui_enabled();
  const ImVec2 pos = window->DC.CursorPos;
  r.rect = ImRect(pos, ImVec2(pos.x + size.x, pos.y + size.y));
  ImGui::ItemSize(size);
  const ImGuiItemFlags extra = sense.focusable ? ImGuiItemFlags_None : ImGuiItemFlags_NoNav;
  r.visible = ImGui::ItemAdd(r.rect, id, nullptr, extra);
  // A clipped item returns with its input fields at their defaults, but its space has already been
  // taken, so scrolling stays correct.
  if (!r.visible) return r;
  if (sense.click) {
    bool hovered = false, held = false;
    r.clicked = ImGui::ButtonBehavior(r.rect, id, &hovered, &held);
    r.hovered = hovered;
    // ButtonBehavior can also report held for keyboard activation; the mouse test limits this
    // field to a real press.
    r.held = held && ImGui::IsMouseDown(ImGuiMouseButton_Left);
  } else {
    r.hovered = ImGui::ItemHoverable(r.rect, id);
  }
  if (sense.focusable) r.has_focus = has_keyboard_focus(id);
  if (sense.click && r.enabled && r.has_focus && activation_key_pending()) {
    r.clicked = true;
    r.keyboard_activated = true;
  }
  return r;
}

void consume_activation_keys(const Response& response) {
  // Call this after handling the click. Responses without both focus and a click leave the keys
  // available to others.
  if (!response.has_focus || !response.clicked) return;
  ConsumedKeys& c = plugin<ConsumedKeys>();
  if (!no_modifiers()) return;
  if (pressed(ImGuiKey_Space)) c.space = true;
  if (pressed(ImGuiKey_Enter)) c.enter = true;
}

}  // namespace widget

namespace tooltip {

const Response& attach(const Response& response, std::string_view text) {
  if (!response.enabled || !response.hovered || text.empty()) return response;
  const ImGuiContext& g = *GImGui;
  if (g.HoveredIdTimer < theme::extras().tooltip_delay && g.HoveredIdPreviousFrame == response.id) {
    request_repaint_after(theme::extras().tooltip_delay - g.HoveredIdTimer);
    return response;
  }
  // The hover timer may still belong to another item when this one was not hovered last frame, so
  // the full delay is requested. Above, with a delay of 0.5 and 0.2 elapsed, just the remaining
  // 0.3 is.
  if (g.HoveredIdPreviousFrame != response.id) {
    request_repaint_after(theme::extras().tooltip_delay);
    return response;
  }
  ImGui::SetNextWindowPos(ImVec2(response.rect.Min.x, response.rect.Max.y + 12.0f));
  ImGui::BeginTooltip();
  const std::string copy(text);
  ImGui::TextUnformatted(copy.c_str());
  ImGui::EndTooltip();
  return response;
}

}  // namespace tooltip
}  // namespace kit
