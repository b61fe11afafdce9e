/*
 * Keeps the shared update state attached to an ImGui context and offers the menu row that opens
 * the dialog. The row only sets `open` under the mutex; the dialog's `show` reads it when it next
 * runs. Until a state is registered, `lookup` gives null and no row is drawn.
 */
#include "update/ui/plugin.hpp"

#include <imgui.h>

#include "kit/components/menu.hpp"
#include "update/ui/texts.hpp"

namespace update {

void UpdatePlugin::register_plugin(ImGuiContext* ctx, std::shared_ptr<SharedUpdateState> state) {
  kit::plugin<UpdatePlugin>(ctx).state = std::move(state);
}

std::shared_ptr<SharedUpdateState> UpdatePlugin::lookup(ImGuiContext* ctx) {
  const UpdatePlugin* p = kit::find_plugin<UpdatePlugin>(ctx);
  return p != nullptr ? p->state : nullptr;
}

bool UpdatePlugin::has_row(ImGuiContext* ctx) { return lookup(ctx) != nullptr; }

kit::IconKind UpdatePlugin::row_icon(const kit::update::UpdateState& status) {
  // These two states wait for the user, with a release to fetch or an installer to run.
  const bool waiting = std::holds_alternative<kit::update::state::Available>(status) ||
                       std::holds_alternative<kit::update::state::Downloaded>(status);
  return waiting ? kit::IconKind::Download : kit::IconKind::Refresh;
}

bool UpdatePlugin::menu_item(ImGuiContext* ctx) {
  const std::shared_ptr<SharedUpdateState> state = lookup(ctx);
  if (!state) return false;
  kit::IconKind icon{};
  {
    std::lock_guard lock(state->mutex);
    icon = row_icon(state->state);
  }
  kit::MenuItem item(update_dialog::texts(ctx).title);
  item.icon = icon;
  if (!kit::MenuItem::show(true, item).clicked) return false;
  {
    std::lock_guard lock(state->mutex);
    state->open = true;
  }
  ImGui::CloseCurrentPopup();
  return true;
}

} // namespace update
