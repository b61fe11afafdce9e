/*
 * Provides the window pair behind the kit's modal dialogs: a backdrop covering the content area
 * and an auto-sized dialog above it. begin opens the dialog window and leaves it current, the
 * caller draws the body, and end closes it and remembers its size for centring in the next pass. A
 * ModalStack shared by the dialogs of a context records their order and whether Escape was used.
 * The remaining helpers handle pointer ownership, fading, separators and the footer.
 */
#include "dialogs/container.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include "base/num.hpp"
#include "kit/colour.hpp"
#include "kit/dialogs/surface.hpp"
#include "kit/paint.hpp"
#include "kit/theme.hpp"

namespace kit::dialogs::detail {
namespace {

// The kit's modal windows in the order they were shown, this pass and the last.
class ModalStack : public Plugin {
public:
  void begin_pass(ImGuiContext*) override {
    // The list just finished becomes the previous one, and the swap reuses both buffers. Topmost
    // has to be judged from the previous pass because later dialogs of this pass are not known
    // yet.
    previous.swap(current);
    current.clear();
    escape_taken = false;
  }
  std::vector<Id> previous, current;
  bool escape_taken = false;
};

constexpr ImGuiWindowFlags kBase = ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove |
                                   ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoBackground |
                                   ImGuiWindowFlags_NoBringToFrontOnFocus;

}  // namespace

// Narrows the current window's right edge so that widgets filling the available width stop there.
// The destructor restores both saved edges, so the scope must end while the window still exists
// and before other code relies on its width.
WidthScope::WidthScope(float right) : window_(ImGui::GetCurrentWindow()) {
  content_ = window_->ContentRegionRect.Max.x;
  work_ = window_->WorkRect.Max.x;
  window_->ContentRegionRect.Max.x = right;
  window_->WorkRect.Max.x = right;
}

WidthScope::~WidthScope() {
  window_->ContentRegionRect.Max.x = content_;
  window_->WorkRect.Max.x = work_;
}

// Colours passed straight to a draw list do not pick up the style's alpha, so it is applied here.
// Scaling happens on the unmultiplied colour: alpha 200 at style alpha 0.5 becomes 100 with the
// hue unchanged.
ImU32 faded(Colour c) {
  const float alpha = ImGui::GetCurrentContext() != nullptr ? ImGui::GetStyle().Alpha : 1.0f;
  if (!(alpha < 1.0f)) return c.imu32();
  const Colour u = c.unmultiplied();
  const float a = base::fclamp(std::round(u.a * base::fmax(alpha, 0.0f)), 0.0f, 255.0f);
  return Colour::from_unmultiplied(u.r, u.g, u.b, static_cast<std::uint8_t>(a)).imu32();
}

Container begin(ImGuiContext* ctx, Id dialog_id, Id area_id, float width, float offset) {
  ModalStack& stack = plugin<ModalStack>(ctx);
  Container c;
  c.content = content_rect(ctx);
  if (const AreaMemory* m = memory(ctx).get<AreaMemory>(area_id)) c.remembered = m->size;

  // Topmost: nothing shown after this dialog in the previous pass.
  const auto it = std::find(stack.previous.begin(), stack.previous.end(), area_id);
  // With A then B in the previous pass, B is topmost and A is not. A dialog absent from that list,
  // such as one just opened, counts as topmost too.
  c.topmost = it == stack.previous.end() || it + 1 == stack.previous.end();
  stack.current.push_back(area_id);

  char name[48];
  std::snprintf(name, sizeof name, "##quelm-backdrop-%08X", dialog_id);
  ImGui::SetNextWindowPos(c.content.Min);
  ImGui::SetNextWindowSize(c.content.GetSize());
  // These three stay pushed across both Begin calls, so neither window gets padding, border or
  // rounding, and are popped before the body is drawn so it sees the normal style.
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0.0f);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 0.0f);
  ImGui::Begin(name, nullptr, kBase | ImGuiWindowFlags_NoNav | ImGuiWindowFlags_NoFocusOnAppearing);
  c.backdrop = ImGui::GetCurrentWindow();
  ImGui::SetCursorScreenPos(c.content.Min);
  // A click: a press and a release, both on the backdrop.
  c.backdrop_clicked = ImGui::InvisibleButton(
      "scrim", ImVec2(base::fmax(c.content.GetWidth(), 1.0f), base::fmax(c.content.GetHeight(), 1.0f)));
  if (c.backdrop_clicked && ImGui::IsMousePosValid()) c.click_pos = ImGui::GetIO().MousePos;
  ImGui::End();
  // The stacking order comes from the order of these calls: backdrop, dialog, then open popups.
  // Raising the backdrop later would cover the dialog.
  ImGui::BringWindowToDisplayFront(c.backdrop);

  // Before a size has been remembered the height is unknown and taken as 0, so the dialog is
  // placed by its requested width and centred properly once end has stored its real size.
  const ImVec2 size = c.remembered.value_or(ImVec2(width, 0.0f));
  ImVec2 origin(c.content.GetCenter().x - size.x * 0.5f, c.content.GetCenter().y - size.y * 0.5f + offset);
  // The lower bound is applied last, so a dialog larger than the area keeps its top left corner in
  // view. Width 1000 in an area from 0 to 800 gives -100, then -200, then 0.
  origin.x = base::fmax(base::fmin(origin.x, c.content.Max.x - size.x), c.content.Min.x);
  origin.y = base::fmax(base::fmin(origin.y, c.content.Max.y - size.y), c.content.Min.y);
  origin = ImVec2(std::round(origin.x), std::round(origin.y));
  c.origin = origin;
  std::snprintf(name, sizeof name, "##quelm-dialog-%08X", area_id);
  ImGui::SetNextWindowPos(origin);
  if (!c.remembered) ImGui::SetNextWindowFocus();
  ImGui::Begin(name, nullptr, kBase | ImGuiWindowFlags_AlwaysAutoResize);
  c.window = ImGui::GetCurrentWindow();
  ImGui::PopStyleVar(3);
  ImGui::BringWindowToDisplayFront(c.window);
  raise_open_popups(ctx);
  return c;
}

