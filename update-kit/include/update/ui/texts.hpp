#pragma once
// The update dialog's and its menu row's own texts in the kit's ten
// languages, chosen afresh from the kit's active language on every call.
#include <optional>

#include "kit/catalog.hpp"
#include "kit/update/records.hpp"

struct ImGuiContext;

namespace update::update_dialog {

// The set of the kit's active language (English when none is stored).
const kit::update::UpdateTexts& texts(ImGuiContext* ctx);
// The set of a kit language; none counts as English.
const kit::update::UpdateTexts& texts_for(std::optional<kit::KitLanguage> language);

} // namespace update::update_dialog
