#pragma once
// Per-string rules that validation and compilation both apply to each step,
// so that what validation accepts is what compilation builds.
#include <cstddef>
#include <cstdint>
#include <expected>

#include "seq/string_performance/input.hpp"

namespace seq::step_rules {

// With a fresh entry a pass's first step has nothing to tie from: its ties
// attack anew.
inline StringAction effective_action(StringAction action, std::size_t step,
                                     const PerformanceOptions& options) noexcept {
  if (step == 0 && options.fresh_entry && action == StringAction::Tie) return StringAction::Repluck;
  return action;
}

inline std::unexpected<StringPerformanceError> tie_without_attack(std::size_t pass, std::size_t step,
                                                                   std::size_t string) noexcept {
  return std::unexpected(StringPerformanceError::tie_without_attack(
      static_cast<std::uint32_t>(pass), static_cast<std::uint32_t>(step), static_cast<std::uint32_t>(string)));
}

} // namespace seq::step_rules
