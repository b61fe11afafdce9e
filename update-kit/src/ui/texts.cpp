/*
 * Holds the dialog's wording in nine languages and picks the set for the active one. The two
 * Chinese sets are chosen by enum value, the others through a table of language tags, and whatever
 * is left gets the kit's English texts.
 */
#include "update/ui/texts.hpp"

#include <string_view>

namespace update::update_dialog {
namespace {

using kit::update::UpdateTexts;

// Designated initialisers must follow the order in which the fields are declared, so a new text
// goes in at the same place in each set. A text left out still compiles and falls back to the
// field's default.
const UpdateTexts kSimplifiedChinese{
    .title = "软件更新",
    .automatic = "自动检查更新",
    .check = "检查更新",
    .checking = "正在检查…",
    .up_to_date = "已是最新版本",
    .new_version = "可更新到",
    .download = "下载更新",
    .downloading = "正在下载",
    .reveal = "显示已下载的安装包",
    .install = "安装更新",
    .preparing = "正在准备安装…",
    .ready = "更新已准备好。请保存工作，正常退出应用后再打开。",
    .failed = "更新未完成",
};

// A translation of its own, not a conversion of the characters: the installer, for example, is
// called 安裝程式 here and 安装包 in the simplified set.
const UpdateTexts kTraditionalChinese{
    .title = "軟體更新",
    .automatic = "自動檢查更新",
    .check = "檢查更新",
    .checking = "正在檢查…",
    .up_to_date = "已是最新版本",
    .new_version = "可更新至",
    .download = "下載更新",
    .downloading = "正在下載",
    .reveal = "顯示已下載的安裝程式",
    .install = "安裝更新",
    .preparing = "正在準備安裝…",
    .ready = "更新已準備就緒。請儲存工作，正常結束應用程式後重新開啟。",
    .failed = "更新未完成",
};

// `new_version` stands directly before the pill with the version number, so it must read well with
// a number after it.
const UpdateTexts kJapanese{
    .title = "ソフトウェア更新",
    .automatic = "更新を自動的に確認",
    .check = "更新を確認",
    .checking = "確認中…",
    .up_to_date = "最新バージョンです",
    .new_version = "新しいバージョン",
    .download = "更新をダウンロード",
    .downloading = "ダウンロード中",
    .reveal = "ダウンロード済みのファイルを表示",
    .install = "更新をインストール",
    .preparing = "インストールの準備中…",
    .ready = "更新の準備ができました。作業を保存し、アプリを終了して開き直してください。",
    .failed = "更新できませんでした",
};

// `ready` is the whole message after the hand-off. It asks the user to save, quit and open the
// application again, and a translation has to keep all three steps.
const UpdateTexts kKorean{
    .title = "소프트웨어 업데이트",
    .automatic = "자동으로 업데이트 확인",
    .check = "업데이트 확인",
    .checking = "확인 중…",
    .up_to_date = "최신 버전입니다",
    .new_version = "새 버전",
    .download = "업데이트 다운로드",
    .downloading = "다운로드 중",
    .reveal = "다운로드한 설치 파일 보기",
    .install = "업데이트 설치",
    .preparing = "설치 준비 중…",
    .ready = "업데이트가 준비되었습니다. 작업을 저장하고 앱을 종료한 후 다시 여세요.",
    .failed = "업데이트를 완료할 수 없습니다",
};

// `failed` is the title for a failure, for a download with an error and for an unfinished
// installation, so it must suit all three.
const UpdateTexts kGerman{
    .title = "Softwareupdate",
    .automatic = "Automatisch nach Updates suchen",
    .check = "Nach Updates suchen",
    .checking = "Suche läuft…",
    .up_to_date = "Die Version ist aktuell",
    .new_version = "Neue Version",
    .download = "Update laden",
    .downloading = "Download läuft",
    .reveal = "Geladene Installationsdatei anzeigen",
    .install = "Update installieren",
    .preparing = "Installation wird vorbereitet…",
    .ready = "Update bereit. Arbeit speichern, App beenden und erneut öffnen.",
    .failed = "Update fehlgeschlagen",
};

// `automatic` and `new_version` are drawn on one line without wrapping, so a long text takes its
// full width there.
const UpdateTexts kFrench{
    .title = "Mises à jour",
    .automatic = "Rechercher automatiquement les mises à jour",
    .check = "Rechercher une mise à jour",
    .checking = "Recherche en cours…",
    .up_to_date = "Votre version est à jour",
    .new_version = "Nouvelle version",
    .download = "Télécharger la mise à jour",
    .downloading = "Téléchargement",
    .reveal = "Afficher le programme téléchargé",
    .install = "Installer la mise à jour",
    .preparing = "Préparation de l’installation…",
    .ready = "Mise à jour prête. Enregistrez votre travail, quittez puis rouvrez l’application.",
    .failed = "Échec de la mise à jour",
};

// `checking` and `downloading` label progress bars. The amounts come from a separate caption, so
// the texts hold no numbers.
const UpdateTexts kSpanish{
    .title = "Actualizaciones",
    .automatic = "Buscar actualizaciones automáticamente",
    .check = "Buscar actualizaciones",
    .checking = "Buscando…",
    .up_to_date = "La versión está actualizada",
    .new_version = "Nueva versión",
    .download = "Descargar actualización",
    .downloading = "Descargando",
    .reveal = "Mostrar el instalador descargado",
    .install = "Instalar actualización",
    .preparing = "Preparando la instalación…",
    .ready = "Actualización lista. Guarda tu trabajo, cierra la aplicación y vuelve a abrirla.",
    .failed = "No se pudo actualizar",
};

// The wording is Brazilian, as in "Baixar" and "aplicativo", and it serves the one tag for
// Portuguese.
const UpdateTexts kPortuguese{
    .title = "Atualizações",
    .automatic = "Verificar atualizações automaticamente",
    .check = "Verificar atualizações",
    .checking = "Verificando…",
    .up_to_date = "A versão está atualizada",
    .new_version = "Nova versão",
    .download = "Baixar atualização",
    .downloading = "Baixando",
    .reveal = "Mostrar o instalador baixado",
    .install = "Instalar atualização",
    .preparing = "Preparando a instalação…",
    .ready = "Atualização pronta. Salve seu trabalho, feche e reabra o aplicativo.",
    .failed = "Falha na atualização",
};

// `check`, `download` and `install` are passed to the footer for its buttons, so they are worded
// as things to do.
const UpdateTexts kRussian{
    .title = "Обновление программы",
    .automatic = "Автоматически проверять обновления",
    .check = "Проверить обновления",
    .checking = "Проверка…",
    .up_to_date = "Установлена актуальная версия",
    .new_version = "Новая версия",
    .download = "Скачать обновление",
    .downloading = "Загрузка",
    .reveal = "Показать загруженный установщик",
    .install = "Установить обновление",
    .preparing = "Подготовка к установке…",
    .ready = "Обновление готово. Сохраните работу, закройте и снова откройте приложение.",
    .failed = "Не удалось обновить",
};

struct TaggedSet {
  std::string_view tag;
  // Points to a set instead of copying it; the sets live as long as the program, so the reference
  // that `texts_for` returns stays valid.
  const UpdateTexts* texts;
};

// The sets chosen by two-letter language tag; a tag not listed gets English.
const TaggedSet kByTag[] = {
    {"ja", &kJapanese}, {"ko", &kKorean},     {"de", &kGerman},     {"fr", &kFrench},
    {"es", &kSpanish},  {"pt", &kPortuguese}, {"ru", &kRussian},
};

} // namespace

const UpdateTexts& texts_for(std::optional<kit::KitLanguage> language) {
  // No language counts as English, which has no entry in the table and so reaches the last return.
  const kit::KitLanguage code = language.value_or(kit::KitLanguage::En);
  // Handled before the table, because a two-letter tag could not tell the two Chinese scripts
  // apart.
  if (code == kit::KitLanguage::ZhCn) return kSimplifiedChinese;
  if (code == kit::KitLanguage::ZhHant) return kTraditionalChinese;
  const std::string_view tag = kit::language_code(code);
  // The tag "de", for example, stops at the third entry and gives the German set.
  for (const TaggedSet& set : kByTag)
    if (set.tag == tag) return *set.texts;
  return UpdateTexts::english();
}

// The language is read at each call, and `show` calls this for each frame it draws, so a change of
// language appears with the next one.
const UpdateTexts& texts(ImGuiContext* ctx) { return texts_for(kit::i18n::active_kit_language(ctx)); }

} // namespace update::update_dialog