void raise_open_popups(ImGuiContext* ctx) {
  // Raising a dialog every frame would otherwise bury the lists and menus
  // opened from its body under its own surface, where no click reaches them.
  for (const ImGuiPopupData& popup : ctx->OpenPopupStack)
    if (popup.Window != nullptr) ImGui::BringWindowToDisplayFront(popup.Window);
}

// Pairs with begin. The backdrop was already closed there, so one End is enough.
void end(ImGuiContext* ctx, Container&, Id area_id, ImVec2 size) {
  ImGui::End();
  memory(ctx).insert_temp(area_id, AreaMemory{size});
}

bool any_popup_open() { return ImGui::IsPopupOpen("", ImGuiPopupFlags_AnyPopupId | ImGuiPopupFlags_AnyPopupLevel); }

// Grants an unmodified Escape press to the first caller in a pass, so one press does not close
// several stacked dialogs.
bool consume_escape(ImGuiContext* ctx) {
  ModalStack& stack = plugin<ModalStack>(ctx);
  if (stack.escape_taken) return false;
  const ImGuiIO& io = ctx->IO;
  if (io.KeyCtrl || io.KeyShift || io.KeyAlt || io.KeySuper) return false;
  if (!ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Escape), false)) return false;
  stack.escape_taken = true;
  return true;
}

// Tells whether the pointer can reach this backdrop. Child windows are judged by their root, and
// popups, tooltips and the kit's other modal windows count as being above it.
bool pointer_on_top(ImGuiContext* ctx, const Container& c) {
  ImGuiWindow* hovered = ctx->HoveredWindow;
  if (hovered == nullptr) return true;
  ImGuiWindow* root = hovered->RootWindow != nullptr ? hovered->RootWindow : hovered;
  if (root == c.backdrop) return true;
  if (root == c.window) return false;
  if (root->Flags & (ImGuiWindowFlags_Popup | ImGuiWindowFlags_Tooltip)) return false;
  // Another kit dialog (or this dialog's own surface) lies above the backdrop.
  const char* name = root->Name;
  // The lengths 15 and 17 match the window name prefixes written in begin; changing a prefix means
  // changing both places.
  if (std::strncmp(name, "##quelm-dialog-", 15) == 0 || std::strncmp(name, "##quelm-backdrop-", 17) == 0) return false;
  return true;
}

void separator_row(float width, Colour colour) {
  const ImVec2 pos = ImGui::GetCursorScreenPos();
  ImGui::ItemSize(ImRect(pos, pos + ImVec2(width, 1.0f)));
  // The half pixel offset centres the one pixel line on the row.
  ImGui::GetWindowDrawList()->AddLine(ImVec2(pos.x, pos.y + 0.5f), ImVec2(pos.x + width, pos.y + 0.5f), faded(colour),
                                      1.0f);
}

// Draws the footer over a filled band and returns the band's height. Margins of 12 around 28
// pixels of content give a 52 pixel frame and a band of 53, unless min_band is larger.
float footer_band(ImGuiContext* ctx, float width, float inner_width, ImVec2 margin, ImVec2 item_spacing, Id key,
                  float remembered, float min_band, Colour fill, const std::function<void()>& footer) {
  ImDrawList* dl = ImGui::GetWindowDrawList();
  const ImVec2 start = ImGui::GetCursorScreenPos();
  ImDrawListSplitter split;
  split.Split(dl, 2);
  split.SetCurrentChannel(dl, 1);
  const float area_h = base::fmax(theme::extras(ctx).interact_height, 28.0f);
  ImGui::SetCursorScreenPos(start + margin);
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, item_spacing);
  ImGui::BeginGroup();
  // Gives the group its full inner width even if the footer is empty or narrow; the cursor is then
  // set back so the footer starts at the same place.
  ImGui::Dummy(ImVec2(inner_width, 0.0f));
  ImGui::SetCursorScreenPos(start + margin);
  if (footer) {
    WidthScope scope(start.x + margin.x + inner_width);
    footer();
  }
  ImGui::EndGroup();
  ImGui::PopStyleVar();
  const float content_h = base::fmax(ImGui::GetItemRectSize().y, area_h);
  const float frame_h = margin.y + content_h + margin.y;
  split.SetCurrentChannel(dl, 0);
  paint::fill_rect(dl, ImRect(start, start + ImVec2(width, frame_h)), CornerRadius{0, 0, 12, 12},
                   Colour::from_imu32(faded(fill)));
  split.Merge(dl);
  ImGui::SetCursorScreenPos(start);
  ImGui::Dummy(ImVec2(width, frame_h));
  const float band = base::fmax(frame_h + 1.0f, min_band);
  // A changed height is stored for the next pass and a repaint requested. The half pixel tolerance
  // stops rounding noise from causing endless repaints.
  if (std::fabs(band - remembered) > 0.5f) {
    memory(ctx).insert_temp(key, band);
    request_repaint(ctx);
  }
  return band;
}

}  // namespace kit::dialogs::detail
