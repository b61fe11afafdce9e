#include "app/i18n/tr.hpp"

#include <unordered_map>
#include <vector>

#include "i18n/catalogue.hpp"
#include "kit/layer.hpp"

namespace app::i18n {
namespace {

using Index = std::unordered_map<std::string_view, std::string_view>;

Index index_of(std::span<const kit::CatalogEntry> table) {
  Index index;
  index.reserve(table.size());
  for (const kit::CatalogEntry& e : table) index.emplace(e.key, e.text); // first entry wins, as in the kit
  return index;
}

// A catalogue's default table and its Simplified Chinese overlay, hashed;
// looking up here gives what `Catalog::lookup` gives.
struct Hashed {
  Index defaults;
  Index chinese;

  explicit Hashed(const kit::Catalog& catalog) : defaults(index_of(catalog.defaults)) {
    for (const kit::CatalogOverlay& overlay : catalog.overlays) {
      if (overlay.language != kit::KitLanguage::ZhCn) continue;
      chinese = index_of(overlay.table);
      break;
    }
  }

  std::string_view lookup(Language language, std::string_view key) const {
    if (language == Language::SimplifiedChinese) {
      if (auto it = chinese.find(key); it != chinese.end()) return it->second;
    }
    if (auto it = defaults.find(key); it != defaults.end()) return it->second;
    return key;
  }
};

struct AppTables {
  std::vector<kit::CatalogEntry> defaults;
  std::vector<kit::CatalogEntry> chinese;
  kit::CatalogOverlay overlay[1];
  kit::Catalog english_catalog;
  kit::Catalog chinese_catalog;

  AppTables() {
    for (const catalogue::Row& row : catalogue::rows()) {
      defaults.push_back({row.key, row.english.empty() ? row.key : row.english});
      if (!row.chinese.empty()) chinese.push_back({row.key, row.chinese});
    }
    overlay[0] = {chinese, kit::KitLanguage::ZhCn};
    english_catalog = {defaults, overlay, kit::KitLanguage::En};
    chinese_catalog = {defaults, overlay, kit::KitLanguage::ZhCn};
  }
};

const AppTables& app_tables() {
  static const AppTables tables;
  return tables;
}

const Hashed& kit_hashed() {
  static const Hashed hashed(kit::i18n::kit_english());
  return hashed;
}

const Hashed& app_hashed() {
  static const Hashed hashed(app_tables().english_catalog);
  return hashed;
}

const kit::Id kLanguageRecord = kit::id_of("tavrino-language");

// Step 2 of the lookup: the kit's text for the key, or none when the kit
// has no text other than the key itself.
std::optional<std::string_view> kit_text(Language language, std::string_view key) {
  const std::string_view text = kit_hashed().lookup(language, key);
  if (text.size() != key.size() || text != key) return text;
  return std::nullopt;
}

} // namespace

std::string_view kit_key_for_english(std::string_view text) {
  static constexpr std::pair<std::string_view, std::string_view> kWords[] = {
      {"Save", "action.save"},       {"Cancel", "action.cancel"},         {"Apply", "action.apply"},
      {"Reset", "action.reset"},     {"Retry", "action.retry"},           {"Close", "window.close"},
      {"Dark", "appearance.dark"},   {"Light", "appearance.light"},       {"System", "appearance.system"},
      {"Language", "language.label"}, {"Next page", "page.next"},          {"Previous page", "page.previous"},
  };
  for (const auto& [english, key] : kWords)
    if (english == text) return key;
  return text;
}

std::string_view tr(Language language, std::string_view text) {
  if (auto kit = kit_text(language, kit_key_for_english(text))) return *kit;
  return app_hashed().lookup(language, text);
}

std::string_view tr_ui(ImGuiContext* ctx, std::string_view text) { return tr(window_language(ctx), text); }

namespace {
// The heads of the chord and note parser's refusals, followed by the input.
constexpr std::string_view kTrMessageHeads[] = {
    "invalid root: ",   "invalid chord name: ",    "unsupported chord quality: ", "invalid degree: ",
    "invalid scale: ",  "invalid pitch: ",         "invalid melody targets: ",
};
} // namespace

std::string tr_message(Language language, std::string_view text) {
  const std::string_view whole = tr(language, text);
  if (whole.data() != text.data() || whole.size() != text.size()) return std::string(whole);
  for (std::size_t i = 0; i < std::size(kTrMessageHeads); ++i) {
    const std::string_view head = kTrMessageHeads[i];
    if (text.substr(0, head.size()) != head) continue;
    std::string out(tr(language, kTrMessageHeads[i]));
    out += text.substr(head.size());
    return out;
  }
  return std::string(text);
}

std::string tr_format(ImGuiContext* ctx, std::string_view pattern,
                      std::span<const kit::catalog_format::Argument> arguments) {
  return kit::catalog_format::format(tr_ui(ctx, pattern), arguments);
}

std::optional<kit::KitLanguage> active_language(ImGuiContext* ctx) {
  const kit::KitLanguage* stored = kit::memory(ctx).get<kit::KitLanguage>(kLanguageRecord);
  if (stored == nullptr) return std::nullopt;
  return kit::language_from_byte(static_cast<std::uint8_t>(*stored));
}

void store_language(ImGuiContext* ctx, kit::KitLanguage language) {
  kit::memory(ctx).insert_temp(kLanguageRecord, language);
}

Language window_language(ImGuiContext* ctx) {
  return active_language(ctx) == kit::KitLanguage::ZhCn ? Language::SimplifiedChinese : Language::English;
}

Language effective_language(engine::AppLanguage preference, Language system) {
  const bool chinese = preference == engine::AppLanguage::SimplifiedChinese ||
                       (preference == engine::AppLanguage::System && system == Language::SimplifiedChinese);
  return chinese ? Language::SimplifiedChinese : Language::English;
}

Language sync_window_language(ImGuiContext* ctx, engine::AppLanguage preference, Language system) {
  const Language language = effective_language(preference, system);
  const kit::KitLanguage code = language == Language::SimplifiedChinese ? kit::KitLanguage::ZhCn : kit::KitLanguage::En;
  store_language(ctx, code);
  kit::i18n::select_kit_language(ctx, code);
  return language;
}

const kit::Catalog& app_catalog(Language language) {
  return language == Language::SimplifiedChinese ? app_tables().chinese_catalog : app_tables().english_catalog;
}

} // namespace app::i18n
