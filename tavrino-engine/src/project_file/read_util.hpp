#pragma once
// Generic readers over a per-value reader `one(node, value&)`. Each leaves
// `out` unchanged when the reader has failed.
#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "json/reader.hpp"

namespace engine::project_file::detail {

// Called only when a key is not in a record's field table, which makes the
// lookup below fail to compile.
inline void record_field_key_not_in_table() noexcept {}

// Names a record's fields by key for the `case` labels of its reader:
//
//   constexpr detail::FieldIndex at(kDocumentFields);
//   switch (f->index) {
//   case at("wrap_ties"): ...
//
// The index is looked up at compile time, so a field inserted in the table
// moves every later label with it, and a key the table lacks fails the build.
class FieldIndex {
public:
  consteval explicit FieldIndex(std::span<const json::FieldDef> fields) : fields_(fields) {}

  consteval std::size_t operator()(std::string_view key) const {
    for (std::size_t i = 0; i < fields_.size(); ++i) {
      if (fields_[i].key == key) return i;
    }
    record_field_key_not_in_table();
    return fields_.size();
  }

private:
  std::span<const json::FieldDef> fields_;
};

template <typename T, typename One>
void read_optional(json::Node node, std::optional<T>& out, One one) {
  if (!node.reader()->ok()) return;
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
  std::array<T, 6> values = out;
  auto items = node.fixed(6);
  std::size_t i = 0;
  while (auto item = items.next()) one(*item, values[i++]);
  if (node.reader()->ok()) out = std::move(values);
}

template <typename T, typename One>
void read_list(json::Node node, std::vector<T>& out, One one) {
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
