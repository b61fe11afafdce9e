/*
 * Reads the monotonic clock as seconds plus nanoseconds, and measures or adds spans between such
 * instants, refusing or clamping results that do not fit.
 */
#include "pcm/host_instant.hpp"

#include <ctime>
#include <limits>

namespace pcm {

HostInstant HostInstant::now() noexcept {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return {static_cast<std::uint64_t>(ts.tv_sec), static_cast<std::uint32_t>(ts.tv_nsec)};
}

std::optional<std::uint64_t> nanos_since(const HostInstant& origin, const HostInstant& at) noexcept {
  if (at.seconds < origin.seconds || (at.seconds == origin.seconds && at.nanos < origin.nanos)) return std::nullopt;
  // Seconds times 1'000'000'000 can exceed 64 bits, so both sides are widened first. The order
  // check above keeps a - o from wrapping.
  unsigned __int128 a = static_cast<unsigned __int128>(at.seconds) * 1'000'000'000u + at.nanos;
  unsigned __int128 o = static_cast<unsigned __int128>(origin.seconds) * 1'000'000'000u + origin.nanos;
  const unsigned __int128 d = a - o;
  if (d > std::numeric_limits<std::uint64_t>::max()) return std::nullopt;
  return static_cast<std::uint64_t>(d);
}

HostInstant instant_after(const HostInstant& origin, std::uint64_t nanos) noexcept {
  // Adding 1'500'000'000 ns to 1 s 700'000'000 ns gives total_nanos 1'200'000'000, carry 1 and add
  // 2, hence 3 s 200'000'000 ns.
  const std::uint64_t total_nanos = origin.nanos + nanos % 1'000'000'000u;
  const std::uint64_t carry = total_nanos / 1'000'000'000u;
  const std::uint64_t add = nanos / 1'000'000'000u + carry;
  if (origin.seconds > std::numeric_limits<std::uint64_t>::max() - add)
    return {std::numeric_limits<std::uint64_t>::max(), 999'999'999u};
  return {origin.seconds + add, static_cast<std::uint32_t>(total_nanos % 1'000'000'000u)};
}

} // namespace pcm
