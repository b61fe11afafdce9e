#pragma once
// Two small helpers every self-test check uses: a condition with its fixed
// failure text, and a fresh editing model opened on a copy of a document.
#include <expected>
#include <string>
#include <string_view>

#include "engine/domain/model/history.hpp"

namespace engine::acceptance::string_context {

// Nothing when `condition` holds, else `message` as the error text.
std::expected<void, std::string> ensure(bool condition, std::string_view message);

// A model whose current document and baseline are copies of `document`, with
// both stacks empty; the opening's validation text when it is refused.
std::expected<domain::Model, std::string> model_for_document(const domain::Document& document);

} // namespace engine::acceptance::string_context
