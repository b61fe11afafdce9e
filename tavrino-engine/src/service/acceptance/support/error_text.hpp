#pragma once
// A document model error as the acceptance fixtures report it: its text.
#include <string>
#include <utility>

#include "engine/domain/model/error.hpp"

namespace engine::acceptance::fixtures {

inline std::string error_text(domain::DocumentError error) { return std::move(error.text); }

}  // namespace engine::acceptance::fixtures
