#pragma once
// The failures the document model's edits and checks return.
#include <expected>
#include <string_view>

#include "engine/domain/model/error.hpp"

namespace engine::domain {

inline std::unexpected<DocumentError> fail(std::string_view text) { return std::unexpected(DocumentError(text)); }

inline std::unexpected<DocumentError> refuse(const char* text) { return std::unexpected(DocumentError(text)); }

}  // namespace engine::domain
