/*
 * Adds null, six-element and list handling around a reader for one value, with the result built
 * apart from the output.
 */
#pragma once
// Generic readers over a per-value reader `one(node, value&)`. Each leaves
// `out` unchanged when the reader has failed.
#include <array>
#include <cstddef>
#include <optional>
#include <utility>
#include <vector>

#include "json/reader.hpp"

namespace engine::project_file::detail {

template <typename T, typename One>
void read_optional(json::Node node, std::optional<T>& out, One one) {
  if (!node.reader()->ok()) return;
  // Null is a valid value and clears out, unlike a failure.
  if (node.is_null()) {
    out.reset();
    return;
  }
  T value{};
  one(node, value);
  if (node.reader()->ok()) out = std::move(value);
}

template <typename T, typename One>
void read_six(json::Node node, std::array<T, 6>& out, One one) {
  // The index below has no bound of its own; fixed(6) must match the array size.
  std::array<T, 6> values = out;
  auto items = node.fixed(6);
  std::size_t i = 0;
  while (auto item = items.next()) one(*item, values[i++]);
  if (node.reader()->ok()) out = std::move(values);
}

template <typename T, typename One>
void read_list(json::Node node, std::vector<T>& out, One one) {
  // Starts empty, so a list replaces old contents and does not extend them.
  std::vector<T> values;
  auto items = node.elements();
  while (auto item = items.next()) {
    T value{};
    one(*item, value);
    values.push_back(std::move(value));
  }
  if (node.reader()->ok()) out = std::move(values);
}

} // namespace engine::project_file::detail
