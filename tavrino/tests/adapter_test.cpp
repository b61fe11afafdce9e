/*
 * Tests the platform adapter: the choice of interface language from environment variables, the
 * agreement of its paths with the engine's, and the decoding of the built-in icon. The language
 * tests pass in a made-up environment through env_of(), so the variables of the machine running
 * them play no part.
 */
#include "app/platform/adapter.hpp"

#include <map>

#include <gtest/gtest.h>

#include "engine/paths.hpp"

namespace {

using app::Language;

app::adapter::Environment env_of(std::map<std::string, std::string> vars) {
  // The map moves into the closure, so the returned function owns its data. A missing name gives
  // nullopt, whereas a variable set to "" gives an empty string, a difference the fallback cases
  // use.
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

TEST(SystemLanguage, PreferredUiLanguageDecides) {
  // Bare zh, the region CN and the script Hans give Simplified Chinese, while TW, HK and Hant give
  // English. The case zh-Hans-HK shows that the script outweighs the region.
  const struct {
    const char* preferred;
    Language expected;
  } cases[] = {
      {"zh-CN", Language::SimplifiedChinese}, {"zh-TW", Language::English},     {"zh-HK", Language::English},
      {"zh-Hant-TW", Language::English},      {"en-US", Language::English},     {"de-DE", Language::English},
      {"ja-JP", Language::English},           {"zh", Language::SimplifiedChinese}, {"zh-Hans-HK", Language::SimplifiedChinese},
      {"zh_CN.UTF-8", Language::SimplifiedChinese},
  };
  for (const auto& c : cases) {
    // LANG is English throughout, so a Chinese result can only come from LANGUAGE.
    EXPECT_EQ(app::adapter::system_language(env_of({{"LANGUAGE", c.preferred}, {"LANG", "en_US.UTF-8"}})), c.expected)
        << c.preferred;
  }
}

TEST(SystemLanguage, EnvironmentFallback) {
  // An empty LC_ALL lets LANG decide, but a value of C settles on English even though LANG is
  // Chinese.
  const struct {
    std::map<std::string, std::string> vars;
    Language expected;
  } cases[] = {
      {{{"LC_ALL", ""}, {"LANG", "zh_CN.UTF-8"}}, Language::SimplifiedChinese},
      {{{"LC_ALL", "C"}, {"LANG", "zh_CN.UTF-8"}}, Language::English},
      {{{"LC_MESSAGES", "zh_CN@pinyin"}, {"LANG", "de_DE"}}, Language::SimplifiedChinese},
      {{{"LANGUAGE", "fr-FR"}, {"LANG", "zh_CN.UTF-8"}}, Language::English},
      // An empty first entry of the list is skipped; a list of empty entries is no language.
      {{{"LANGUAGE", ":zh_CN:en"}, {"LANG", "en_US"}}, Language::SimplifiedChinese},
      {{{"LANGUAGE", "::"}, {"LANG", "zh_CN.UTF-8"}}, Language::SimplifiedChinese},
      // Text that is not UTF-8 counts as absent.
      {{{"LANGUAGE", "\xff\xfe"}, {"LC_ALL", "\xc3"}, {"LANG", "zh_CN.UTF-8"}}, Language::SimplifiedChinese},
      {{}, Language::English},
      {{{"LANG", "zh-Hant"}}, Language::English},
  };
  for (const auto& c : cases) EXPECT_EQ(app::adapter::system_language(env_of(c.vars)), c.expected);
}

TEST(Paths, AreTheEngineLocations) {
  EXPECT_EQ(app::adapter::preferences_path(), engine::paths::preferences_file());
  EXPECT_EQ(app::adapter::recovery_folder(), engine::paths::recovery_root());
}

TEST(ProductIcon, DecodesFromTheProgram) {
  const app::adapter::Icon icon = app::adapter::product_icon();
  EXPECT_EQ(icon.width, 128u);
  EXPECT_EQ(icon.height, 128u);
  // 128 x 128 pixels of 4 bytes make 65536. The assertion stops the test on a mismatch, before the
  // indexing below could run past the end.
  ASSERT_EQ(icon.rgba.size(), 65536u);
  // Rounded corners are transparent, the middle is opaque.
  EXPECT_EQ(icon.rgba[3], 0);
  // This is the alpha byte of the pixel in row 64, column 64: (8192 + 64) x 4 + 3 = 33027.
  EXPECT_EQ(icon.rgba[(64 * 128 + 64) * 4 + 3], 255);
}

TEST(ProductIcon, BrokenBytesDoNotDecode) {
  const auto png = app::adapter::product_icon_png();
  // The first half still starts with a proper PNG signature, so this covers truncated data; the
  // junk below fails from its first byte.
  std::vector<std::uint8_t> cut(png.begin(), png.begin() + static_cast<std::ptrdiff_t>(png.size() / 2));
  EXPECT_FALSE(app::adapter::decode_png(cut));
  const std::vector<std::uint8_t> junk(200, 0x42);
  EXPECT_FALSE(app::adapter::decode_png(junk));
}

} // namespace
