#pragma once
// The about sheet's content: the information header (product mark, name,
// version chip with the build and platform line, description, note and the
// "Copy Info" button), the diagnostics text it copies, the footer with the
// maker's links and the Notices and Shortcuts buttons, and the text link.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <imgui.h>

#include "kit/catalog.hpp"
#include "kit/dialogs/sheet.hpp"
#include "kit/layer.hpp"
#include "kit/theme.hpp"

namespace kit {

// The kit's dialog texts, one per numbered slot, in one language.
struct DialogTexts {
  static constexpr std::size_t kClose = 0, kCopy = 5, kCopied = 6, kBuild = 16, kPlatform = 17, kBuildKind = 18,
                               kCopyInfo = 19, kNotices = 20, kShortcuts = 21, kWebsite = 22, kPrivacy = 23,
                               kCopyright = 24, kSlots = 25;
  std::array<std::string_view, kSlots> slot{};
  std::string_view operator[](std::size_t i) const { return i < kSlots ? slot[i] : std::string_view(); }

  static const DialogTexts& english();
  static const DialogTexts& for_language(KitLanguage language);
  // The set of the active kit language; English without one. The copyright
  // line is the product's (see MakerSettings).
  static DialogTexts current(ImGuiContext* ctx = nullptr);
};

// The maker's settings of the product: no built-in values. An empty address
// hides its link.
struct MakerSettings {
  std::string website;
  std::string privacy;
  std::string copyright;
};
namespace dialogs {
void set_maker_settings(ImGuiContext* ctx, MakerSettings settings);
MakerSettings maker_settings(ImGuiContext* ctx = nullptr);
// The running system and architecture from uname, joined by " · " ("Linux · x86_64").
const std::string& platform_text();
}  // namespace dialogs

struct AboutInfo {
  std::string_view name;
  std::string_view version;
  std::optional<std::string_view> description;
  std::optional<std::string_view> note;
  std::vector<DetailRow> rows;
  std::optional<PathRow> path_row;
  Id id = 0;
  std::optional<std::string> website;  // absent: the maker's web page
  bool show_notices = false;
  bool show_shortcuts = false;
};

namespace diagnostics {
std::string text(const AboutInfo& info, const DialogTexts& texts);
}  // namespace diagnostics

struct InfoPanel {
  // Draws the header block; true when the copy button was clicked (the text is then on the clipboard).
  static bool header(ImGuiContext* ctx, const Theme& theme, const AboutInfo& info, const DialogTexts& texts,
                     ImTextureID mark = nullptr);
  // Sets *result to 2 for Notices and 3 for Shortcuts; unchanged otherwise.
  static void footer(ImGuiContext* ctx, const Theme& theme, const AboutInfo& info, const DialogTexts& texts,
                     std::uint8_t* result);
  // The footer's layout for an available width: whether it stacks.
  static bool footer_stacks(const AboutInfo& info, const DialogTexts& texts, const MakerSettings& maker, float avail);
};

struct LinkButton {
  // Draws one text link at the cursor; a click opens the address. True when clicked.
  static bool show(ImGuiContext* ctx, const Theme& theme, Id id, std::string_view text, std::string_view address);
};

}  // namespace kit
