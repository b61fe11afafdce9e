/*
 * Answers what the application asks of its surroundings: the interface language, where its files
 * live, and its icon. Language lookup takes the environment as a function, so a caller can supply
 * its own variables instead of the process's. The icon travels from bytes linked into the program
 * through the PNG decoder to one shared image.
 */
#include "app/platform/adapter.hpp"

#include <cstdlib>
#include <cstring>

#include <png.h>

#include "base/invariant.hpp"
#include "base/utf8.hpp"
#include "engine/paths.hpp"
#include "kit/catalog.hpp"

extern "C" const unsigned char tavrino_product_icon_begin[];
extern "C" const unsigned char tavrino_product_icon_end[];

namespace app::adapter {
namespace {

// Text that is not valid UTF-8 is treated exactly like an unset variable.
std::optional<std::string> valid(std::optional<std::string> text) {
  if (text && !base::utf8::is_valid(*text)) return std::nullopt;
  return text;
}

} // namespace

Environment process_environment() {
  return [](std::string_view name) -> std::optional<std::string> {
    const std::string key(name);
    const char* value = std::getenv(key.c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  };
}

// Returns the first non-blank entry of a colon-separated list: ":zh_CN:en" skips the empty first
// entry and yields "zh_CN".
std::optional<std::string> preferred_ui_language(const Environment& env) {
  const std::optional<std::string> list = valid(env("LANGUAGE"));
  if (!list) return std::nullopt;
  std::string_view rest(*list);
  while (!rest.empty()) {
    const std::size_t colon = rest.find(':');
    const std::string_view entry = base::utf8::trim(rest.substr(0, colon));
    if (!entry.empty()) return std::string(entry);
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

Language system_language(const Environment& env) {
  std::optional<std::string> text = preferred_ui_language(env);
  if (!text) {
    // The first non-empty value decides alone; if it names an unsupported language, later
    // variables are not tried and the result is English.
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
      std::optional<std::string> value = valid(env(name));
      if (value && !value->empty()) {
        text = std::move(value);
        break;
      }
    }
  }
  if (!text) return Language::English;
  const std::optional<kit::KitLanguage> code = kit::i18n::language_from_locale(*text);
  return code == kit::KitLanguage::ZhCn ? Language::SimplifiedChinese : Language::English;
}

Language system_language() { return system_language(process_environment()); }

std::expected<std::filesystem::path, std::string> preferences_path() { return engine::paths::preferences_file(); }

std::expected<std::filesystem::path, std::string> recovery_folder() { return engine::paths::recovery_root(); }

std::span<const std::uint8_t> product_icon_png() {
  return {reinterpret_cast<const std::uint8_t*>(tavrino_product_icon_begin),
          static_cast<std::size_t>(tavrino_product_icon_end - tavrino_product_icon_begin)};
}

std::optional<Icon> decode_png(std::span<const std::uint8_t> bytes) {
  png_image image;
  // libpng requires the structure zeroed, with the version set, before reading begins.
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  if (png_image_begin_read_from_memory(&image, bytes.data(), bytes.size()) == 0) return std::nullopt;
  image.format = PNG_FORMAT_RGBA;
  // A declared size beyond any icon is refused before anything is allocated.
  if (image.width == 0 || image.height == 0 || image.width > 4096 || image.height > 4096) {
    png_image_free(&image);
    return std::nullopt;
  }
  Icon icon;
  icon.width = image.width;
  icon.height = image.height;
  // PNG_IMAGE_SIZE depends on the format chosen above: RGBA takes 4 bytes a pixel, so 32 by 16
  // needs 2048 bytes.
  icon.rgba.resize(PNG_IMAGE_SIZE(image));
  if (png_image_finish_read(&image, nullptr, icon.rgba.data(), 0, nullptr) == 0) {
    png_image_free(&image);
    return std::nullopt;
  }
  return icon;
}

const Icon& product_icon() {
  // Decoded on the first call and kept for the process; later calls return the same object.
  static const Icon icon = [] {
    std::optional<Icon> decoded = decode_png(product_icon_png());
    if (!decoded) base::invariant_failure("checked-in product icon must decode");
    return std::move(*decoded);
  }();
  return icon;
}

} // namespace app::adapter
