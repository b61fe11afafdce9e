#pragma once
// A string-performance finding as one translated sentence.
#include <string>

#include "engine/domain/performance/piece.hpp"

struct ImGuiContext;

namespace app::i18n {

// "{target}, string {string}: {reason}" in the window language.
std::string explain_performance_issue(ImGuiContext* ctx, const engine::domain::PieceError& finding);

} // namespace app::i18n
