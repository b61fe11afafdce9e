#pragma once
#include "seq/string_performance/input.hpp"

#include <expected>

namespace seq::validation {

// Checks a whole performance in a fixed order and returns its end frame: the
// declared end when given, else the end of the last step.
std::expected<std::uint64_t, StringPerformanceError> validate(const PhysicalContext& context,
                                                              std::span<const Pass> passes,
                                                              const PerformanceOptions& options);

} // namespace seq::validation
