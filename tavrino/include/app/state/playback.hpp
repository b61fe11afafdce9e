#pragma once
// Documents that playback is asked to play.
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "engine/domain/model/document.hpp"

namespace app::playback {

inline constexpr std::string_view kStepGone = "This playback step is no longer available.";

// A copy of the document with the cursor on `step` and its draft taken from
// that step; the refusal text when there is no such step.
std::expected<engine::domain::Document, std::string> step_document(const engine::domain::Document& document,
                                                                   std::size_t step);

} // namespace app::playback
