// Every component drawn from a description left at its defaults (empty texts,
// no target string) lays itself out without touching a null text.
#include <gtest/gtest.h>

#include "kit/components/button.hpp"
#include "kit/components/card.hpp"
#include "kit/components/icon_button.hpp"
#include "kit/components/menu.hpp"
#include "kit/components/notice.hpp"
#include "kit/components/text_field.hpp"
#include "kit_frame.hpp"

namespace {

TEST(KitComponents, DefaultDescriptionsDrawSafely) {
  kit::test::Harness h;
  for (const kit::Theme& theme : {kit::Theme::dark_preset(), kit::Theme::light_preset()}) {
    kit::test::themed_frame(h, theme, [&] {
      kit::Button::ui({});
      kit::Toggle::show({});
      kit::ToneMedallion::show(30, kit::Tone::Neutral, theme, false, 0, kit::kNoIcon);
      kit::IconButton::show({});
      kit::Card::show({.title = "", .subtitle = ""}, {}, true, {});
      kit::MenuItem::show(true, kit::MenuItem(""));
      kit::Notice::show({.action = "", .tooltip = "", .dismissible = true});
      kit::TonePill::show({});
      kit::ProgressBar::show({.label = "", .value_text = "", .show_value = true});
      kit::TextField::show({.status = kit::FieldStatus::error(""), .prefix = "", .suffix = "", .secret = true});
    });
  }
  SUCCEED();
}

}  // namespace
