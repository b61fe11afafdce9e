/*
 * Checks the translation catalog from its tables up to the language in use: completeness of the
 * tables, lookup with its fallbacks, template formatting, the mapping from locale names, and the
 * choice stored in a context. The table checks compare rows by index, so an overlay must list its
 * keys in the same order as the defaults.
 */
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "base/utf8.hpp"
#include "harness.hpp"
#include "kit/catalog.hpp"

namespace {

using kit::Catalog;
using kit::CatalogEntry;
using kit::CatalogOverlay;
using kit::KitLanguage;
using kit::catalog_format::format;

// Collects placeholder names without their braces. A multiset ignores order but counts repeats, so
// a translation may move {total} to the front but may not drop or double it.
std::multiset<std::string> placeholders(std::string_view text) {
  static const std::regex name(R"(\{([A-Za-z_][A-Za-z0-9_]*)\})");
  std::multiset<std::string> out;
  // The regex iterator points into the string it scans, so the copy has to outlive the loop.
  std::string s(text);
  for (auto it = std::sregex_iterator(s.begin(), s.end(), name); it != std::sregex_iterator(); ++it)
    out.insert((*it)[1]);
  return out;
}

TEST(Catalog, KitTablesCoverEveryKeyInEveryLanguage) {
  const auto defaults = kit::i18n::kit_defaults();
  // The count and the first and last keys are pinned, so adding a key means updating this test.
  ASSERT_EQ(defaults.size(), 121u);
  EXPECT_EQ(defaults.front().key, "window.close");
  EXPECT_EQ(defaults.back().key, "roll.strip");
  std::set<std::string_view> keys;
  // insert reports false for a key already present, which exposes duplicates.
  for (const CatalogEntry& e : defaults) EXPECT_TRUE(keys.insert(e.key).second) << e.key;

  const auto overlays = kit::i18n::kit_overlays();
  ASSERT_EQ(overlays.size(), 9u);
  for (std::size_t l = 0; l < overlays.size(); ++l) {
    // Overlay l belongs to the language numbered l + 1; number 0 has no overlay.
    EXPECT_EQ(static_cast<int>(overlays[l].language), static_cast<int>(l + 1));
    // Stops the test on a length mismatch, because the loop below indexes both tables together.
    ASSERT_EQ(overlays[l].table.size(), defaults.size());
    for (std::size_t i = 0; i < defaults.size(); ++i) {
      const CatalogEntry& e = overlays[l].table[i];
      EXPECT_EQ(e.key, defaults[i].key);
      EXPECT_TRUE(base::utf8::is_valid(e.text));
      EXPECT_FALSE(e.text.empty());
      EXPECT_EQ(placeholders(e.text), placeholders(defaults[i].text)) << e.key << " in language " << l + 1;
    }
  }
}

// Spot checks on real texts. The window.close rows tell the two Chinese scripts apart, and the
// page.summary rows include translations that reorder the placeholders.
TEST(Catalog, TellingRowsOfTheOverlays) {
  struct Case {
    KitLanguage language;
    std::string_view key, text;
  } cases[] = {
      {KitLanguage::ZhCn, "page.summary", "第 {start}–{end} 项，共 {total} 项"},
      {KitLanguage::Ja, "page.summary", "{total} 件中 {start}–{end} 件"},
      {KitLanguage::De, "page.summary", "{start}–{end} von {total}"},
      {KitLanguage::Ja, "bar.pass", "全{count}回中{pass}回目"},
      {KitLanguage::ZhCn, "window.close", "关闭"},
      {KitLanguage::ZhHant, "window.close", "關閉"},
      {KitLanguage::De, "window.close", "Schließen"},
      {KitLanguage::Ru, "window.close", "Закрыть"},
      {KitLanguage::En, "bar.pass", "Pass {pass} of {count}"},
  };
  for (const Case& c : cases) EXPECT_EQ(kit::i18n::kit_catalog(c.language).lookup(c.key), c.text);
  EXPECT_EQ(kit::i18n::kit_chinese().lookup("action.save"), "保存");
  EXPECT_EQ(kit::i18n::kit_english().lookup("action.save"), "Save");
}

// Lookup tries the overlay of the language, then the defaults, and finally returns the key itself.
TEST(Catalog, LookupFallsBackToDefaultThenKey) {
  static constexpr CatalogEntry defaults[] = {{"a", "Apple"}, {"b", "Banana"}};
  static constexpr CatalogEntry zh[] = {{"a", "苹果"}};
  static constexpr CatalogEntry zh_second[] = {{"b", "香蕉"}};
  static constexpr CatalogOverlay overlays[] = {{zh, KitLanguage::ZhCn}, {zh_second, KitLanguage::ZhCn}};
  const Catalog chinese{defaults, overlays, KitLanguage::ZhCn};
  EXPECT_EQ(chinese.lookup("a"), "苹果");
  EXPECT_EQ(chinese.lookup("b"), "Banana");  // only the first overlay of a language counts
  const std::string key = "missing.key";
  // Comparing data pointers shows that a missing key comes back as the caller's own view, not a
  // copy, so the key must live as long as the result.
  EXPECT_EQ(chinese.lookup(key).data(), key.data());
  // No overlay exists for Japanese here, so the default text is used.
  const Catalog japanese{defaults, overlays, KitLanguage::Ja};
  EXPECT_EQ(japanese.lookup("a"), "Apple");
  EXPECT_FALSE(Catalog::find({}, "a"));
  // Keys must match in full: "ab" does not find "a".
  EXPECT_FALSE(Catalog::find(defaults, "ab"));
}

// A doubled brace gives one brace, while unknown names, invalid names and unclosed braces are
// copied as they stand. In "x {a{pass}" the first brace never closes a valid name, so it stays
// literal, and scanning still finds {pass} and gives "x {a2".
TEST(CatalogFormat, Templates) {
  struct Case {
    std::string_view pattern, expected;
  } cases[] = {
      {"Pass {pass} of {count}", "Pass 2 of 5"},
      {"{{", "{"},
      {"}}", "}"},
      {"{count} {missing} {{x}}", "5 {missing} {x}"},
      {"{}", "{}"},
      {"{1abc}", "{1abc}"},
      {"{a-b}", "{a-b}"},
      {"end {", "end {"},
      {"open {pass and more", "open {pass and more"},
      {"a } b", "a } b"},
      {"x {a{pass}", "x {a2"},
      {"{total} 件中 {start}–{end} 件", "9 件中 1–3 件"},
      {"{_under_1}", "u"},
  };
  // The name pass is listed twice, and the first value, "2", is the one expected.
  const kit::catalog_format::Argument args[] = {{"pass", "2"},  {"count", "5"}, {"total", "9"}, {"start", "1"},
                                                {"end", "3"},   {"_under_1", "u"}, {"pass", "ignored"}};
  for (const Case& c : cases) EXPECT_EQ(format(c.pattern, args), c.expected) << c.pattern;
  EXPECT_EQ(format("{v}", {{"v", "{pass}"}}), "{pass}");  // values are not scanned
}

// Encoding and modifier suffixes and outer spaces are ignored. For Chinese an explicit script
// outranks the region: zh-Hans-HK is simplified although zh-yue-HK is traditional, and zh-Latn
// matches nothing. Empty or overlong subtags, as in en__US, reject the whole name.
TEST(Language, FromLocale) {
  struct Case {
    std::string_view locale;
    std::optional<KitLanguage> expected;
  } cases[] = {
      {"en_US.UTF-8", KitLanguage::En}, {"C.UTF-8", KitLanguage::En},     {"C", KitLanguage::En},
      {"c", KitLanguage::En},           {"POSIX", KitLanguage::En},       {"posix", KitLanguage::En},
      {"zh_TW", KitLanguage::ZhHant},   {"zh-Hans-HK", KitLanguage::ZhCn}, {"zh-yue-HK", KitLanguage::ZhHant},
      {"zh_SG", KitLanguage::ZhCn},     {"zh-Latn", std::nullopt},        {"zh", KitLanguage::ZhCn},
      {"zh_CN.GB18030", KitLanguage::ZhCn}, {"zh-Hant", KitLanguage::ZhHant}, {"zh-Han1", KitLanguage::ZhCn},
      {"pt_BR", KitLanguage::Pt},       {"de_DE@euro", KitLanguage::De},  {"ja_JP", KitLanguage::Ja},
      {"ru", KitLanguage::Ru},          {" fr_FR ", KitLanguage::Fr},     {"es_ES", KitLanguage::Es},
      {"ko_KR.UTF-8", KitLanguage::Ko}, {"nl_NL", std::nullopt},          {"", std::nullopt},
      {"   ", std::nullopt},            {"eng_US", std::nullopt},         {"en__US", std::nullopt},
      {"en-toolongsubtag", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(kit::i18n::language_from_locale(c.locale), c.expected) << c.locale;
}

// One selection writes two entries: a language tag that is persisted and an active language that
// lasts only for the session.
TEST(Language, SelectionIsPersistedAndActiveIsTemporary) {
  kit::test::Harness h;
  EXPECT_FALSE(kit::i18n::active_kit_language(h.ctx()));
  kit::i18n::select_kit_language(h.ctx(), KitLanguage::ZhHant);
  EXPECT_EQ(kit::i18n::active_kit_language(h.ctx()), KitLanguage::ZhHant);
  kit::Memory& m = kit::memory(h.ctx());
  const kit::Id selection = kit::id_of("quelm.language.selection");
  // Must hold before the next line dereferences the pointer.
  ASSERT_NE(m.get<std::string>(selection), nullptr);
  EXPECT_EQ(*m.get<std::string>(selection), "zh-Hant");
  EXPECT_TRUE(m.is_persisted(selection));
  EXPECT_FALSE(m.is_persisted(kit::id_of("quelm.language.active")));
  // An entry of another type counts as absent.
  m.insert_temp(kit::id_of("quelm.language.active"), std::string("zh-CN"));
  EXPECT_FALSE(kit::i18n::active_kit_language(h.ctx()));
}

}  // namespace
