#pragma once
// 64-bit identity and revision counters that report exhaustion instead of
// wrapping around.
#include <cstdint>
#include <limits>
#include <optional>

namespace base {

class IdentityCounter {
public:
  explicit constexpr IdentityCounter(std::uint64_t last = 0) noexcept : last_(last) {}

  // The next identity, or nullopt once the largest value has been handed out.
  constexpr std::optional<std::uint64_t> next() noexcept {
    if (last_ == std::numeric_limits<std::uint64_t>::max()) return std::nullopt;
    return ++last_;
  }
  constexpr std::uint64_t last() const noexcept { return last_; }

private:
  std::uint64_t last_;
};

} // namespace base
