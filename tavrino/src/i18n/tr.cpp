#include "app/i18n/tr.hpp"

#include <cerrno>
#include <filesystem>
#include <system_error>
#include <unordered_map>
#include <vector>

#include "app/i18n/project_open_sentences.hpp"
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
// The heads of the chord and note parser's refusals and of the file layer's
// failed move, followed by the input or the system's text.
constexpr std::string_view kTrMessageHeads[] = {
    "invalid root: ",   "invalid chord name: ",    "unsupported chord quality: ", "invalid degree: ",
    "invalid scale: ",  "invalid pitch: ",         "invalid melody targets: ",    "failed to persist temporary file: ",
};

constexpr std::string_view kTrFolderMissing = "The folder {folder} does not exist.";
constexpr std::string_view kTrFileMissing = "The file {file} does not exist.";
constexpr std::string_view kTrFileExists = "A file of that name already exists; use Browse to replace it.";
constexpr std::string_view kTrWriteRefused = "Writing {file} was not permitted; it was left as it was.";
constexpr std::string_view kTrDiskFull = "The disk is full; {file} was not written.";
constexpr std::string_view kTrReadOnlyDisk = "The folder {folder} is on a read-only disk; {file} was not written.";
constexpr std::string_view kTrNotAFolder = "A part of the folder {folder} is a file, not a folder.";
constexpr std::string_view kTrNameTooLong = "The file name is too long for this disk.";

// The error number and the path of a file-layer text: "… (os error N) at path "P"".
struct TrFileFailure {
  int error = 0;
  std::string path;
};

std::optional<TrFileFailure> tr_file_failure(std::string_view text) {
  constexpr std::string_view kOs = "(os error ";
  constexpr std::string_view kAt = ") at path \"";
  const auto os = text.rfind(kOs);
  if (os == std::string_view::npos) return std::nullopt;
  const auto at = text.find(kAt, os);
  if (at == std::string_view::npos || text.back() != '"') return std::nullopt;
  TrFileFailure failure;
  for (std::size_t i = os + kOs.size(); i < at; ++i) {
    if (text[i] < '0' || text[i] > '9' || failure.error > 100000) return std::nullopt;
    failure.error = failure.error * 10 + (text[i] - '0');
  }
  failure.path = std::string(text.substr(at + kAt.size(), text.size() - at - kAt.size() - 1));
  return failure;
}

// What happened to the user's file, in words, for the errors a user can act on.
std::optional<std::string> tr_file_words(Language language, const TrFileFailure& failure) {
  const std::filesystem::path path(failure.path);
  std::filesystem::path folder = path.parent_path();
  if (folder.empty()) folder = ".";
  const std::string file_name = path.filename().string();
  const std::string folder_name = folder.string();
  const kit::catalog_format::Argument arguments[] = {{"file", file_name}, {"folder", folder_name}};
  const auto words = [&](std::string_view pattern) {
    return kit::catalog_format::format(tr(language, pattern), arguments);
  };
  switch (failure.error) {
  case ENOENT: {
    std::error_code ignored;
    return words(std::filesystem::is_directory(folder, ignored) ? kTrFileMissing : kTrFolderMissing);
  }
  case EEXIST: return words(kTrFileExists);
  case EACCES:
  case EPERM: return words(kTrWriteRefused);
  case ENOSPC: return words(kTrDiskFull);
  case EROFS: return words(kTrReadOnlyDisk);
  case ENOTDIR: return words(kTrNotAFolder);
  case ENAMETOOLONG: return words(kTrNameTooLong);
  default: return std::nullopt;
  }
}

} // namespace

std::string tr_message(Language language, std::string_view text, std::string_view separator) {
  const std::string_view whole = tr(language, text);
  if (whole.data() != text.data() || whole.size() != text.size()) return std::string(whole);
  // A project that could not be opened: the words, then the reader's text.
  for (const std::string_view sentence : project_open::kSentences) {
    if (text.size() <= sentence.size() || text.substr(0, sentence.size()) != sentence || text[sentence.size()] != ' ')
      continue;
    return std::string(tr(language, sentence)) + std::string(separator) + std::string(text.substr(sentence.size() + 1));
  }
  std::string out(text);
  for (std::size_t i = 0; i < std::size(kTrMessageHeads); ++i) {
    const std::string_view head = kTrMessageHeads[i];
    if (text.substr(0, head.size()) != head) continue;
    out = std::string(tr(language, kTrMessageHeads[i]));
    out += text.substr(head.size());
    break;
  }
  // A file-layer failure starts with what it means for the file; the
  // system's own text follows after the separator.
  if (const auto failure = tr_file_failure(text)) {
    if (auto words = tr_file_words(language, *failure)) return *words + std::string(separator) + out;
  }
  return out;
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
