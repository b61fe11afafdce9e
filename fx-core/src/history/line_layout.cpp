/*
 * Turns delay times and 48 kHz reference lengths into sample counts and byte sizes, without
 * letting an oversized request wrap to a small one. Groups of two, four, six or eight lines share
 * one template, which sizes each line and then adds up the storage with overflow checks. The
 * second half rescales sets of lengths to another sample rate and sizes rings from them; there a
 * failure is flagged per ring instead of ending the whole call.
 */
#include "fx/history/line_layout.hpp"

#include <cmath>
#include <limits>

#include "base/num.hpp"

namespace fx {
namespace delay_layout {
namespace {

// Keeps 4 bytes per sample below 2^63, so the byte product in line cannot overflow.
constexpr std::uint64_t kMaxSamples = std::uint64_t{1} << 61;

template <std::size_t N>
std::expected<DelayLineLayout<N>, Error> lines(double sample_rate, const std::array<double, N>& times_ms) noexcept {
  DelayLineLayout<N> layout;
  std::array<dsp::StorageSize, N> parts{};
  for (std::size_t i = 0; i < N; ++i) {
    auto size = line(sample_rate, times_ms[i]);
    // The first line that fails ends the loop and its error stands for the whole group; no partial
    // layout is returned.
    if (!size) return std::unexpected(size.error());
    layout.lines[i] = *size;
    parts[i] = {size->bytes, size->samples != 0 ? 1u : 0u};
  }
  std::expected<dsp::StorageSize, Error> total;
  // Each line stays below 2^63 bytes, yet three large ones can pass 2^64, so the sum needs its own
  // check. The last branch indexes parts[7], so N must be 2, 4, 6 or 8.
  if constexpr (N == 2) {
    total = parts[0].checked_add(parts[1]);
  } else if constexpr (N == 4) {
    total = dsp::StorageSize::checked_total4(parts[0], parts[1], parts[2], parts[3]);
  } else if constexpr (N == 6) {
    total = dsp::StorageSize::checked_total6(parts[0], parts[1], parts[2], parts[3], parts[4], parts[5]);
  } else {
    total = dsp::StorageSize::checked_total8(parts[0], parts[1], parts[2], parts[3], parts[4], parts[5], parts[6],
                                             parts[7]);
  }
  if (!total) return std::unexpected(Error::CapacityOverflow);
  layout.total = *total;
  return layout;
}

} // namespace

// Rounds the time up and adds three samples: 10 ms at 48000 Hz is 480 + 3 = 483 samples, 1932
// bytes.
std::expected<DelayLineSize, Error> line(double sample_rate, double time_ms) noexcept {
  const auto whole = base::saturating_cast<std::uint64_t>(std::ceil(time_ms * sample_rate * 0.001));
  // Saturating: a product beyond the count range must not wrap to a short line.
  std::uint64_t samples = 0;
  if (__builtin_add_overflow(whole, std::uint64_t{3}, &samples)) samples = std::numeric_limits<std::uint64_t>::max();
  if (samples >= kMaxSamples) return std::unexpected(Error::CapacityOverflow);
  return DelayLineSize{samples, 4 * samples};
}

std::expected<DelayLineLayout<2>, Error> two_lines(double sample_rate, const std::array<double, 2>& times_ms) noexcept {
  return lines(sample_rate, times_ms);
}
std::expected<DelayLineLayout<4>, Error> four_lines(double sample_rate, const std::array<double, 4>& times_ms) noexcept {
  return lines(sample_rate, times_ms);
}
std::expected<DelayLineLayout<6>, Error> six_lines(double sample_rate, const std::array<double, 6>& times_ms) noexcept {
  return lines(sample_rate, times_ms);
}
std::expected<DelayLineLayout<8>, Error> eight_lines(double sample_rate, const std::array<double, 8>& times_ms) noexcept {
  return lines(sample_rate, times_ms);
}

} // namespace delay_layout

namespace delay_lengths {
namespace {

// A length of 1000 at 44100 Hz is 918.75, rounded to 919. The result is at least 1, even for a
// zero length.
std::uint64_t scaled(double length, double sample_rate) noexcept {
  const auto n = base::saturating_cast<std::uint64_t>(std::round(length * sample_rate / 48000.0));
  return n < 1 ? 1 : n;
}

} // namespace

Lengths4 scale_from_48k(double sample_rate, const Lengths4& lengths) noexcept {
  Lengths4 out{};
  for (std::size_t i = 0; i < 4; ++i) out[i] = scaled(static_cast<double>(lengths[i]), sample_rate);
  return out;
}

Lengths4 scale_from_48k_padded(double sample_rate, const Lengths4& lengths) noexcept {
  Lengths4 out{};
  // The 5 is added before scaling, so the padding grows with the rate: 1000 at 96000 Hz becomes
  // 2010, not 2005.
  for (std::size_t i = 0; i < 4; ++i) out[i] = scaled(static_cast<double>(lengths[i]) + 5.0, sample_rate);
  return out;
}

std::array<RingLayout, 4> ring_layouts(const Lengths4& lengths, std::uint64_t extra) noexcept {
  constexpr std::uint64_t kLimit = (std::uint64_t{1} << 61) - 2;
  std::array<RingLayout, 4> out{};
  for (std::size_t i = 0; i < 4; ++i) {
    std::uint64_t e = 0;
    if (__builtin_add_overflow(extra, lengths[i], &e) || e > kLimit) {
      // Marks this ring alone; the others are still computed.
      out[i] = {0, 0, true};
    } else {
      // One sample more than the sum: length 100 with extra 28 gives 129 samples and 516 bytes.
      // kLimit keeps the byte count below 2^63.
      out[i] = {e + 1, 4 * (e + 1), false};
    }
  }
  return out;
}

std::array<double, 8> ms_to_samples(double sample_rate, const std::array<double, 8>& times_ms) noexcept {
  std::array<double, 8> out{};
  // Fractions are kept: 0.5 ms at 44100 Hz gives 22.05 samples.
  for (std::size_t i = 0; i < 8; ++i) out[i] = times_ms[i] * sample_rate * 0.001;
  return out;
}

std::array<double, 8> double_plus_two(const std::array<double, 8>& lengths) noexcept {
  std::array<double, 8> out{};
  for (std::size_t i = 0; i < 8; ++i) out[i] = 2.0 * lengths[i] + 2.0;
  return out;
}

} // namespace delay_lengths

} // namespace fx
