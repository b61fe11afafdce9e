// The dialog's thirteen texts in each of the kit's ten languages, byte for
// byte, and how the active language picks them.
#include <gtest/gtest.h>

#include <array>
#include <string_view>

#include "harness.hpp"
#include "kit/catalog.hpp"
#include "update/ui/texts.hpp"

namespace {

using kit::KitLanguage;

// One row of the expected table. The literals are compared with the dialog's own texts, so a
// wording change has to be made in both places.
struct LanguageTexts {
  KitLanguage language;
  // Position gives the meaning: index 0 is the title, 5 the new-version label and 12 the failure
  // text, matching fields(). A row with too few entries still compiles, and the remaining views
  // are empty, so the missing text shows up as a mismatch at the end of the array.
  std::array<std::string_view, 13> texts; // in the record's order
};

// clang-format off
const LanguageTexts kExpected[] = {
    {KitLanguage::En, {
        "Software Update",
        "Automatically check for updates",
        "Check for updates",
        "Checking…",
        "You are up to date",
        "New version",
        "Download update",
        "Downloading",
        "Show downloaded installer",
        "Install update",
        "Preparing installation…",
        "Update ready. Save your work, quit the app normally, then reopen it.",
        "Update did not complete",
    }},
    {KitLanguage::ZhCn, {
        "软件更新",
        "自动检查更新",
        "检查更新",
        "正在检查…",
        "已是最新版本",
        "可更新到",
        "下载更新",
        "正在下载",
        "显示已下载的安装包",
        "安装更新",
        "正在准备安装…",
        "更新已准备好。请保存工作，正常退出应用后再打开。",
        "更新未完成",
    }},
    {KitLanguage::ZhHant, {
        "軟體更新",
        "自動檢查更新",
        "檢查更新",
        "正在檢查…",
        "已是最新版本",
        "可更新至",
        "下載更新",
        "正在下載",
        "顯示已下載的安裝程式",
        "安裝更新",
        "正在準備安裝…",
        "更新已準備就緒。請儲存工作，正常結束應用程式後重新開啟。",
        "更新未完成",
    }},
    {KitLanguage::Ja, {
        "ソフトウェア更新",
        "更新を自動的に確認",
        "更新を確認",
        "確認中…",
        "最新バージョンです",
        "新しいバージョン",
        "更新をダウンロード",
        "ダウンロード中",
        "ダウンロード済みのファイルを表示",
        "更新をインストール",
        "インストールの準備中…",
        "更新の準備ができました。作業を保存し、アプリを終了して開き直してください。",
        "更新できませんでした",
    }},
    {KitLanguage::Ko, {
        "소프트웨어 업데이트",
        "자동으로 업데이트 확인",
        "업데이트 확인",
        "확인 중…",
        "최신 버전입니다",
        "새 버전",
        "업데이트 다운로드",
        "다운로드 중",
        "다운로드한 설치 파일 보기",
        "업데이트 설치",
        "설치 준비 중…",
        "업데이트가 준비되었습니다. 작업을 저장하고 앱을 종료한 후 다시 여세요.",
        "업데이트를 완료할 수 없습니다",
    }},
    {KitLanguage::De, {
        "Softwareupdate",
        "Automatisch nach Updates suchen",
        "Nach Updates suchen",
        "Suche läuft…",
        "Die Version ist aktuell",
        "Neue Version",
        "Update laden",
        "Download läuft",
        "Geladene Installationsdatei anzeigen",
        "Update installieren",
        "Installation wird vorbereitet…",
        "Update bereit. Arbeit speichern, App beenden und erneut öffnen.",
        "Update fehlgeschlagen",
    }},
    {KitLanguage::Fr, {
        "Mises à jour",
        "Rechercher automatiquement les mises à jour",
        "Rechercher une mise à jour",
        "Recherche en cours…",
        "Votre version est à jour",
        "Nouvelle version",
        "Télécharger la mise à jour",
        "Téléchargement",
        "Afficher le programme téléchargé",
        "Installer la mise à jour",
        "Préparation de l’installation…",
        "Mise à jour prête. Enregistrez votre travail, quittez puis rouvrez l’application.",
        "Échec de la mise à jour",
    }},
    {KitLanguage::Es, {
        "Actualizaciones",
        "Buscar actualizaciones automáticamente",
        "Buscar actualizaciones",
        "Buscando…",
        "La versión está actualizada",
        "Nueva versión",
        "Descargar actualización",
        "Descargando",
        "Mostrar el instalador descargado",
        "Instalar actualización",
        "Preparando la instalación…",
        "Actualización lista. Guarda tu trabajo, cierra la aplicación y vuelve a abrirla.",
        "No se pudo actualizar",
    }},
    {KitLanguage::Pt, {
        "Atualizações",
        "Verificar atualizações automaticamente",
        "Verificar atualizações",
        "Verificando…",
        "A versão está atualizada",
        "Nova versão",
        "Baixar atualização",
        "Baixando",
        "Mostrar o instalador baixado",
        "Instalar atualização",
        "Preparando a instalação…",
        "Atualização pronta. Salve seu trabalho, feche e reabra o aplicativo.",
        "Falha na atualização",
    }},
    {KitLanguage::Ru, {
        "Обновление программы",
        "Автоматически проверять обновления",
        "Проверить обновления",
        "Проверка…",
        "Установлена актуальная версия",
        "Новая версия",
        "Скачать обновление",
        "Загрузка",
        "Показать загруженный установщик",
        "Установить обновление",
        "Подготовка к установке…",
        "Обновление готово. Сохраните работу, закройте и снова откройте приложение.",
        "Не удалось обновить",
    }},
};
// clang-format on

std::array<std::string_view, 13> fields(const kit::update::UpdateTexts& t) {
  // Flattens the named members into the order the table rows use, so both can be compared by
  // index. Swapping two names here without swapping them in all ten rows fails the exact test. A
  // text added to UpdateTexts stays unchecked until it is listed here, the array size is raised in
  // both places and each row gets its entry. The array holds views, not copies, so the characters
  // must outlive it.
  return {t.title, t.automatic, t.check, t.checking, t.up_to_date, t.new_version, t.download,
          t.downloading, t.reveal, t.install, t.preparing, t.ready, t.failed};
}

// Compares ten languages with thirteen texts each, 130 checks in all. EXPECT rather than ASSERT
// lets one run report every wrong text, with the language code and index; "field 5", for example,
// is new_version.
TEST(UpdateTexts, EveryLanguageHoldsItsThirteenTextsExactly) {
  for (const LanguageTexts& expected : kExpected) {
    const auto got = fields(update::update_dialog::texts_for(expected.language));
    // Both arrays have the fixed size 13, so an index valid for one is valid for the other.
    for (std::size_t i = 0; i < got.size(); ++i)
      EXPECT_EQ(got[i], expected.texts[i]) << kit::language_code(expected.language) << " field " << i;
  }
}

TEST(UpdateTexts, EnglishIsTheKitsOwnSetAndNoOtherLanguageGivesIt) {
  // Compares addresses, not wording: no language and English must both yield the kit's own object,
  // and a separate copy with equal text would fail.
  EXPECT_EQ(&update::update_dialog::texts_for(std::nullopt), &kit::update::UpdateTexts::english());
  EXPECT_EQ(&update::update_dialog::texts_for(KitLanguage::En), &kit::update::UpdateTexts::english());
  for (const LanguageTexts& expected : kExpected) {
    // English is skipped because its title would be compared with itself.
    if (expected.language == KitLanguage::En) continue;
    // The title alone is enough to reveal a language that falls back to English: German has
    // "Softwareupdate" against "Software Update". A new translation whose title is spelled exactly
    // like the English one would fail here, even if correct.
    EXPECT_NE(update::update_dialog::texts_for(expected.language).title, kit::update::UpdateTexts::english().title)
        << kit::language_code(expected.language);
  }
}

// Guards against one script being served for the other. Not every text can show this: up_to_date
// and failed are identical in both rows of the table, so the checks use texts that differ.
TEST(UpdateTexts, TheTwoChineseScriptsDiffer) {
  const auto& simplified = update::update_dialog::texts_for(KitLanguage::ZhCn);
  const auto& traditional = update::update_dialog::texts_for(KitLanguage::ZhHant);
  // The two labels differ only in their last character, U+5230 against U+81F3. The escapes fix the
  // code points however this source file is saved or displayed.
  EXPECT_EQ(simplified.new_version, "\u53ef\u66f4\u65b0\u5230");  // 可更新到
  EXPECT_EQ(traditional.new_version, "\u53ef\u66f4\u65b0\u81f3"); // 可更新至
  EXPECT_NE(simplified.reveal, traditional.reveal);
  EXPECT_NE(simplified.ready, traditional.ready);
}

// Goes through texts(), which takes the language from the context, while the tests above name the
// language themselves.
TEST(UpdateTexts, FollowTheContextsActiveLanguage) {
  kit::test::Harness harness;
  // Nothing has been selected in this new harness yet, so English is expected as the starting
  // language; this check has to stay ahead of the first selection.
  EXPECT_EQ(update::update_dialog::texts(harness.ctx()).title, "Software Update");
  kit::i18n::select_kit_language(harness.ctx(), KitLanguage::De);
  EXPECT_EQ(update::update_dialog::texts(harness.ctx()).title, "Softwareupdate");
  // A second switch on the same context shows that the lookup follows each change and does not
  // stay with the first language chosen.
  kit::i18n::select_kit_language(harness.ctx(), KitLanguage::ZhHant);
  // These code points spell the Traditional title from the table; the Simplified one starts with a
  // different character, so mixing up the scripts fails here too.
  EXPECT_EQ(update::update_dialog::texts(harness.ctx()).title, "\u8edf\u9ad4\u66f4\u65b0");
}

} // namespace
