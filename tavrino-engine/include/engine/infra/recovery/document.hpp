#pragma once
// The document that recovery snapshots hold: the project document, stored
// through the project file's generic-value encoding.
#include "engine/domain/model/document.hpp"

namespace engine::recovery {

using Document = domain::Document;

} // namespace engine::recovery
