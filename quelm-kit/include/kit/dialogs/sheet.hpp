#pragma once
// The kit's second dialog form: a sheet over the scrim whose margins follow
// the window size, whose motion is the shared entrance timeline, whose body
// reports two outcome flags, and which may float its close button in the
// surface's corner. Also the detail rows that sheet bodies use for facts.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <imgui.h>
#include <imgui_internal.h>

#include "kit/components/widget.hpp"
#include "kit/icons.hpp"
#include "kit/layer.hpp"
#include "kit/theme.hpp"

namespace kit {

struct SheetTop {
  struct Bare {
    bool closable = false;
  };
  struct Header {
    IconKind icon = IconKind::Info;
    Tone tone = Tone::Accent;
    bool closable = true;
    std::optional<std::string_view> subtitle;
    std::string_view title;
  };
  std::variant<Bare, Header> value = Bare{};
};

struct SheetOptions {
  std::optional<float> max_height;
  SheetTop top;
  Id id = 0;
  std::string_view close_label;
  float width = 520.0f;
  bool dismiss_on_scrim = true;
  bool dismiss_on_escape = true;
  bool startup = false;
};

struct SheetFlags {
  bool primary = false;
  bool secondary = false;
};

struct SheetResult {
  ImRect rect;
  SheetFlags flags;
  bool dismissed = false;
};

struct Sheet {
  static constexpr float kMinFooterHeight = 58.0f;

  static SheetResult show(ImGuiContext* ctx, const SheetOptions& options, const std::function<SheetFlags()>& body,
                          const std::function<void()>& footer = {});
  // Side and top margins of the content rectangle, and the usable size.
  struct Margins {
    float side = 0.0f, top = 0.0f;
    ImVec2 usable;
  };
  static Margins margins(const ImRect& content);
  static ImVec2 size_in(const Margins& m, float width, std::optional<float> max_height);
  static bool scrim_clicked(bool backdrop_clicked, std::optional<ImVec2> click_pos, std::optional<ImVec2> pointer,
                            const ImRect& surface);
};

struct DetailRow {
  std::string key;
  std::string value;
  bool monospace = false;
};

struct PathRow {
  std::string label;
  std::string path;
  std::string button;      // the button's text
  std::string hover_text;  // shown over the path line
};

struct DetailRows {
  const std::optional<PathRow>* path_row = nullptr;
  const std::vector<DetailRow>* rows = nullptr;
  Id id = 0;

  // Draws the block at the cursor; true when the path row's button was clicked.
  static bool show(const Theme& theme, const DetailRows& rows);
  static void divider(const Theme& theme);
};

namespace dialogs {
// "/home/<user>/…" and "/Users/<user>/…" as "~/…"; other paths unchanged.
std::string display_path(std::string_view path);
}  // namespace dialogs

}  // namespace kit
