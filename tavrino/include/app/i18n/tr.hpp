#pragma once
// Every user-facing text is an English literal looked up here when it is
// drawn or stored. A few common words come from the kit's own catalogue; the
// rest from the application catalogue, keyed by the English literal itself.
// A text without an entry shows in English.
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "app/i18n/language.hpp"
#include "engine/settings/settings.hpp"
#include "kit/catalog.hpp"

struct ImGuiContext;

namespace app::i18n {

// The kit key of one of the twelve common words ("Save" -> "action.save"), else the text.
std::string_view kit_key_for_english(std::string_view text);

// The display text of an English literal in the language.
std::string_view tr(Language language, std::string_view text);
// `tr` in the window's language.
std::string_view tr_ui(ImGuiContext* ctx, std::string_view text);
// The translated template with its {placeholders} filled.
std::string tr_format(ImGuiContext* ctx, std::string_view pattern,
                      std::span<const kit::catalog_format::Argument> arguments);
inline std::string tr_format(ImGuiContext* ctx, std::string_view pattern,
                             std::initializer_list<kit::catalog_format::Argument> arguments) {
  return tr_format(ctx, pattern, std::span<const kit::catalog_format::Argument>(arguments.begin(), arguments.size()));
}

// A worker's or a library's message in the language: the whole text when the
// catalogue has it, else, when it was made from one of `message_templates`,
// that template translated with the message's values put back (a {reason}
// value translated the same way). A file-layer failure ("… (os error N) at
// path …") is preceded by what it means for the user's file in words, then
// the separator. English messages keep their bytes.
std::string tr_message(Language language, std::string_view text, std::string_view separator = "\n");
// `tr_message` in the window's language.
std::string tr_ui_message(ImGuiContext* ctx, std::string_view text);
// The templates of the messages that carry a value, as their makers word them.
std::span<const std::string_view> message_templates();

// The language kept in the window's UI memory under "tavrino-language" (a
// temporary entry, never saved); none before anything was stored.
std::optional<kit::KitLanguage> active_language(ImGuiContext* ctx);
void store_language(ImGuiContext* ctx, kit::KitLanguage language);
// The window language: English unless Simplified Chinese is stored.
Language window_language(ImGuiContext* ctx);

// The effective language of the preference and the detected system language.
Language effective_language(engine::AppLanguage preference, Language system);
// `effective_language`, stored as the window language and as the kit's selection.
Language sync_window_language(ImGuiContext* ctx, engine::AppLanguage preference, Language system);

// The application catalogue's two descriptors (English and Simplified Chinese active).
const kit::Catalog& app_catalog(Language language);

} // namespace app::i18n
