/*
 * Checks how literals and raw failure texts turn into display text in English and Simplified
 * Chinese. The plain lookups (tr, tr_message) are given the language by the caller, while the
 * window helpers and label functions read it from the ImGui context, where sync_window_language or
 * store_language has put it. Tests of the second kind build their own Harness, so no stored
 * language leaks between them, and they expect English until one is stored. Words shared with the
 * kit are compared with the kit's catalog or with tr instead of a copied text.
 */
#include "app/i18n/tr.hpp"

#include <cstdio>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "app/i18n/labels.hpp"
#include "app/i18n/performance.hpp"
#include "engine/domain/model/document.hpp"
#include "engine/domain/model/shape.hpp"
#include "harness.hpp"
#include "kit/catalog.hpp"
#include "kit/layer.hpp"

namespace {

using app::Language;
using app::i18n::tr;

// Reads the kit's catalog directly, past the application's tr, so an expectation built from it
// follows the kit's wording and fails only when the two layers disagree.
std::string_view kit_text(kit::KitLanguage language, std::string_view key) {
  return kit::i18n::kit_catalog(language).lookup(key);
}

// The English literal in the code is a lookup key, not necessarily what is shown: the first is
// reworded, the second moves its placeholder, which tr leaves unfilled, and "Ready" comes back as
// it is.
TEST(Translate, EnglishTexts) {
  EXPECT_EQ(tr(Language::English, "Proposed arrangement"), "Suggested fingerings");
  EXPECT_EQ(tr(Language::English, "{fret} fr"), "Fr {fret}");
  EXPECT_EQ(tr(Language::English, "Save"), kit_text(kit::KitLanguage::En, "action.save"));
  EXPECT_EQ(tr(Language::English, "Ready"), "Ready");
}

TEST(Translate, FileFailuresSayWhatHappenedToTheFileBeforeTheSystemText) {
  const std::filesystem::path folder = std::filesystem::temp_directory_path();
  // Builds the tail that tr_message has to recognise: the system text, the error number in
  // parentheses and the quoted path. The number selects the sentence and the path supplies the
  // name in it.
  const auto at = [](int error, const char* system, const std::filesystem::path& path) {
    return std::string(system) + " (os error " + std::to_string(error) + ") at path \"" + path.string() + "\"";
  };
  // The words before the system text must not hide the error number or the path; the English
  // result keeps them in its second line.
  const std::string exists =
      "failed to persist temporary file: " + at(17, "File exists", folder / "song.mid");
  // Both paths carry error 2 but expect different sentences. Here the parent folder is absent too,
  // so the folder is named; the next path lies directly in the temporary directory, so the file is
  // named.
  const std::string no_folder = at(2, "No such file or directory", folder / "tavrino-no-such-folder" / "song.wav");
  const std::string no_file = at(2, "No such file or directory", folder / "tavrino-no-such-song.tavrino");
  // Each expected text is a sentence for the user, a line break, then the incoming text. The rows
  // cover errors 17, 2, 13 and 28, which gain a sentence, and 5, which does not.
  const struct {
    std::string text;
    Language language;
    std::string expected;
  } cases[] = {
      {exists, Language::English, "A file of that name already exists; use Browse to replace it.\n" + exists},
      {no_folder, Language::English,
       "The folder " + (folder / "tavrino-no-such-folder").string() + " does not exist.\n" + no_folder},
      {no_file, Language::English, "The file tavrino-no-such-song.tavrino does not exist.\n" + no_file},
      {at(13, "Permission denied", folder / "song.svg"), Language::English,
       "Writing song.svg was not permitted; it was left as it was.\n" + at(13, "Permission denied", folder / "song.svg")},
      {at(28, "No space left on device", folder / "a.wav"), Language::English,
       "The disk is full; a.wav was not written.\n" + at(28, "No space left on device", folder / "a.wav")},
      // The WAV writer's failure behind its own head.
      {"encode failed: " + at(28, "No space left on device", folder / "take.wav"), Language::English,
       "The disk is full; take.wav was not written.\nencode failed: " +
           at(28, "No space left on device", folder / "take.wav")},
      // An error nobody can act on, and a text without a path, stay as they are.
      {at(5, "Input/output error", folder / "a.wav"), Language::English, at(5, "Input/output error", folder / "a.wav")},
      {"File exists (os error 17)", Language::English, "File exists (os error 17)"},
      {exists, Language::SimplifiedChinese,
       "已有同名文件；如需替换，请使用“浏览”。\n无法保存临时文件：" + at(17, "File exists", folder / "song.mid")},
  };
  // The incoming text is streamed as the label, since the rows have no names of their own.
  for (const auto& c : cases) EXPECT_EQ(app::i18n::tr_message(c.language, c.text), c.expected) << c.text;
  // Only the fixed head is translated; what follows it, here the user's own chord text, is carried
  // over unchanged.
  EXPECT_EQ(app::i18n::tr_message(Language::SimplifiedChinese, "invalid root: Xq7"), "无效的根音：Xq7");
  EXPECT_EQ(app::i18n::tr_message(Language::SimplifiedChinese, "unsupported chord quality: Cxyz"), "不支持的和弦性质：Cxyz");
  // The tempo's unit is not left in English either.
  EXPECT_EQ(tr(Language::SimplifiedChinese, " BPM"), " 拍/分");
  // In English a message without an error number and path has nothing to gain and comes back as it
  // went in.
  EXPECT_EQ(app::i18n::tr_message(Language::English, "invalid root: Xq7"), "invalid root: Xq7");
  // The third argument replaces the line break between sentence and system text, for places that
  // show one line. With a space there, no full stop is followed by a new line.
  EXPECT_EQ(app::i18n::tr_message(Language::English, exists, " ").find(".\n"), std::string::npos);
}

TEST(Translate, KitWordsComeFromTheKit) {
  // These words have their translations in the kit, so tr has to reach them through a kit key and
  // not through an entry of its own.
  for (std::string_view word : {"Save", "Cancel", "Apply", "Reset", "Retry", "Close", "Dark", "Light", "System",
                                "Language", "Next page", "Previous page"}) {
    // An unknown word is returned unchanged, so a key that differs from the word proves that a
    // mapping exists.
    const std::string_view key = app::i18n::kit_key_for_english(word);
    EXPECT_NE(key, word);
    EXPECT_EQ(tr(Language::SimplifiedChinese, word), kit_text(kit::KitLanguage::ZhCn, key)) << word;
  }
  // The match is exact: one trailing space is enough to miss the mapping and get the input back.
  EXPECT_EQ(app::i18n::kit_key_for_english("Save "), "Save ");
}

// The units after the Audition sliders' numbers (decay in seconds, release
// in milliseconds) read in the window's language.
TEST(Translate, AuditionSliderUnits) {
  // The leading space belongs to the key and to the translation, so a number and its unit can be
  // joined without adding one.
  const struct {
    const char* unit;
    const char* chinese;
  } units[] = {{" s", " 秒"}, {" ms", " 毫秒"}};
  for (const auto& u : units) {
    EXPECT_EQ(tr(Language::SimplifiedChinese, u.unit), u.chinese);
    EXPECT_EQ(tr(Language::English, u.unit), u.unit);
  }
}

TEST(Translate, LiteralsWithoutEntriesShowInEnglish) {
  // A missing entry falls back to the literal itself in both languages, and an empty literal stays
  // empty.
  for (Language l : {Language::English, Language::SimplifiedChinese}) {
    EXPECT_EQ(tr(l, "No such literal here"), "No such literal here");
    EXPECT_EQ(tr(l, ""), "");
  }
  // The display text of an entry without a Chinese text is its English one.
  EXPECT_EQ(tr(Language::SimplifiedChinese, "mode.major"), "大调");
  EXPECT_EQ(tr(Language::SimplifiedChinese, "Ready"), "就绪");
}

// The language is kept in the ImGui context, so this test follows one context through several
// changes and then looks at what its saved settings contain.
TEST(Translate, WindowLanguageIsStoredAndNeverSaved) {
  kit::test::Harness h;
  ImGuiContext* ctx = h.ctx();
  // Nothing stored yet: English whatever the preference.
  EXPECT_FALSE(app::i18n::active_language(ctx));
  EXPECT_EQ(app::i18n::tr_ui(ctx, "Ready"), "Ready");

  // The last argument is the language to use when the preference is System; the call returns the
  // language it settled on. One call updates both the application's and the kit's record, which
  // the next lines read separately.
  EXPECT_EQ(app::i18n::sync_window_language(ctx, engine::AppLanguage::System, Language::SimplifiedChinese),
            Language::SimplifiedChinese);
  EXPECT_EQ(app::i18n::active_language(ctx), kit::KitLanguage::ZhCn);
  EXPECT_EQ(kit::i18n::active_kit_language(ctx), kit::KitLanguage::ZhCn);
  EXPECT_EQ(app::i18n::tr_ui(ctx, "Ready"), "就绪");
  // The placeholder is filled after translation, so the Chinese text can put the number in the
  // middle.
  EXPECT_EQ(app::i18n::tr_format(ctx, "Step {number}", {{"number", "3"}}), "第 3 步");

  // An explicit preference wins over the system language, tried in both directions.
  EXPECT_EQ(app::i18n::sync_window_language(ctx, engine::AppLanguage::English, Language::SimplifiedChinese),
            Language::English);
  EXPECT_EQ(app::i18n::tr_ui(ctx, "Ready"), "Ready");
  EXPECT_EQ(app::i18n::sync_window_language(ctx, engine::AppLanguage::SimplifiedChinese, Language::English),
            Language::SimplifiedChinese);

  // Saved settings hold the kit's selection but no application record.
  std::size_t size = 0;
  const std::string ini = ImGui::SaveIniSettingsToMemory(&size);
  char record[16];
  // The test looks for a record by its id as eight hex digits and an equals sign. With the
  // terminator that is 10 characters, which fit the 16 of the buffer.
  std::snprintf(record, sizeof record, "%08X=", kit::id_of("tavrino-language"));
  char selection[16];
  std::snprintf(selection, sizeof selection, "%08X=", kit::id_of("quelm.language.selection"));
  // Finding the kit's record first shows that settings were written at all, which gives the
  // missing application record its meaning.
  EXPECT_NE(ini.find(selection), std::string::npos);
  EXPECT_EQ(ini.find(record), std::string::npos);
}

TEST(Labels, QualityDescription) {
  kit::test::Harness h;
  ImGuiContext* ctx = h.ctx();
  // In English only the empty suffix is spelled out, as "Major"; other suffixes are shown as
  // written.
  app::i18n::store_language(ctx, kit::KitLanguage::En);
  EXPECT_EQ(app::i18n::quality_description(ctx, ""), "Major");
  EXPECT_EQ(app::i18n::quality_description(ctx, "m7"), "m7");
  EXPECT_EQ(app::i18n::quality_description(ctx, "m"), "m");

  app::i18n::store_language(ctx, kit::KitLanguage::ZhCn);
  const std::string sevenths(tr(Language::SimplifiedChinese, "Sevenths"));
  // In Chinese the plain triads get a full name, "m7" keeps its suffix and adds its category after
  // a dot, and an unknown suffix is returned as it is.
  const struct {
    const char* suffix;
    std::string expected;
  } cases[] = {
      {"m7", "m7 · " + sevenths},
      {"", std::string(tr(Language::SimplifiedChinese, "quality.major"))},
      {"m", std::string(tr(Language::SimplifiedChinese, "quality.minor"))},
      {"5", std::string(tr(Language::SimplifiedChinese, "quality.power"))},
      {"dim", std::string(tr(Language::SimplifiedChinese, "quality.diminished"))},
      {"aug", std::string(tr(Language::SimplifiedChinese, "quality.augmented"))},
      {"not-a-quality", "not-a-quality"},
  };
  for (const auto& c : cases) EXPECT_EQ(app::i18n::quality_description(ctx, c.suffix), c.expected) << c.suffix;
}

TEST(Labels, TablesAndShapes) {
  kit::test::Harness h;
  ImGuiContext* ctx = h.ctx();
  EXPECT_EQ(app::i18n::difficulty_label(ctx, 2), "Hard");
  EXPECT_EQ(app::i18n::mode_label(ctx, 1), "Natural minor");
  EXPECT_EQ(app::i18n::quality_category_label(ctx, 4), "Altered colors");
  // Index 2 is the last difficulty, so 3 is past the table and gives a dash instead of reading
  // beyond it.
  EXPECT_EQ(app::i18n::difficulty_label(ctx, 3), "—");

  engine::domain::Document document;
  engine::domain::Shape rest;
  rest.frets = fret::Frets{};
  // Frets that are present but all muted make a rest; a shape with no frets at all is a different
  // case, labelled "Notes" or by its chord name.
  for (auto& s : *rest.frets) s = fret::StringFret::mute();
  EXPECT_EQ(app::i18n::shape_label(ctx, document, rest), "Rest");
  engine::domain::Shape fretless;
  EXPECT_EQ(app::i18n::shape_label(ctx, document, fretless), "Notes");
  fretless.chord = "Am7";
  EXPECT_EQ(app::i18n::shape_label(ctx, document, fretless), "Am7");

  // Semitones above the root, in an order that is not sorted: above A, 0 is A, 7 is E and 3 is C.
  // The output keeps this order.
  const std::uint8_t omitted[] = {0, 7, 3};
  EXPECT_EQ(app::i18n::omission_list(ctx, "A", omitted), "A (root), E (fifth), C");
  // Without a readable chord there is no root to count from, so degrees are shown instead of note
  // names.
  EXPECT_EQ(app::i18n::omission_list(ctx, "not a chord", omitted), "1, 5, ♭3");
  EXPECT_EQ(app::i18n::omission_list(ctx, "A", {}), "none");
}

TEST(PerformanceText, FindingsAsSentences) {
  using engine::domain::PieceError;
  using engine::domain::PieceReason;
  kit::test::Harness h;
  ImGuiContext* ctx = h.ctx();
  // Steps are shown from 1 and strings from 6 down: step index 0 is step 1, and string index 0 is
  // 6 - 0 = string 6. Index 5 gives string 1, and 7, outside the neck, gives 0 and does not wrap
  // below it. An empty step means the sketch.
  EXPECT_EQ(app::i18n::explain_performance_issue(ctx, PieceError{0, 0, PieceReason::TieWithoutFrets}),
            "Step 1, string 6: Both ends of a Tie need concrete string positions.");
  EXPECT_EQ(app::i18n::explain_performance_issue(ctx, PieceError{std::nullopt, 5, PieceReason::ChokedSource}),
            "Current sketch, string 1: A Choke breaks this string's earlier source.");
  EXPECT_EQ(app::i18n::explain_performance_issue(ctx, PieceError{11, 7, PieceReason::InvalidTarget}),
            "Step 12, string 0: Choose an existing step and physical string.");

  app::i18n::store_language(ctx, kit::KitLanguage::ZhCn);
  EXPECT_EQ(app::i18n::explain_performance_issue(ctx, PieceError{std::nullopt, 5, PieceReason::ChokedSource}),
            "当前草稿，第 1 弦：止音会中断这根弦先前的音源。");
}

} // namespace
