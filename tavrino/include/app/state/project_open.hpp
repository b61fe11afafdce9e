#pragma once
// Opening a project file for the file worker: a file that cannot be read as
// a project is said in words first ("The file is empty."), and the reader's
// own text follows after a space.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "app/i18n/project_open_sentences.hpp"
#include "engine/domain/model/document.hpp"

namespace app::project_open {

// The words for a reader's refusal of `bytes`, then a space and `reason`.
std::string failure_text(std::string_view bytes, std::string_view reason);

// The project at `path`. A file that cannot be read (missing, too large,
// not a regular file) fails with the file layer's text; one that is read
// but is no project fails with `failure_text`.
std::expected<engine::domain::Document, std::string> load(const std::filesystem::path& path);

} // namespace app::project_open
