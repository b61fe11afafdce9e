#pragma once
// The document as recovery sees it: the project encoder's pretty text going
// in, and the project decoder's strict result coming out. Recovery stores
// the document as a generic JSON value, so only these two functions know what
// a document is.
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "json/value.hpp"

namespace engine::recovery {

using Document = json::Value;

inline constexpr std::size_t kProjectLimit = 2 * 1024 * 1024;

// The project file text of a document (validated, pretty, at most 2 MiB).
std::expected<std::string, std::string> encode_document(const Document& document);
// A document decoded strictly from project file text (2 MiB limit, schema
// dispatch, validation).
std::expected<Document, std::string> decode_document(std::string_view text);

} // namespace engine::recovery
