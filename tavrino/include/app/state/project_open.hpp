#pragma once
// Opening a project file for the file worker: a file that cannot be read as
// a project is said in words first ("The file is empty."), and the reader's
// own text follows after a space.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "engine/domain/model/document.hpp"

namespace app::project_open {

inline constexpr std::string_view kEmpty = "The file is empty.";
inline constexpr std::string_view kDamaged = "The file is damaged or is not a Tavrino project.";
inline constexpr std::string_view kNewer = "The file was made by a newer version of Tavrino.";

// The sentences above, in the order the translation looks for them.
inline constexpr std::string_view kSentences[] = {kEmpty, kDamaged, kNewer};

// The words for a reader's refusal of `bytes`, then a space and `reason`.
std::string failure_text(std::string_view bytes, std::string_view reason);

// The project at `path`. A file that cannot be read (missing, too large,
// not a regular file) fails with the file layer's text; one that is read
// but is no project fails with `failure_text`.
std::expected<engine::domain::Document, std::string> load(const std::filesystem::path& path);

} // namespace app::project_open
