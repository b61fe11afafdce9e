// Every literal the sources hand to the translation calls has an English
// entry and a Chinese entry with the same placeholders.
#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/i18n/tr.hpp"
#include "kit/catalog.hpp"
#include "support/source_texts.hpp"

namespace {

using source_texts::constant_texts;
using source_texts::read;
using source_texts::sources;
using source_texts::unescape;

// The first string literal among each call's arguments, adjacent literals joined.
std::vector<std::string> literals_in(const std::string& text) {
  // The middle group excludes quotes, so the match stops at the first literal, and excludes
  // semicolons, so it cannot run into a later statement. The last group then takes a whole run of
  // literals separated by whitespace alone; a comma ends the run.
  static const std::regex call(R"re(\b(tr|tr_ui|tr_format|menu_item)\s*\(([^;"]*?)((?:"(?:[^"\\]|\\.)*"\s*)+))re");
  static const std::regex piece(R"re("((?:[^"\\]|\\.)*)")re");
  std::vector<std::string> found;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), call); it != std::sregex_iterator(); ++it) {
    const std::string before = (*it)[2];
    // For f(tr(x), "no") the middle group is "x), ", and its closing parenthesis shows that tr had
    // already ended.
    if (before.find(')') != std::string::npos) continue; // the literal belongs to another call
    const std::string joined = (*it)[3];
    std::string literal;
    // Each piece is unescaped on its own and then appended, so the quotes and spaces between
    // adjacent literals drop out.
    for (auto p = std::sregex_iterator(joined.begin(), joined.end(), piece); p != std::sregex_iterator(); ++p)
      literal += unescape((*p)[1]);
    found.push_back(literal);
  }
  return found;
}

// The named constants handed to the translation calls: translate(kName),
// tr_ui(ctx, kNames[i]), app::kName and the like.
std::set<std::string> constants_in(const std::string& text) {
  // Before the constant the pattern allows one plain lowercase argument, such as ctx, and
  // namespace qualifiers. The captured name ends at the first non-word character, so kNames[i]
  // gives kNames.
  static const std::regex call(
      R"re(\b(tr|tr_ui|tr_format|menu_item|translate|text)\s*\(\s*(?:[a-z_]+\s*,\s*)?(?:[a-z_]+::)*(k[A-Z]\w*))re");
  std::set<std::string> found;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), call); it != std::sregex_iterator(); ++it)
    found.insert((*it)[2]);
  return found;
}

// A multiset ignores order but keeps repeats: a translation may move {n} within the sentence, yet
// using it twice where the English has it once counts as a difference.
std::multiset<std::string> placeholders(std::string_view text) {
  static const std::regex name(R"re(\{[a-z_]+\})re");
  std::multiset<std::string> names;
  // The regex iterators point into this string, so it has to outlive the loop.
  const std::string s(text);
  for (auto it = std::sregex_iterator(s.begin(), s.end(), name); it != std::sregex_iterator(); ++it)
    names.insert(it->str());
  return names;
}

TEST(Catalogue, ExtractsLiteralsFromCalls) {
  // The fourth call, f, is not a translation call, so "no" is not collected. From tr_format only
  // the text itself is taken, not the argument name "n" after the comma.
  const auto found = literals_in("x = tr_ui(ctx, \"A \" \"b\\n\"); menu_item(\"Open…\", true); tr_format(ctx, "
                                 "\"{n} x\", {{\"n\", s}}); f(g(1), \"no\");");
  ASSERT_EQ(found.size(), 3u);
  EXPECT_EQ(found[0], "A b\n");
  EXPECT_EQ(found[1], "Open…");
  EXPECT_EQ(found[2], "{n} x");
}

