#pragma once
// An instant on the host's monotonic clock, as seconds and nanoseconds.
#include <cstdint>
#include <optional>

namespace pcm {

struct HostInstant {
  std::uint64_t seconds = 0;
  std::uint32_t nanos = 0; // below 1,000,000,000

  static HostInstant now() noexcept;
  friend bool operator==(const HostInstant&, const HostInstant&) = default;
};

// Nanoseconds from `origin` to `at`; none when `at` is earlier or the count
// does not fit in 64 bits.
std::optional<std::uint64_t> nanos_since(const HostInstant& origin, const HostInstant& at) noexcept;
// `origin` plus a nanosecond count (saturating at the largest seconds value).
HostInstant instant_after(const HostInstant& origin, std::uint64_t nanos) noexcept;

// A pending instant kept in a 64-bit and a 32-bit word, where a nanosecond
// word of 1,000,000,000 means none.
inline constexpr std::uint32_t kNoInstantNanos = 1'000'000'000;

} // namespace pcm
