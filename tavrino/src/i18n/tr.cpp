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
// How the libraries and workers word a message that carries a value: each
// English template as the message is made, with the value's place named. A
// finished message is recognised by its fixed pieces and shown as the
// translated template holding the same values; a {reason} is itself a message
// and is translated in turn. A wrapper comes before what it wraps (the advice
// after a missing device before the missing device itself).
constexpr std::string_view kTrMessageTemplates[] = {
    // The chord and note parser's refusals, followed by the offending input.
    "invalid root: {input}",
    "invalid chord name: {input}",
    "unsupported chord quality: {input}",
    "invalid degree: {input}",
    "invalid scale: {input}",
    "invalid pitch: {input}",
    "invalid melody targets: {input}",
    // The file layer's failed move, followed by the system's text.
    "failed to persist temporary file: {reason}",
    // Export and its sound preview.
    "Choose a .{extension} destination for this export",
    "WAV preview at {rate} Hz is not supported by native audition; choose 44100, 48000 or 96000 Hz",
    "cannot hold {bytes} bytes in memory",
    "not enough memory for {bytes} bytes",
    // The WAV writer's failures, followed by the system's text.
    "io error: {reason}",
    "decode failed: {reason}",
    "encode failed: {reason}",
    "unsupported channel layout: {reason}",
    "invalid input: {reason}",
    "backend unavailable: {reason}",
    "audio {what} exceeds its limit ({value} > {limit})",
    "audio allocation failed for {what} ({bytes} bytes requested)",
    // Opening a project.
    "Unsupported project schema {schema}",
    // The document model's refusal of a string's Tie or Choke: where (a step
    // or the sketch, and the string), why (a {reason} with its own row), and
    // the advice that ends every such refusal.
    "Step {step} / string {string}: {reason} Release the tie explicitly before changing its source.",
    "Sketch / string {string}: {reason} Release the tie explicitly before changing its source.",
    "unsupported tuning: {input}",
    "The authored hand disagrees with its string positions: {reason}",
    // Playback and the output device.
    "Choose a shape for {shape}",
    "{reason}; choose a device in Settings → Output device",
    "audio device error: output device not found: {device}",
    "The sound server does not answer; check that it is running, then press Play ({reason})",
    "No sound output was found: start the sound server or connect an output device, then press Play ({reason})",
    // The settings file.
    "Settings file \"{path}\" is not a regular file; it was preserved",
    "Settings file \"{path}\" is not a regular file",
    "Settings file \"{path}\" is larger than 64 KiB",
    "Settings file \"{path}\" would be larger than 64 KiB",
    "Settings file \"{path}\" is not valid: {reason}",
    "Settings file \"{path}\" needs a parent directory",
    "Existing settings changed or could not be verified; they were preserved until an explicit reset: {reason}",
    // Recovery.
    "Could not start recovery: {reason}",
    "Recovery entry {path} is not a regular file; it was preserved",
    "Recovery entry {path} exceeds its size limit; it was preserved",
    "Recovery snapshot {path}: {reason}; file preserved",
    "Could not create the recovery directory: {reason}",
    "Could not create a recovery session: {reason}",
    "Could not own the new recovery session: {reason}",
    "Could not inspect recovery sessions: {reason}",
    "Unreadable recovery state {path}: {reason}; file preserved",
    "Unreadable recovery save record {path}: {reason}; file preserved",
    "Unreadable recovery snapshot {path}: {reason}; file preserved",
    "Unsupported or mismatched recovery state {path}; file preserved",
    "Unsupported or mismatched recovery save record {path}; file preserved",
    "Unsupported or mismatched recovery snapshot {path}; file preserved",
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

// The values of `text` when it is `pattern` with each placeholder filled by
// a non-empty value: the pattern's fixed pieces are the text's head and tail
// and, in order, what separates the values.
std::optional<std::vector<kit::catalog_format::Argument>> tr_template_values(std::string_view pattern,
                                                                              std::string_view text) {
  std::vector<std::string_view> fixed;
  std::vector<std::string_view> names;
  std::size_t from = 0;
  for (std::size_t open = pattern.find('{'); open != std::string_view::npos; open = pattern.find('{', from)) {
    const std::size_t close = pattern.find('}', open);
    fixed.push_back(pattern.substr(from, open - from));
    names.push_back(pattern.substr(open + 1, close - open - 1));
    from = close + 1;
  }
  fixed.push_back(pattern.substr(from));
  const std::string_view head = fixed.front(), tail = fixed.back();
  if (names.empty() || text.size() < head.size() + tail.size() || !text.starts_with(head) || !text.ends_with(tail))
    return std::nullopt;
  const std::string_view body = text.substr(head.size(), text.size() - head.size() - tail.size());
  std::vector<kit::catalog_format::Argument> values;
  std::size_t at = 0;
  for (std::size_t i = 0; i < names.size(); ++i) {
    const bool last = i + 1 == names.size();
    const std::size_t end = last ? body.size() : body.find(fixed[i + 1], at);
    if (end == std::string_view::npos || end == at) return std::nullopt;
    values.push_back({names[i], body.substr(at, end - at)});
    if (!last) at = end + fixed[i + 1].size();
  }
  return values;
}

// A message in the language: its catalogue text, else the translated
// template it was made from with its values put back. English stays as written.
std::string tr_filled_message(Language language, std::string_view text) {
  const std::string_view whole = tr(language, text);
  if (whole.data() != text.data() || whole.size() != text.size()) return std::string(whole);
  if (language == Language::English) return std::string(text);
  for (const std::string_view pattern : kTrMessageTemplates) {
    auto values = tr_template_values(pattern, text);
    if (!values) continue;
    std::vector<std::string> reasons;
    reasons.reserve(values->size());
    for (kit::catalog_format::Argument& value : *values) {
      if (value.name != "reason") continue;
      reasons.push_back(tr_filled_message(language, value.value));
      value.value = reasons.back();
    }
    return kit::catalog_format::format(tr(language, pattern), *values);
  }
  return std::string(text);
}

} // namespace

std::string tr_message(Language language, std::string_view text, std::string_view separator) {
  const std::string_view whole = tr(language, text);
  if (whole.data() != text.data() || whole.size() != text.size()) return std::string(whole);
  // A project that could not be opened: the words, then the reader's text.
  for (const std::string_view sentence : project_open::kSentences) {
    if (text.size() <= sentence.size() || text.substr(0, sentence.size()) != sentence || text[sentence.size()] != ' ')
      continue;
    return std::string(tr(language, sentence)) + std::string(separator) +
           tr_filled_message(language, text.substr(sentence.size() + 1));
  }
  std::string out = tr_filled_message(language, text);
  // A file-layer failure starts with what it means for the file; the
  // system's own text follows after the separator.
  if (const auto failure = tr_file_failure(text)) {
    if (auto words = tr_file_words(language, *failure)) return *words + std::string(separator) + out;
  }
  return out;
}

std::string tr_ui_message(ImGuiContext* ctx, std::string_view text) { return tr_message(window_language(ctx), text); }

std::span<const std::string_view> message_templates() { return kTrMessageTemplates; }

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
