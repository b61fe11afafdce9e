#pragma once
// The kit's modal dialog: a dimming scrim over the content area and on it a
// centred, rounded surface with a header, a scrolling body and an optional
// footer band. The caller draws it every frame while it is open and stops
// when it reports a dismissal.
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include <imgui.h>
#include <imgui_internal.h>

#include "kit/components/widget.hpp"
#include "kit/icons.hpp"
#include "kit/layer.hpp"
#include "kit/theme.hpp"

namespace kit {

struct ModalOptions {
  std::optional<float> max_height;
  Id id = 0;
  std::string_view title;
  std::string_view close_label;
  std::optional<std::string_view> subtitle;
  float width = 420.0f;
  IconKind icon = IconKind::Info;  // icon of the header's tone badge
  Tone tone = kNoTone;             // kNoTone: no badge
  bool closable = true;
  bool dismiss_on_scrim = true;
  bool dismiss_on_escape = true;
  bool startup = false;
  // The body fills the whole height the dialog may take instead of shrinking
  // to its content, so the dialog keeps its size and place while what it
  // shows changes.
  bool fill_height = false;
};

struct ModalMotion {
  float scrim = 1.0f, content = 1.0f, lift = 1.0f, offset = 0.0f;
  friend bool operator==(const ModalMotion&, const ModalMotion&) = default;
};

struct ModalResult {
  ImRect rect;
  bool dismissed = false;
};

struct ModalHeader {
  std::string_view title;
  std::string_view close_label;
  std::optional<std::string_view> subtitle;
  IconKind icon = IconKind::Info;
  Tone tone = kNoTone;
  bool closable = true;
};

struct Modal {
  static constexpr float kMinWidth = 180.0f, kMinHeight = 120.0f, kMinFooterHeight = 54.0f;

  static ModalResult show(ImGuiContext* ctx, const ModalOptions& options, const std::function<void()>& body,
                          const std::function<void()>& footer = {});
  static ModalMotion enter(ImGuiContext* ctx, Id id, bool startup);
  // The usable rectangle for dialogs.
  static ImRect layout(ImGuiContext* ctx);
  // Width and height of the dialog in the usable rectangle.
  static ImVec2 size_in(const ImRect& usable, float width, std::optional<float> max_height);
  // Draws the header at the cursor; returns its height.
  static float header(const Theme& theme, float width, const ModalHeader& fields, bool* dismissed);
  static float paint_footer(ImGuiContext* ctx, float width, float inner_width, ImVec2 item_spacing, Id footer_key,
                            float remembered, Colour fill, Colour separator, const std::function<void()>& footer);
};

struct Scrim {
  static void paint(ImGuiContext* ctx, ImDrawList* dl, bool dark, float progress);
  // pressed and released: the primary button this frame; pointer: its position, if any.
  static bool clicked(ImGuiContext* ctx, Id id, bool backdrop_clicked, const ImRect& surface, bool on_top,
                      std::optional<ImVec2> pointer);
};

}  // namespace kit
