#pragma once
// Enumerations kept in JSON as the name of their value (a unit variant),
// given a table of names in value order.
#include <cstddef>
#include <span>
#include <string_view>

#include "json/reader.hpp"

namespace json {

// The name of `value`; the first name for a value beyond the table.
template <typename E>
std::string_view enum_name(std::span<const std::string_view> names, E value) noexcept {
  const auto i = static_cast<std::size_t>(value);
  return i < names.size() ? names[i] : names[0];
}

// Reads one of `names` into `out`; on failure `out` is unchanged and the
// error is the reader's.
template <typename E>
void read_enum(Node node, std::span<const std::string_view> names, E& out) {
  const std::size_t i = node.unit_variant(names);
  if (i < names.size()) out = static_cast<E>(i);
}

} // namespace json
