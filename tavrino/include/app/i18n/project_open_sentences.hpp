#pragma once
// The words that say why a file could not be opened as a project. Opening
// writes one of them before the reader's own text; the translation finds
// them at the head of a message.
#include <string_view>

namespace app::project_open {

inline constexpr std::string_view kEmpty = "The file is empty.";
inline constexpr std::string_view kDamaged = "The file is damaged or is not a Tavrino project.";
inline constexpr std::string_view kNewer = "The file was made by a newer version of Tavrino.";

// The sentences above, in the order the translation looks for them.
inline constexpr std::string_view kSentences[] = {kEmpty, kDamaged, kNewer};

} // namespace app::project_open
