#pragma once
// Placing a harmony recommendation into the document: the texts its guards
// share with other edits. The operations are `Model::apply_harmony_recommendation`
// and `Document::placement_keeps_piece`.
#include <string_view>

namespace engine::domain::errors {

// "The selected step no longer exists"
std::string_view selected_step_missing() noexcept;

} // namespace engine::domain::errors
