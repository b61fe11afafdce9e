// The audio session's notice: a failure the user must act on (a saved
// device that matches none, an output lost while it played), until dismissed.
#include <string>

#include "app/i18n/tr.hpp"
#include "app/views/controls.hpp"
#include "app/views/shell.hpp"
#include "kit/components/button.hpp"
#include "kit/dialogs/modal.hpp"

namespace app::audio_notice_view {

std::string text(ImGuiContext* ctx, std::string_view message) {
  return i18n::tr_message(i18n::window_language(ctx), message, " ");
}

void show(ImGuiContext* ctx, ViewState& view) {
  if (!view.audio_notice) return;
  kit::ModalOptions o;
  o.id = kit::id_of("audio-notice");
  const std::string title(i18n::tr_ui(ctx, "Sound could not play"));
  o.title = title;
  o.width = 420.0f;
  o.closable = false;
  o.dismiss_on_scrim = false;
  o.dismiss_on_escape = true;
  bool dismissed = false;
  const kit::ModalResult r = kit::Modal::show(ctx, o, [&] {
    ImGui::Dummy(ImVec2(420.0f, 0.0f));
    ImGui::TextWrapped("%s", text(ctx, *view.audio_notice).c_str());
    kit::Button ok;
    ok.label = i18n::tr_ui(ctx, "OK");
    ok.style = kit::ButtonStyle::Primary;
    dismissed = views::gated_button(ok, true).clicked;
  });
  if (dismissed || r.dismissed) view.audio_notice.reset();
}

} // namespace app::audio_notice_view
