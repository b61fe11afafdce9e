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

bool UpdatePlugin::menu_item(ImGuiContext* ctx) {
  const std::shared_ptr<SharedUpdateState> state = lookup(ctx);
  if (!state) return false;
  bool waiting = false;
  {
    std::lock_guard lock(state->mutex);
    waiting = std::holds_alternative<kit::update::state::Available>(state->state) ||
              std::holds_alternative<kit::update::state::Downloaded>(state->state);
  }
  kit::MenuItem item(update_dialog::texts(ctx).title);
  item.icon = waiting ? kit::IconKind::Download : kit::IconKind::Refresh;
  if (!kit::MenuItem::show(true, item).clicked) return false;
  {
    std::lock_guard lock(state->mutex);
    state->open = true;
  }
  ImGui::CloseCurrentPopup();
  return true;
}

} // namespace update
