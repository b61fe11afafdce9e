/*
 * Turns a text key into display text for the active language, using a table of defaults and
 * per-language overlays. A lookup tries the active language's overlay first, then the defaults,
 * and finally hands back the key itself. The accessors at the end combine the generated tables
 * with a language, and two of them keep one shared catalog alive for the whole run.
 */
#include "kit/catalog.hpp"

#include "kit_tables.hpp"

namespace kit {

std::string_view language_code(KitLanguage language) {
  switch (language) {
    case KitLanguage::En: return "en";
    case KitLanguage::ZhCn: return "zh-CN";
    case KitLanguage::ZhHant: return "zh-Hant";
    case KitLanguage::Ja: return "ja";
    case KitLanguage::Ko: return "ko";
    case KitLanguage::De: return "de";
    case KitLanguage::Fr: return "fr";
    case KitLanguage::Es: return "es";
    case KitLanguage::Pt: return "pt";
    case KitLanguage::Ru: return "ru";
  }
  return "en";
}

std::optional<KitLanguage> language_from_byte(std::uint8_t value) {
  // Ru has to stay the highest enumerator, because any byte above it is refused before the cast.
  if (value > static_cast<std::uint8_t>(KitLanguage::Ru)) return std::nullopt;
  return static_cast<KitLanguage>(value);
}

std::optional<std::string_view> Catalog::find(std::span<const CatalogEntry> table, std::string_view key) {
  for (const CatalogEntry& e : table)
    if (e.key == key) return e.text;
  return std::nullopt;
}

std::string_view Catalog::lookup(const Catalog& catalog, std::string_view key) {
  // English skips the overlays, so its text comes straight from the defaults.
  if (catalog.active != KitLanguage::En) {
    for (const CatalogOverlay& overlay : catalog.overlays) {
      if (overlay.language != catalog.active) continue;
      if (auto text = find(overlay.table, key)) return *text;
      break;  // only the first overlay of the language is searched
    }
  }
  if (auto text = find(catalog.defaults, key)) return *text;
  // An unknown key comes back as a view of the caller's own characters, so those must outlive the
  // result.
  return key;
}

namespace i18n {

std::span<const CatalogEntry> kit_defaults() { return tables::defaults(); }
std::span<const CatalogOverlay> kit_overlays() { return tables::overlays(); }

Catalog kit_catalog(KitLanguage active) { return Catalog{tables::defaults(), tables::overlays(), active}; }

const Catalog& kit_chinese() {
  static const Catalog catalog = kit_catalog(KitLanguage::ZhCn);
  return catalog;
}

const Catalog& kit_english() {
  static const Catalog catalog = kit_catalog(KitLanguage::En);
  return catalog;
}

}  // namespace i18n
}  // namespace kit
