#pragma once
// Status components: the framed, tinted notice with icon, message, detail,
// action and dismiss buttons; the small tinted pill; and the progress bar,
// determinate with a moving sheen or busy with a sweeping segment.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kit/catalog.hpp"
#include "kit/components/widget.hpp"
#include "kit/icons.hpp"

namespace kit {

struct NoticeResponse {
  Response response;
  bool action_clicked = false;
  bool dismissed = false;
};

struct Notice {
  std::optional<std::string_view> action{};
  std::optional<std::string_view> tooltip{};
  std::string_view message{};
  std::string_view detail{};
  std::string_view dismiss_label{};
  std::uint64_t id_salt = 0;
  IconKind icon = kNoIcon;  // replaces the tone's icon
  Tone tone = Tone::Neutral;
  bool dismissible = false;

  struct Layout {
    float action_width = 0.0f;  // Wa
    float rest = 0.0f;
    bool action_inline = true;
    bool wide = true;
  };
  // The arrangement inside a frame whose content is `width` wide, for an
  // action label `action_label_width` wide at 12 points (none when absent).
  static Layout layout(float width, std::optional<float> action_label_width, bool dismissible);
  static IconKind icon_for(Tone tone);

  // A message longer than this many bytes is cut, so that the notice and the
  // buttons after it stay in view; the whole message shows on hover.
  static constexpr std::size_t kMessageLimit = 600;
  // The message as a notice shows it: whole, or cut with "…".
  static std::string shown_message(std::string_view message);

  static NoticeResponse show(const Notice& notice);
};

struct TonePill {
  std::string_view text{};
  Tone tone = Tone::Neutral;
  // The outer size of a pill holding `text`, for callers that place it before drawing.
  static ImVec2 size(std::string_view text);
  static Response show(const TonePill& pill);
};

struct ProgressBar {
  std::optional<std::string_view> label{};
  std::optional<std::string_view> value_text{};
  std::uint64_t id_salt = 0;
  float fraction = 0.0f;
  float height = 6.0f;
  Tone tone = Tone::Accent;
  bool busy = false;
  bool show_value = false;

  // round(fraction × 100) followed by "%", with a no-break space before it in
  // German, French, Spanish and Russian.
  static std::string percent_text(float fraction, std::optional<KitLanguage> language);
  static Response show(const ProgressBar& bar);
};

}  // namespace kit
