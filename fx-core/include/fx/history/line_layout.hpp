#pragma once
// Sizing of delay lines from their longest delay times; it runs when a graph
// is prepared.
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>

#include "dsp/memory/resources.hpp"

namespace fx {

struct DelayLineSize {
  std::uint64_t samples = 0;
  // 4 × samples: binary32 storage.
  std::uint64_t bytes = 0;

  friend constexpr bool operator==(const DelayLineSize&, const DelayLineSize&) = default;
};

template <std::size_t N>
struct DelayLineLayout {
  std::array<DelayLineSize, N> lines{};
  // One allocation per non-empty line.
  dsp::StorageSize total;

  friend constexpr bool operator==(const DelayLineLayout&, const DelayLineLayout&) = default;
};

namespace delay_layout {

using Error = dsp::StorageLayoutError;

// ceil(t × rate × 0.001) + 3 samples per line, saturating (a negative or NaN
// product gives 3); a line of 2^61 samples or more, or an overflowing total,
// is CapacityOverflow.
std::expected<DelayLineSize, Error> line(double sample_rate, double time_ms) noexcept;

std::expected<DelayLineLayout<2>, Error> two_lines(double sample_rate, const std::array<double, 2>& times_ms) noexcept;
std::expected<DelayLineLayout<4>, Error> four_lines(double sample_rate, const std::array<double, 4>& times_ms) noexcept;
std::expected<DelayLineLayout<6>, Error> six_lines(double sample_rate, const std::array<double, 6>& times_ms) noexcept;
std::expected<DelayLineLayout<8>, Error> eight_lines(double sample_rate, const std::array<double, 8>& times_ms) noexcept;

} // namespace delay_layout

namespace delay_lengths {

using Lengths4 = std::array<std::uint64_t, 4>;

// max(round(len × rate / 48000), 1), halves away from zero, saturating.
Lengths4 scale_from_48k(double sample_rate, const Lengths4& lengths) noexcept;
// The same of len + 5.
Lengths4 scale_from_48k_padded(double sample_rate, const Lengths4& lengths) noexcept;

struct RingLayout {
  std::uint64_t capacity = 0;
  std::uint64_t bytes = 0;
  // len + extra wrapped or passed 2^61 − 2; capacity and bytes are then 0.
  bool overflow = false;

  friend constexpr bool operator==(const RingLayout&, const RingLayout&) = default;
};

// Per line a ring of len + extra + 1 samples.
std::array<RingLayout, 4> ring_layouts(const Lengths4& lengths, std::uint64_t extra) noexcept;
// ms × rate × 0.001 each, not rounded.
std::array<double, 8> ms_to_samples(double sample_rate, const std::array<double, 8>& times_ms) noexcept;
// 2 × len + 2 each.
std::array<double, 8> double_plus_two(const std::array<double, 8>& lengths) noexcept;

} // namespace delay_lengths

} // namespace fx
