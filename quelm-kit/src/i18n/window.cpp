// The kit language kept in the context's memory, and its derivation from a
// POSIX locale.
#include <string>
#include <vector>

#include "base/utf8.hpp"
#include "kit/catalog.hpp"
#include "kit/layer.hpp"

namespace kit::i18n {
namespace {

const Id kActive = id_of("quelm.language.active");
const Id kSelection = id_of("quelm.language.selection");

bool alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }
bool all_letters(std::string_view s) {
  for (char c : s)
    if (!(c >= 'a' && c <= 'z')) return false;
  return true;
}

}  // namespace

std::optional<KitLanguage> active_kit_language(ImGuiContext* ctx) {
  const KitLanguage* stored = memory(ctx).get<KitLanguage>(kActive);
  if (stored == nullptr) return std::nullopt;
  // The stored value passes the range check again, so one outside the known languages reads as no
  // selection.
  return language_from_byte(static_cast<std::uint8_t>(*stored));
}

void select_kit_language(ImGuiContext* ctx, KitLanguage language) {
  Memory& m = memory(ctx);
  // The persisted entry holds the language code as a string, while the temporary one holds the
  // enum value that active_kit_language reads. Both must be written together to stay in step.
  m.insert_persisted(kSelection, std::string(language_code(language)));
  m.insert_temp(kActive, language);
}

std::optional<KitLanguage> language_from_locale(std::string_view locale) {
  std::string_view text = base::utf8::trim(locale);
  // Drops the encoding and modifier, so "zh_TW.UTF-8" leaves "zh_TW". Without either mark the
  // whole text is kept.
  text = text.substr(0, text.find_first_of(".@"));
  text = base::utf8::trim(text);
  std::string tag(text);
  for (char& c : tag) {
    if (c == '_') c = '-';
    else if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (tag == "c" || tag == "posix") return KitLanguage::En;

  // The subtags are views into tag, which must stay unchanged while they are in use.
  std::vector<std::string_view> subtags;
  std::string_view rest(tag);
  while (true) {
    const std::size_t dash = rest.find('-');
    subtags.push_back(rest.substr(0, dash));
    if (dash == std::string_view::npos) break;
    rest.remove_prefix(dash + 1);
  }
  for (std::string_view s : subtags) {
    // Empty input also ends here, because splitting it gives one empty subtag.
    if (s.empty() || s.size() > 8) return std::nullopt;
    for (char c : s)
      if (!alnum(c)) return std::nullopt;
  }
  const std::string_view primary = subtags[0];
  if (primary.size() != 2) return std::nullopt;
  if (primary == "en") return KitLanguage::En;
  if (primary == "ja") return KitLanguage::Ja;
  if (primary == "ko") return KitLanguage::Ko;
  if (primary == "de") return KitLanguage::De;
  if (primary == "fr") return KitLanguage::Fr;
  if (primary == "es") return KitLanguage::Es;
  if (primary == "pt") return KitLanguage::Pt;
  if (primary == "ru") return KitLanguage::Ru;
  if (primary != "zh") return std::nullopt;

  // Skip extended-language subtags of three letters ("yue"), up to the fourth subtag.
  std::size_t i = 1;
  while (i < subtags.size() && i <= 3 && subtags[i].size() == 3 && all_letters(subtags[i])) ++i;
  // Plain "zh", or nothing left after the skipped subtags, means simplified Chinese.
  if (i >= subtags.size() || i > 3) return KitLanguage::ZhCn;
  const std::string_view s = subtags[i];
  // A region decides the script: "zh-yue-HK" skips "yue" and then gives ZhHant through "hk".
  if (s.size() == 2) return s == "tw" || s == "hk" || s == "mo" ? KitLanguage::ZhHant : KitLanguage::ZhCn;
  if (s.size() == 4) {
    if (s == "hans") return KitLanguage::ZhCn;
    if (s == "hant") return KitLanguage::ZhHant;
    // An unknown four-letter script is refused, but a four-character subtag containing a digit
    // falls back to ZhCn.
    return all_letters(s) ? std::nullopt : std::optional<KitLanguage>(KitLanguage::ZhCn);
  }
  return KitLanguage::ZhCn;
}

}  // namespace kit::i18n