TEST(Catalogue, ExtractsNamedConstantsAndTheirTexts) {
  const auto used = constants_in("x = translate(kExportUnavailable); tr_ui(ctx, kNames[i]); "
                                 "text(ctx, app::kHint); f(kOther); tr_ui(ctx, label);");
  EXPECT_EQ(used, (std::set<std::string>{"kExportUnavailable", "kNames", "kHint"}));
  // An array constant gives one text per element, in order, while a constant without string
  // literals gets no entry at all.
  const auto texts = constant_texts(
      "inline constexpr std::string_view kExportUnavailable = \"Practice \" \"export\";\n"
      "static constexpr std::array<std::string_view, 2> kNames{\"Balanced\", \"tone.muted\"};\n"
      "constexpr const char* kRows[] = {\n  \"One\",\n  \"Two\",\n};\nconstexpr int kCount = 3;");
  EXPECT_EQ(texts.at("kExportUnavailable"), (std::vector<std::string>{"Practice export"}));
  EXPECT_EQ(texts.at("kNames"), (std::vector<std::string>{"Balanced", "tone.muted"}));
  EXPECT_EQ(texts.at("kRows"), (std::vector<std::string>{"One", "Two"}));
  EXPECT_EQ(texts.count("kCount"), 0u);
}

// Both entries of one text handed to a translation call, and the same placeholders.
void expect_entries(const std::string& text, const std::string& where) {
  const kit::Catalog& english = app::i18n::app_catalog(app::Language::English);
  const kit::Catalog& chinese = app::i18n::app_catalog(app::Language::SimplifiedChinese);
  // This guards the overlays[0] access below. A fatal assertion returns from this helper only, so
  // the calling loop goes on to the next text.
  ASSERT_FALSE(chinese.overlays.empty());
  const std::string_view key = app::i18n::kit_key_for_english(text);
  // A changed key means the text maps to a kit key, and a lookup that returns something other than
  // the key means the kit has wording for it. Such a text needs no app entry.
  if (key != text && kit::i18n::kit_english().lookup(key) != key) return; // a kit word
  const auto en = kit::Catalog::find(english.defaults, text);
  EXPECT_TRUE(en) << "no English entry: \"" << text << "\" in " << where;
  const auto zh = kit::Catalog::find(chinese.overlays[0].table, text);
  EXPECT_TRUE(zh) << "no Chinese entry: \"" << text << "\" in " << where;
  // A missing entry is already reported above, and there would be nothing to dereference here.
  if (en && zh) {
    EXPECT_EQ(placeholders(*en), placeholders(*zh)) << text;
  }
}

TEST(Catalogue, EveryLiteralHasBothEntries) {
  // The count makes the test fail if the scan finds no files or no literals, where the loops alone
  // would pass without checking anything.
  std::size_t checked = 0;
  for (const auto& path : sources({"tavrino/src"})) {
    for (const std::string& literal : literals_in(read(path))) {
      ++checked;
      expect_entries(literal, path.string());
    }
  }
  EXPECT_GT(checked, 0u);
}

TEST(Catalogue, EveryNamedConstantHasBothEntries) {
  // Definitions are gathered from both source trees before any use is checked, since a constant
  // may be defined in another file. Texts of constants that share a name are pooled, and each one
  // is checked.
  std::map<std::string, std::vector<std::string>> texts;
  for (const auto& path : sources({"tavrino/src", "tavrino/include", "tavrino-engine/src", "tavrino-engine/include"}))
    for (auto& [name, values] : constant_texts(read(path)))
      texts[name].insert(texts[name].end(), values.begin(), values.end());
  std::size_t checked = 0;
  for (const auto& path : sources({"tavrino/src"})) {
    for (const std::string& name : constants_in(read(path))) {
      const auto it = texts.find(name);
      EXPECT_NE(it, texts.end()) << "no text found for " << name << " in " << path;
      // EXPECT_NE does not stop the test, so the end iterator must be skipped before it->second is
      // read.
      if (it == texts.end()) continue;
      for (const std::string& text : it->second) {
        ++checked;
        expect_entries(text, name + " in " + path.string());
      }
    }
  }
  EXPECT_GT(checked, 0u);
}

TEST(Catalogue, ChineseKeepsEveryPlaceholder) {
  const kit::Catalog& c = app::i18n::app_catalog(app::Language::SimplifiedChinese);
  // This walks the catalogue's own entries rather than the sources, so it also covers entries that
  // the source scans do not reach.
  for (const kit::CatalogEntry& e : c.defaults) {
    const auto zh = kit::Catalog::find(c.overlays[0].table, e.key);
    ASSERT_TRUE(zh) << e.key;
    EXPECT_EQ(placeholders(e.text), placeholders(*zh)) << e.key;
  }
}

} // namespace
