#pragma once
// The application's thin layer over the operating system: the interface
// language, the per-user folders and the product icon.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/i18n/language.hpp"

namespace app::adapter {

// Reads one environment variable; none when it is unset.
using Environment = std::function<std::optional<std::string>(std::string_view name)>;

// The process environment.
Environment process_environment();

// The desktop's preferred UI language: the first non-empty entry of the
// colon-separated LANGUAGE list. Text that is not valid UTF-8 counts as absent.
std::optional<std::string> preferred_ui_language(const Environment& env);

// The preferred UI language when there is one (even one that maps to no
// language of ours), else the first of LC_ALL, LC_MESSAGES and LANG that is
// set, valid and not empty; Simplified Chinese only when that text names it.
Language system_language(const Environment& env);
Language system_language();

std::expected<std::filesystem::path, std::string> preferences_path();
std::expected<std::filesystem::path, std::string> recovery_folder();

struct Icon {
  std::vector<std::uint8_t> rgba; // row by row, four bytes a pixel
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// The PNG bytes carried in the program.
std::span<const std::uint8_t> product_icon_png();
// The product icon, decoded once (the window and the application both use
// it); a failure to decode is a broken invariant.
const Icon& product_icon();
// Decodes PNG bytes to 8-bit RGBA; none when they are not a readable PNG.
std::optional<Icon> decode_png(std::span<const std::uint8_t> bytes);

} // namespace app::adapter
