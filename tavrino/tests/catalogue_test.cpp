// Every literal the sources hand to the translation calls has an English
// entry and a Chinese entry with the same placeholders.
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/i18n/tr.hpp"
#include "kit/catalog.hpp"

namespace {

std::string read(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string unescape(const std::string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 1 < s.size()) {
      const char c = s[++i];
      out += c == 'n' ? '\n' : c == 't' ? '\t' : c;
    } else {
      out += s[i];
    }
  }
  return out;
}

// The first string literal among each call's arguments, adjacent literals joined.
std::vector<std::string> literals_in(const std::string& text) {
  static const std::regex call(R"re(\b(tr|tr_ui|tr_format|menu_item)\s*\(([^;"]*?)((?:"(?:[^"\\]|\\.)*"\s*)+))re");
  static const std::regex piece(R"re("((?:[^"\\]|\\.)*)")re");
  std::vector<std::string> found;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), call); it != std::sregex_iterator(); ++it) {
    const std::string before = (*it)[2];
    if (before.find(')') != std::string::npos) continue; // the literal belongs to another call
    const std::string joined = (*it)[3];
    std::string literal;
    for (auto p = std::sregex_iterator(joined.begin(), joined.end(), piece); p != std::sregex_iterator(); ++p)
      literal += unescape((*p)[1]);
    found.push_back(literal);
  }
  return found;
}

std::multiset<std::string> placeholders(std::string_view text) {
  static const std::regex name(R"re(\{[a-z_]+\})re");
  std::multiset<std::string> names;
  const std::string s(text);
  for (auto it = std::sregex_iterator(s.begin(), s.end(), name); it != std::sregex_iterator(); ++it)
    names.insert(it->str());
  return names;
}

TEST(Catalogue, ExtractsLiteralsFromCalls) {
  const auto found = literals_in("x = tr_ui(ctx, \"A \" \"b\\n\"); menu_item(\"Open…\", true); tr_format(ctx, "
                                 "\"{n} x\", {{\"n\", s}}); f(g(1), \"no\");");
  ASSERT_EQ(found.size(), 3u);
  EXPECT_EQ(found[0], "A b\n");
  EXPECT_EQ(found[1], "Open…");
  EXPECT_EQ(found[2], "{n} x");
}

TEST(Catalogue, EveryLiteralHasBothEntries) {
  const kit::Catalog& english = app::i18n::app_catalog(app::Language::English);
  const kit::Catalog& chinese = app::i18n::app_catalog(app::Language::SimplifiedChinese);
  ASSERT_FALSE(chinese.overlays.empty());
  std::size_t checked = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(TAVRINO_SOURCE_DIR "/tavrino/src")) {
    if (!entry.is_regular_file()) continue;
    const auto ext = entry.path().extension();
    if (ext != ".cpp" && ext != ".hpp") continue;
    if (entry.path().filename() == "catalogue.cpp") continue;
    for (const std::string& literal : literals_in(read(entry.path()))) {
      ++checked;
      const std::string_view key = app::i18n::kit_key_for_english(literal);
      if (key != literal && kit::i18n::kit_english().lookup(key) != key) continue; // a kit word
      const auto en = kit::Catalog::find(english.defaults, literal);
      EXPECT_TRUE(en) << "no English entry: \"" << literal << "\" in " << entry.path();
      const auto zh = kit::Catalog::find(chinese.overlays[0].table, literal);
      EXPECT_TRUE(zh) << "no Chinese entry: \"" << literal << "\" in " << entry.path();
      if (en && zh) {
        EXPECT_EQ(placeholders(*en), placeholders(*zh)) << literal;
      }
    }
  }
  EXPECT_GT(checked, 0u);
}

TEST(Catalogue, ChineseKeepsEveryPlaceholder) {
  const kit::Catalog& c = app::i18n::app_catalog(app::Language::SimplifiedChinese);
  for (const kit::CatalogEntry& e : c.defaults) {
    const auto zh = kit::Catalog::find(c.overlays[0].table, e.key);
    ASSERT_TRUE(zh) << e.key;
    EXPECT_EQ(placeholders(e.text), placeholders(*zh)) << e.key;
  }
}

} // namespace
