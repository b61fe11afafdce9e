#pragma once
// Message catalogues: a default table of keyed English texts and one overlay
// table per language; templates with named placeholders in braces; the kit
// language kept in the context's kit memory.
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>

struct ImGuiContext;

namespace kit {

enum class KitLanguage : std::uint8_t { En = 0, ZhCn, ZhHant, Ja, Ko, De, Fr, Es, Pt, Ru };

// "en", "zh-CN", "zh-Hant", "ja", "ko", "de", "fr", "es", "pt", "ru".
std::string_view language_code(KitLanguage language);
// A language from its byte; none outside 0..9.
std::optional<KitLanguage> language_from_byte(std::uint8_t value);

// Key and text live as long as the program.
struct CatalogEntry {
  std::string_view key;
  std::string_view text;
};

struct CatalogOverlay {
  std::span<const CatalogEntry> table;
  KitLanguage language;
};

struct Catalog {
  std::span<const CatalogEntry> defaults;
  std::span<const CatalogOverlay> overlays;
  KitLanguage active = KitLanguage::En;

  // The text in the active language, else the default text, else the key.
  static std::string_view lookup(const Catalog& catalog, std::string_view key);
  std::string_view lookup(std::string_view key) const { return lookup(*this, key); }
  static std::optional<std::string_view> find(std::span<const CatalogEntry> table, std::string_view key);
};

namespace i18n {

// The kit's own tables and ready-made catalogues over them.
std::span<const CatalogEntry> kit_defaults();
std::span<const CatalogOverlay> kit_overlays();
const Catalog& kit_chinese();  // active language zh-CN
const Catalog& kit_english();  // active language en
Catalog kit_catalog(KitLanguage active);

// The value stored under "quelm.language.active"; none when absent.
std::optional<KitLanguage> active_kit_language(ImGuiContext* ctx = nullptr);
// Stores the code under "quelm.language.selection" (persisted) and the
// language under "quelm.language.active" (temporary).
void select_kit_language(ImGuiContext* ctx, KitLanguage language);
// A kit language from a POSIX locale text ("zh_TW.UTF-8", "de_DE@euro").
std::optional<KitLanguage> language_from_locale(std::string_view locale);

}  // namespace i18n

namespace catalog_format {

struct Argument {
  std::string_view name;
  std::string_view value;
};

// Fills {name} placeholders with the first argument of that name; "{{" and
// "}}" are literal braces; anything else is kept as written.
std::string format(std::string_view pattern, std::span<const Argument> arguments);
inline std::string format(std::string_view pattern, std::initializer_list<Argument> arguments) {
  return format(pattern, std::span<const Argument>(arguments.begin(), arguments.size()));
}

}  // namespace catalog_format
}  // namespace kit
