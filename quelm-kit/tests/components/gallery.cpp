#include "gallery.hpp"

#include <string>

#include <imgui.h>

#include "kit/components/button.hpp"
#include "kit/components/card.hpp"
#include "kit/components/icon_button.hpp"
#include "kit/components/menu.hpp"
#include "kit/components/notice.hpp"
#include "kit/components/text_field.hpp"

namespace kit::test {

void gallery(const Theme& theme) {
  ImGui::PushID(theme.dark ? "dark" : "light");
  Button::ui({.label = "Save", .leading_icon = IconKind::Save, .style = ButtonStyle::Primary, .size = ControlSize::Medium});
  ImGui::SameLine();
  Button::ui({.label = "Export…", .shortcut = Shortcut{{.ctrl = true}, Key::E}, .dot = Tone::Success});
  ImGui::SameLine();
  Button::ui({.label = "Quiet", .style = ButtonStyle::Ghost});
  ImGui::SameLine();
  Button::ui({.label = "Remove", .style = ButtonStyle::DangerSoft});
  ImGui::SameLine();
  Button::ui({.label = "Delete", .trailing_icon = IconKind::Trash, .style = ButtonStyle::Danger});
  ImGui::SameLine();
  Button::ui({.leading_icon = IconKind::Settings, .size = ControlSize::Small});

  static bool on = true, off = false;
  Toggle::show({.label = "Automatic audition", .value = &on});
  ImGui::SameLine();
  Toggle::show({.label = "Loop", .value = &off});
  ImGui::SameLine();
  ToneMedallion::show(34, Tone::Accent, theme, false, 0, IconKind::Music);
  ImGui::SameLine();
  ToneMedallion::show(34, Tone::Warning, theme, true, 0.3f, IconKind::Warning);
  ImGui::SameLine();
  for (std::uint8_t size = 0; size <= 4; ++size) {
    IconButton::show({.hover_text = "Close", .icon = IconKind::Close, .dot = size == 4 ? Tone::Danger : kNoTone,
                      .style = size == 3 ? ButtonStyle::Secondary : ButtonStyle::Ghost, .size = size});
    ImGui::SameLine();
  }
  ToneBadge::show(theme, IconKind::CloudDownload, Tone::Accent);

  Card::show({.width = 290.0f, .title = "Output device", .subtitle = "System default", .bordered = true,
              .margin = CardMargin::Small, .icon = IconKind::SlidersVertical},
             [] { IconButton::show({.hover_text = "Refresh", .icon = IconKind::Refresh, .size = 1}); }, true,
             [] { ImGui::TextUnformatted("48 kHz, 256 frames"); });
  ImGui::SameLine();
  ImGui::BeginGroup();
  MenuItem save("Save");
  save.icon = IconKind::Save;
  save.shortcut = Shortcut{{.ctrl = true}, Key::S};
  MenuItem::show(true, save);
  MenuItem loop("Loop playback");
  loop.checked = true;
  MenuItem::show(true, loop);
  MenuItem reset("Reset audio device");
  reset.icon = IconKind::Refresh;
  reset.caution = true;
  MenuItem::show(true, reset);
  MenuItem undo("Undo");
  undo.icon = IconKind::Undo;
  undo.enabled = false;
  MenuItem::show(false, undo);
  ImGui::EndGroup();

  ImGui::PushItemWidth(600);
  ImGui::BeginGroup();
  ImGui::SetNextItemWidth(600);
  Notice::show({.action = "Retry", .message = "The download did not complete", .detail = "The connection was reset.",
                .dismiss_label = "Dismiss", .id_salt = 1, .tone = Tone::Danger, .dismissible = true});
  ImGui::EndGroup();
  ImGui::PopItemWidth();
  TonePill::show({.text = "v0.2.2", .tone = Tone::Neutral});
  ImGui::SameLine();
  TonePill::show({.text = "v0.3.0", .tone = Tone::Accent});
  ProgressBar::show({.label = "Downloading", .id_salt = 3, .fraction = 0.426f, .height = 8, .show_value = true});
  ProgressBar::show({.label = "Checking", .id_salt = 4, .height = 6, .busy = true});
  static std::string chord = "Cmaj9", token = "secret";
  TextField::show({.status = FieldStatus::success(), .id_salt = 5, .text = &chord, .placeholder = "Chord",
                   .leading_icon = IconKind::Music});
  ImGui::SameLine();
  TextField::show({.status = FieldStatus::error("Too short"), .width = 200.0f, .id_salt = 6, .text = &token,
                   .placeholder = "Token", .reveal_label = "Show", .conceal_label = "Hide", .secret = true});
  ImGui::PopID();
}

}  // namespace kit::test
