#pragma once
// The familiar open-position shapes of common chord symbols.
#include <array>
#include <optional>
#include <span>
#include <string_view>

#include "fret/pitch/class/string_fret.hpp"

namespace fret {

struct CommonShape {
  std::string_view name;
  Frets frets{}; // lowest string first
  friend constexpr bool operator==(const CommonShape&, const CommonShape&) = default;
};

inline constexpr std::size_t kCommonShapeCount = 18;

namespace explanation {

std::span<const CommonShape, kCommonShapeCount> common_shapes() noexcept;

// The next entry of `remaining` whose name equals `text` ignoring ASCII case;
// `remaining` then starts after it (or is empty when nothing matched), so a
// further call resumes the search.
std::optional<CommonShape> find_label(std::span<const CommonShape>& remaining,
                                      std::string_view text) noexcept;

// The first match in the whole table.
std::optional<CommonShape> find_label(std::string_view text) noexcept;

} // namespace explanation
} // namespace fret
