#pragma once
// The largest byte or allocation count a storage size can hold.
#include <cstdint>
#include <limits>

namespace dsp_test {

inline constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

}  // namespace dsp_test
