#pragma once
// Single windowed-sinc reads of a two-channel sample level: a read position
// and a speed ratio become the coefficient row, the ratio table and the
// 64-sample window around the position (in place, or copied wrapped around a
// loop or clamped at the edges into a stack buffer).
#include <cstdint>
#include <span>

#include "dsp/sample_sinc/reader.hpp"

namespace dsp::sample_sinc {

// A window copied out of the channels: A's 64 samples, then B's.
using WindowBuffer = std::array<float, 2 * kTaps>;

struct Addressed {
  SincKernelRow row;
  std::int64_t start = 0;  // floor(position) − 31
};

// Positions that are finite with |p| ≥ 2^63 (kTwo63): looping wraps them into
// [0, len_a), otherwise they move to −64 or len_a + 64. Others pass.
inline constexpr double kTwo63 = 9223372036854775808.0;
double reduce_request(double position, std::uint64_t len_a, bool looping) noexcept;
Addressed address(const SincTable& table, double position, double ratio) noexcept;

std::uint64_t clamp_index(std::int64_t index, std::uint64_t len) noexcept;
void fill_clamped(WindowBuffer& out, const SincReadRequest& request, std::int64_t start) noexcept;
void fill_window(WindowBuffer& out, const SincReadRequest& request, std::int64_t start, bool looping) noexcept;
// The in-place window when it lies inside the sample.
bool direct_window(const SincReadRequest& request, std::int64_t start, SincWindowPair& out) noexcept;

// One read: whatever the reader's read1 returns for the position.
SincPair window_addressing(const SincReader& reader, std::span<const float> a, std::span<const float> b,
                           double position, double ratio, bool looping) noexcept;

}  // namespace dsp::sample_sinc
