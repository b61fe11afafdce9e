#pragma once
// The updater's per-context plugin, holding the shared state so that the
// per-frame entry and the application's menu reach it, and the menu row
// "Software Update" that opens the dialog.
#include <memory>
#include <string_view>

#include "kit/icons.hpp"
#include "kit/layer.hpp"
#include "update/state/state.hpp"

namespace update {

class UpdatePlugin final : public kit::Plugin {
public:
  static constexpr std::string_view debug_name() { return "Website updates"; }

  // Adds the plugin holding `state` to the context.
  static void register_plugin(ImGuiContext* ctx, std::shared_ptr<SharedUpdateState> state);
  // The state, when the plugin is there.
  static std::shared_ptr<SharedUpdateState> lookup(ImGuiContext* ctx);

  // Draws the menu row; true when it was chosen in this frame (the dialog is
  // then open and the menu closed). Nothing is drawn before the plugin exists.
  static bool menu_item(ImGuiContext* ctx);
  // The row's icon: Download while an update waits for the user, else Refresh.
  static kit::IconKind row_icon(const kit::update::UpdateState& status);
  // Whether the row would be drawn.
  static bool has_row(ImGuiContext* ctx);

  std::shared_ptr<SharedUpdateState> state;
};

} // namespace update
